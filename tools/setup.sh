#!/usr/bin/env bash
# The set-up of a clone: Debian's packages, then both configurations built (the usage says more).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'USAGE'
usage: bash tools/setup.sh [-DZORV_PYTHON312=/path/to/python3.12] [other CMake arguments]

Installs the Debian packages the project needs (apt-get, as root or through sudo), then
configures and builds build/ and build-asan/. Its arguments go to both CMake configure runs.
CPython 3.12 must be on the machine already: the one named, else the one build/ remembers,
else the newest 3.12 in pyenv's versions folder.
USAGE
}
for arg in "$@"; do
  case $arg in
    -h | --help) usage; exit 0 ;;
  esac
done

say() { echo "tools/setup.sh: $*" >&2; }
stop() {
  say "$*"
  [ -z "$remembered" ] || say "$py312 was remembered in build/CMakeCache.txt:" \
    "name another with bash tools/setup.sh -DZORV_PYTHON312=/path/to/python3.12"
  say "nothing was installed"
  exit 1
}

# The newest pyenv build of version $1 (as cmake/Python.cmake looks for it), or nothing.
pyenv_root=$(pyenv root 2>/dev/null || true)
pyenv_root=${pyenv_root:-${PYENV_ROOT:-$HOME/.pyenv}}
newest_pyenv() {
  local found
  found=$(printf '%s\n' "$pyenv_root"/versions/"$1".*/bin/python"$1" | sort -V | tail -n 1)
  [ -x "$found" ] && echo "$found" || true
}

# Debian 12 has no CPython 3.12, so it must already be there before anything is installed: named
# on the command line (in either of CMake's spellings, -DVAR=value or -D VAR=value, with or
# without a type), remembered by an earlier configure run, or else pyenv's.
py312=""
remembered=""
previous=""
for arg in "$@"; do
  [ "$previous" = -D ] && arg=-D$arg
  case $arg in
    -DZORV_PYTHON312=* | -DZORV_PYTHON312:*=*) py312=${arg#*=} ;;
  esac
  previous=$arg
done
if [ -z "$py312" ] && [ -f build/CMakeCache.txt ]; then
  py312=$(sed -n 's/^ZORV_PYTHON312:[A-Z]*=//p' build/CMakeCache.txt)
  [ -z "$py312" ] || remembered=yes
fi
[ -n "$py312" ] || py312=$(newest_pyenv 3.12)
[ -n "$py312" ] || stop "no CPython 3.12 found in pyenv's versions folder ($pyenv_root/versions):" \
  "name one with bash tools/setup.sh -DZORV_PYTHON312=/path/to/python3.12"
case $py312 in
  */*) [ -e "$py312" ] ;;
  *) command -v "$py312" >/dev/null ;;  # a bare name is looked for on PATH
esac || stop "$py312 does not exist"
# The version comes first and in words that every Python since 2.6 reads, so that a wrong one
# is named as such even where the rest of the script fails.
facts=$("$py312" -c 'import sys; print("%d.%d" % sys.version_info[:2])
import os, sysconfig
print(sysconfig.get_paths()["include"])
print(os.path.join(sysconfig.get_config_var("LIBDIR"), sysconfig.get_config_var("LDLIBRARY")))' \
  2>/dev/null) && ran=yes || ran=""
version=$(sed -n 1p <<<"$facts")
include=$(sed -n 2p <<<"$facts")
libpython=$(sed -n 3p <<<"$facts")
[ -n "$version" ] || stop "$py312 cannot be run"
[ "$version" = 3.12 ] || stop "$py312 is Python $version, not 3.12"
[ -n "$ran" ] || stop "$py312 cannot be run"
[ -f "$include/Python.h" ] || stop "$py312 has no development headers ($include/Python.h)"
[ -f "$libpython" ] || stop "$py312 has no shared libpython ($libpython) for the sanitizer build's fuzzer"
say "CPython 3.12: $py312"
py313=$(newest_pyenv 3.13)
if [ -n "$py313" ]; then
  say "CPython 3.13: $py313"
else
  say "no CPython 3.13 in $pyenv_root/versions: quenvar's suite runs under 3.12 only"
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends \
  cmake make g++ binutils libgtest-dev \
  python3 python3-pytest python3-dbg \
  clang-16 libclang-rt-16-dev clang-format-14 \
  qt6-base-dev python3-pyqt6 python3-pyqt6.sip pyqt6-dev sip-tools python3-sipbuild

jobs=$(nproc)
cmake -S . -B build -DZORV_PYTHON312="$py312" "$@"
cmake --build build -j"$jobs"
cmake -S . -B build-asan -DZORV_SANITIZE=ON -DZORV_PYTHON312="$py312" "$@"
cmake --build build-asan -j"$jobs"
