# What the installed tree carries beyond the build's targets (the tool's manual
# page and bash completion, each package's copyright and changelog), and the
# Debian packages of `make package`:
#
#   libvemra-gradient-split-tune0    component runtime: the shared library
#   libvemra-platform-standin0       component platform: the two stand-ins of
#                                    the platform, for hosts off the device
#   libvemra-gradient-split-tune-dev component development: headers, CMake
#                                    package, pkg-config file, .so links
#   vemra-tune                       component tool: the tool, its manual page
#                                    and bash completion
#   python3-vemra-tune               component python: the Python package
#                                    vemra_tune (the tool's run in process,
#                                    and its PyTorch helper)
#
# The library needs a platform-info service under the soname
# libvemra_platform_info.so.0. The stand-in package provides the virtual
# package vemra-platform-info0 (and vemra-platform-log0 for the log
# component); the library depends on "libvemra-platform-standin0 |
# vemra-platform-info0", so a host whose platform package provides the service
# keeps its own and never gets the stand-ins. A Depends, not a Recommends: the
# library does not load without the soname.

set(VEMRA_PACKAGE_MAINTAINER "vemra-gradient-split-tune maintainers <maintainers@vemra.example>"
    CACHE STRING "Maintainer field of the Debian packages")
set(VEMRA_DEBIAN_REVISION 1 CACHE STRING "Debian revision of the packages")

set(VEMRA_PACKAGE_RUNTIME libvemra-gradient-split-tune0)
set(VEMRA_PACKAGE_PLATFORM libvemra-platform-standin0)
set(VEMRA_PACKAGE_DEVELOPMENT libvemra-gradient-split-tune-dev)
set(VEMRA_PACKAGE_TOOL vemra-tune)
set(VEMRA_PACKAGE_PYTHON python3-vemra-tune)
set(VEMRA_DEBIAN_VERSION ${PROJECT_VERSION}-${VEMRA_DEBIAN_REVISION})

