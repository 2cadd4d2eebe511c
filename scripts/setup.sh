#!/usr/bin/env bash
# Installs the Debian packages the build needs, if missing, and says which.
#   scripts/setup.sh            everything (host build, tests, ARM image)
#   scripts/setup.sh --host     only what the simulator and its tool need
set -euo pipefail

host=(cmake ninja-build g++ make binutils python3 pkg-config libdw-dev)
full=("${host[@]}" libgtest-dev libgmock-dev libbenchmark-dev
      gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
      clang libclang-rt-14-dev llvm lld python3-can python3-canmatrix python3-pytest python3-pybind11 python3-dev
      libunicorn-dev nodejs npm gdb-multiarch openocd
      libwebsockets-dev chromium chromium-driver python3-selenium)

want=("${full[@]}")
[ "${1:-}" = "--host" ] && want=("${host[@]}")

missing=()
for p in "${want[@]}"; do
  # A nodejs package from outside Debian carries npm itself and conflicts with Debian's.
  [ "$p" = npm ] && command -v npm >/dev/null 2>&1 && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all needed Debian packages are installed"
  exit 0
fi

echo "setup: installing Debian packages: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "setup: done"
