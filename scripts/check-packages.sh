#!/usr/bin/env bash
# Builds the Debian packages (make package), checks them with lintian, installs
# them with apt-get the way an image build does, builds and runs the
# downstream consumer (tests/consumer) against the installed -dev package with
# find_package and with pkg-config, runs the installed tool and finds its
# manual page and completion, imports the installed Python package and tunes
# with it, then purges the packages and checks that none
# of their files is left. Whatever happens, the packages are purged again and
# the machine is left as it was.
# Run as root on a machine where the packages are not installed.
# Environment: PACKAGE_BUILD (default build-package), JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "check-packages.sh installs and purges packages: run it as root" >&2
  exit 1
fi

build=${PACKAGE_BUILD:-build-package}
jobs=${JOBS:-$(nproc)}
source_dir=$PWD

step() { printf '\n== %s\n' "$*"; }
fail() {
  echo "check-packages: $*" >&2
  exit 1
}

scripts/install-deps.sh lintian man-db dpkg-dev file pkg-config bash-completion

step "Building the packages"
make --no-print-directory package PACKAGE_BUILD="$build" JOBS="$jobs"
debs=("$source_dir/$build"/packages/*.deb)
[ -e "${debs[0]}" ] || fail "make package gave no package in $build/packages"
names=()
for deb in "${debs[@]}"; do names+=("$(dpkg-deb -f "$deb" Package)"); done
echo "Packages: ${names[*]}"

installed_names() {
  local name
  for name in "${names[@]}"; do
    # Installed, or removed with its configuration files left.
    if dpkg-query -W -f='${db:Status-Status}\n' "$name" 2>/dev/null | grep -qv '^not-installed$'; then
      echo "$name"
    fi
  done
}
already=$(installed_names)
[ -z "$already" ] || fail "already installed, purge them first: ${already//$'\n'/ }"

work=$(mktemp -d)
# Debian's container images keep manual pages out with a dpkg path-exclude
# rule; while the packages are installed, a rule of our own lets the tool's in.
man_rule=/etc/dpkg/dpkg.cfg.d/zz-vemra-check-packages
cleanup() {
  local status=$? leftover
  trap - EXIT INT TERM
  leftover=$(installed_names)
  if [ -n "$leftover" ]; then
    echo "Purging: ${leftover//$'\n'/ }"
    # shellcheck disable=SC2086  # one word per package
    DEBIAN_FRONTEND=noninteractive apt-get purge -y $leftover >/dev/null || status=1
  fi
  rm -f "$man_rule"
  rm -rf "$work"
  if [ "$status" -eq 0 ]; then echo "check-packages: passed"; else echo "check-packages: FAILED" >&2; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if grep -rqsE '^\s*path-exclude\s*=?\s*/usr/share/man' /etc/dpkg/dpkg.cfg.d/; then
  echo "dpkg excludes /usr/share/man here; including the tool's manual page for this check"
  echo "path-include=/usr/share/man/man1/vemra-tune.1.gz" > "$man_rule"
fi

step "lintian"
lintian --fail-on error "${debs[@]}" ||
  fail "lintian reports errors"

# Every path the packages ship, and which of them the machine had before.
for deb in "${debs[@]}"; do
  dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^/\?$'
done | sort -u > "$work/shipped"
while read -r path; do
  if [ -e "$path" ] || [ -L "$path" ]; then echo "$path"; fi
done < "$work/shipped" > "$work/existed"
clashes=$(while read -r path; do [ -d "$path" ] || echo "$path"; done < "$work/existed")
[ -z "$clashes" ] || fail "files of the packages exist before the install: $clashes"

step "A platform of its own keeps the stand-ins out"
# A stand-in for a platform package that provides both services: the library
# and the tool install beside it without libvemra-platform-standin0.
mkdir -p "$work/platform/DEBIAN"
cat > "$work/platform/DEBIAN/control" <<'EOF_CONTROL'
Package: vemra-check-platform
Version: 1.0
Architecture: all
Maintainer: check-packages <check-packages@vemra.example>
Provides: vemra-platform-info0, vemra-platform-log0
Description: platform package of the packaging check
EOF_CONTROL
dpkg-deb --build "$work/platform" "$work/platform.deb" >/dev/null
simulated=$(cd "$source_dir/$build/packages" && apt-get install -s "$work/platform.deb" \
  ./libvemra-gradient-split-tune0_*.deb ./vemra-tune_*.deb) ||
  fail "with a platform package, the library and the tool do not install"
! grep -q '^Inst libvemra-platform-standin0' <<<"$simulated" ||
  fail "the stand-ins are installed although the platform provides the services"
echo "library and tool install beside a platform package, without the stand-ins"

step "apt-get install -y ./*.deb"
(cd "$source_dir/$build/packages" && DEBIAN_FRONTEND=noninteractive apt-get install -y ./*.deb)
for name in "${names[@]}"; do dpkg -L "$name"; done | sort -u > "$work/listed"

step "Consumer with find_package and pkg-config"
consumer=$work/consumer
cmake -S tests/consumer -B "$consumer" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/consumer.log" ||
  { cat "$work/consumer.log"; fail "the consumer does not configure"; }
package_dir=$(sed -n 's/^VemraGradientSplitTune_DIR:PATH=//p' "$consumer/CMakeCache.txt")
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
[ "$package_dir" = "/usr/lib/$multiarch/cmake/VemraGradientSplitTune" ] ||
  fail "find_package took $package_dir, not the installed package"
cmake --build "$consumer" -j "$jobs"
[ -x "$consumer/consumer_pkgconfig" ] || fail "the consumer built no pkg-config variant"
"$consumer/consumer"
"$consumer/consumer_pkgconfig"
includedir=$(pkg-config --variable=includedir vemra_gradient_split_tune)
[ "$includedir" = /usr/include ] || fail "pkg-config's includedir is $includedir"
[ -f "$includedir/vemra/gradient_split_tune.h" ] || fail "no header under $includedir/vemra"
pkg-config --cflags --libs vemra_gradient_split_tune

step "The installed tool"
[ "$(command -v vemra-tune)" = /usr/bin/vemra-tune ] || fail "vemra-tune is not /usr/bin/vemra-tune"
vemra-tune --version
man -w vemra-tune
[ "$(man -w vemra-tune)" = /usr/share/man/man1/vemra-tune.1.gz ] || fail "man finds another page"
# Every file the manual page refers to is installed.
references=$(sed -n '/^\.SH SEE ALSO/,$p' docs/vemra-tune.1 | sed -n 's/^\.I \\%\(\/[^ ]*\).*/\1/p' |
  sed 's/\\-/-/g')
[ -n "$references" ] || fail "the manual page refers to no file"
for reference in $references; do
  [ -f "$reference" ] || fail "the manual page refers to $reference, which no package installed"
done
# The loader returns 124 once it has loaded a completion.
bash -c 'source /usr/share/bash-completion/bash_completion; _completion_loader vemra-tune
         complete -p vemra-tune' || fail "bash does not load the completion of vemra-tune"
mkdir "$work/bank"
cp examples/tune_bank/Qorv910B_gradient_fusion.json "$work/bank/"
(cd "$work" && vemra-tune --profile "$source_dir/examples/profile.csv" \
  --work-dir "$source_dir/examples/work" --tune-bank "$work/bank" --soc-version Qorv910B \
  --dry-run >/dev/null) || fail "the installed tool does not tune the example"

step "The installed Python package"
# From outside the tree, with Debian's interpreter and no path of the build.
(cd "$work" && env -u PYTHONPATH /usr/bin/python3 - "$source_dir" "$work/bank" <<'EOF_PYTHON'
import json, subprocess, sys
import vemra_tune
import vemra_tune.torch
source, bank = sys.argv[1], sys.argv[2]
assert vemra_tune.__file__.startswith("/usr/lib/python3/dist-packages/"), vemra_tune.__file__
version = json.loads(subprocess.run(["vemra-tune", "--version", "--json"], check=True,
                                    capture_output=True, text=True).stdout)["tool_version"]
assert vemra_tune.__version__ == version, (vemra_tune.__version__, version)
report = vemra_tune.tune(profiles=[source + "/examples/profile.csv"],
                         work_dir=source + "/examples/work", tune_bank=bank,
                         soc_version="Qorv910B", dry_run=True)
assert report["ok"] and report["patched_entries"] > 0, report
print("vemra_tune", vemra_tune.__version__, "imported from", vemra_tune.__file__)
EOF_PYTHON
) || fail "the installed Python package does not import or tune"

step "apt-get purge"
# shellcheck disable=SC2046  # one word per package
DEBIAN_FRONTEND=noninteractive apt-get purge -y $(installed_names)
left=$(installed_names)
[ -z "$left" ] || fail "still known to dpkg after the purge: ${left//$'\n'/ }"
leftover=$(sort -u "$work/shipped" "$work/listed" | comm -23 - "$work/existed" |
  while read -r path; do if [ -e "$path" ] || [ -L "$path" ]; then echo "$path"; fi; done)
[ -z "$leftover" ] || fail "left after the purge: $leftover"
echo "Nothing of the packages is left"