# --- RPATH --------------------------------------------------------------------
# Installed into a directory the dynamic linker searches anyway (the Debian
# packages' /usr/lib/<triplet>), the binaries carry no RPATH: the library
# finds the platform-info service and the tool its libraries by the default
# search, and a platform package elsewhere on the search path can replace the
# stand-ins.
if(CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
  set_target_properties(vemra_gradient_split_tune PROPERTIES INSTALL_RPATH "")
  if(TARGET vemra-tune)
    set_target_properties(vemra-tune PROPERTIES INSTALL_RPATH "")
  endif()
endif()

# --- Manual page and completion -------------------------------------------------
if(TARGET vemra-tune)
  set(VEMRA_MAN_PAGE ${PROJECT_BINARY_DIR}/man/vemra-tune.1)
  add_custom_command(OUTPUT ${VEMRA_MAN_PAGE}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/docs/vemra-tune.1 ${VEMRA_MAN_PAGE}
    COMMAND gzip -9nf ${VEMRA_MAN_PAGE}
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/vemra-tune.1
    COMMENT "Compressing the manual page vemra-tune(1)" VERBATIM)
  add_custom_target(vemra_man_page ALL DEPENDS ${VEMRA_MAN_PAGE}.gz)
  install(FILES ${VEMRA_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  install(FILES ${PROJECT_SOURCE_DIR}/scripts/completion/vemra-tune
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT tool)
  # The manual page refers to the README for the formats and the reports.
  install(FILES ${PROJECT_SOURCE_DIR}/README.md
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${VEMRA_PACKAGE_TOOL} COMPONENT tool)
endif()

# --- Copyright and changelog of every package -------------------------------------
# string(TIMESTAMP) follows SOURCE_DATE_EPOCH when it is set.
string(TIMESTAMP VEMRA_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(VEMRA_PACKAGE_DOC_DIR ${PROJECT_BINARY_DIR}/package-doc)
configure_file(${PROJECT_SOURCE_DIR}/cmake/copyright.in ${VEMRA_PACKAGE_DOC_DIR}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/changelog.Debian.in
               ${VEMRA_PACKAGE_DOC_DIR}/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${VEMRA_PACKAGE_DOC_DIR}/changelog.Debian.gz
  COMMAND gzip -9nkf ${VEMRA_PACKAGE_DOC_DIR}/changelog.Debian
  DEPENDS ${VEMRA_PACKAGE_DOC_DIR}/changelog.Debian VERBATIM)
add_custom_target(vemra_package_doc ALL DEPENDS ${VEMRA_PACKAGE_DOC_DIR}/changelog.Debian.gz)
foreach(component runtime platform development tool python)
  string(TOUPPER ${component} upper)
  if(component STREQUAL "tool" AND NOT TARGET vemra-tune)
    continue()
  endif()
  if(component STREQUAL "python" AND NOT TARGET vemra_tune_core)
    continue()
  endif()
  install(FILES ${VEMRA_PACKAGE_DOC_DIR}/copyright ${VEMRA_PACKAGE_DOC_DIR}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${VEMRA_PACKAGE_${upper}}
          COMPONENT ${component})
endforeach()

# --- Control files of the library packages -------------------------------------
# The shlibs files name the dependency that a package built against a library
# gets; the stand-ins' names the virtual package as the alternative. The
# triggers run ldconfig once per dpkg run.
set(VEMRA_PACKAGE_CONTROL_DIR ${PROJECT_BINARY_DIR}/package-control)
file(WRITE ${VEMRA_PACKAGE_CONTROL_DIR}/runtime/shlibs
     "libvemra_gradient_split_tune 0 ${VEMRA_PACKAGE_RUNTIME} (>= ${PROJECT_VERSION})\n")
file(WRITE ${VEMRA_PACKAGE_CONTROL_DIR}/platform/shlibs
     "libvemra_platform_info 0 ${VEMRA_PACKAGE_PLATFORM} (>= ${PROJECT_VERSION}) | vemra-platform-info0\n"
     "libvemra_platform_log 0 ${VEMRA_PACKAGE_PLATFORM} (>= ${PROJECT_VERSION}) | vemra-platform-log0\n")
foreach(component runtime platform)
  file(WRITE ${VEMRA_PACKAGE_CONTROL_DIR}/${component}/triggers "activate-noawait ldconfig\n")
endforeach()

# --- CPack --------------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vemra-gradient-split-tune)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VEMRA_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime platform development)
if(TARGET vemra-tune)
  list(APPEND CPACK_COMPONENTS_ALL tool)
endif()
if(TARGET vemra_tune_core)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VEMRA_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VEMRA_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SOURCE vemra-gradient-split-tune)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Libraries of this build are looked up in the staging tree, not in whatever
# earlier version the machine may have installed; their dependencies are the
# explicit ones below.
set(VEMRA_CPACK_STAGING
    ${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/Linux/DEB/${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-Linux)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${VEMRA_CPACK_STAGING}/runtime${CMAKE_INSTALL_FULL_LIBDIR}
    ${VEMRA_CPACK_STAGING}/platform${CMAKE_INSTALL_FULL_LIBDIR})

set(VEMRA_PLATFORM_INFO_DEPENDS "${VEMRA_PACKAGE_PLATFORM} (>= ${PROJECT_VERSION}) | vemra-platform-info0")
set(VEMRA_PLATFORM_LOG_DEPENDS "${VEMRA_PACKAGE_PLATFORM} (>= ${PROJECT_VERSION}) | vemra-platform-log0")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${VEMRA_PACKAGE_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${VEMRA_PLATFORM_INFO_DEPENDS}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${VEMRA_PACKAGE_CONTROL_DIR}/runtime/shlibs ${VEMRA_PACKAGE_CONTROL_DIR}/runtime/triggers)
string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "gradient fusion tuning from profiled training loops\n"
    "libvemra_gradient_split_tune estimates the backward-pass time of every\n"
    "gradient from the profiled loops of a distributed training run, joins it\n"
    "with the gradient sizes of the run's summary and writes both into the\n"
    "waiting entries of the SoC's fusion library file.\n"
    "\n"
    "This package holds the shared library. It needs a platform-info service:\n"
    "the device's platform, or the stand-ins of libvemra-platform-standin0.")

set(CPACK_DEBIAN_PLATFORM_PACKAGE_NAME ${VEMRA_PACKAGE_PLATFORM})
set(CPACK_DEBIAN_PLATFORM_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PLATFORM_PACKAGE_PROVIDES "vemra-platform-info0, vemra-platform-log0")
set(CPACK_DEBIAN_PLATFORM_PACKAGE_CONTROL_EXTRA
    ${VEMRA_PACKAGE_CONTROL_DIR}/platform/shlibs ${VEMRA_PACKAGE_CONTROL_DIR}/platform/triggers)
string(CONCAT CPACK_DEBIAN_PLATFORM_DESCRIPTION
    "platform stand-ins for libvemra_gradient_split_tune off the device\n"
    "Two small libraries that take the place of the device platform's services\n"
    "for hosts that run elsewhere:\n"
    " * libvemra_platform_log: the log component, lines to standard error with\n"
    "   the threshold of VEMRA_LOG_LEVEL;\n"
    " * libvemra_platform_info: the platform-info service, the SoC version from\n"
    "   VEMRA_SOC_VERSION.\n"
    "\n"
    "A machine whose platform provides these services does not need them.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${VEMRA_PACKAGE_DEVELOPMENT})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# The CMake package names the stand-ins' targets and the .so links include
# theirs, so building against this package takes the stand-ins.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "${VEMRA_PACKAGE_RUNTIME} (= ${VEMRA_DEBIAN_VERSION}), ${VEMRA_PACKAGE_PLATFORM} (= ${VEMRA_DEBIAN_VERSION})")
string(CONCAT CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "gradient fusion tuning from profiled training loops - development files\n"
    "The header <vemra/gradient_split_tune.h>, the CMake package\n"
    "VemraGradientSplitTune, the pkg-config file vemra_gradient_split_tune and\n"
    "the links to build a host against libvemra_gradient_split_tune and the\n"
    "platform stand-ins. Hosts are built with -D_GLIBCXX_USE_CXX11_ABI=0, which\n"
    "the CMake targets and the pkg-config file carry.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${VEMRA_PACKAGE_TOOL})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${VEMRA_PLATFORM_INFO_DEPENDS}, ${VEMRA_PLATFORM_LOG_DEPENDS}")
string(CONCAT CPACK_DEBIAN_TOOL_DESCRIPTION
    "command-line gradient fusion tuning from a profiling dump\n"
    "vemra-tune reads the profiled loops of a training run (CSV or trace event\n"
    "JSON, optionally gzip-compressed), estimates every gradient's backward-pass\n"
    "time, joins it with the gradient sizes of the run's work directory and\n"
    "writes both into the waiting entries of the SoC's fusion library file. It\n"
    "prints a report as a table, JSON or an HTML page, and can run dry.")

# The extension module is built for one Python version: the interpreter's.
if(TARGET vemra_tune_core)
  math(EXPR VEMRA_PYTHON_NEXT_MINOR "${VEMRA_PYTHON_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${VEMRA_PACKAGE_PYTHON})
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "python3 (>= ${VEMRA_PYTHON_VERSION_MAJOR}.${VEMRA_PYTHON_VERSION_MINOR}~), python3 (<< ${VEMRA_PYTHON_VERSION_MAJOR}.${VEMRA_PYTHON_NEXT_MINOR}), ${VEMRA_PLATFORM_INFO_DEPENDS}, ${VEMRA_PLATFORM_LOG_DEPENDS}")
  # vemra_tune.torch needs PyTorch; vemra_tune itself does not.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-torch")
  string(CONCAT CPACK_DEBIAN_PYTHON_DESCRIPTION
      "gradient fusion tuning from profiled training loops - Python package\n"
      "The Python package vemra_tune runs the tuning of vemra-tune in the\n"
      "interpreter's process: vemra_tune.tune() takes the tool's options as\n"
      "keyword arguments and returns its JSON report as a dict, and failures\n"
      "raise vemra_tune.Error with the tool's diagnosis.\n"
      "\n"
      "vemra_tune.torch profiles the gradients of a PyTorch training job (a\n"
      "module or DistributedDataParallel), names them by parameter and tunes\n"
      "from every rank's profile on rank 0.")
endif()

include(CPack)
