# Cross build for AArch64 Linux with Debian's g++-aarch64-linux-gnu; programs
# built here run under qemu-aarch64 with the AArch64 libraries of the cross
# toolchain.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(VEMRA_AARCH64_SYSROOT /usr/aarch64-linux-gnu)
# The AArch64 builds of zlib and simdjson, unpacked from Debian's archive by
# scripts/aarch64-sysroot.sh.
set(VEMRA_AARCH64_LIBS "" CACHE PATH "Unpacked AArch64 libraries")
set(CMAKE_FIND_ROOT_PATH ${VEMRA_AARCH64_SYSROOT} ${VEMRA_AARCH64_LIBS})
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# nlohmann JSON and CLI11 are header-only and the cross compiler searches the
# host's /usr/include last, so the host's packages serve; only their CMake
# configurations have to be named, since they lie outside the AArch64 root.
set(nlohmann_json_DIR /usr/share/cmake/nlohmann_json CACHE PATH "")
set(CLI11_DIR /usr/share/cmake/CLI11 CACHE PATH "")

if(VEMRA_AARCH64_LIBS)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${VEMRA_AARCH64_SYSROOT}
      -E LD_LIBRARY_PATH=${VEMRA_AARCH64_LIBS}/usr/lib/aarch64-linux-gnu)
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${VEMRA_AARCH64_SYSROOT})
endif()
