#!/usr/bin/env bash
# Set-up, build and run for a fresh machine.
#   ./dev.sh run    install what is needed, build into build/, run build/ostrel
#   ./dev.sh test   install what is needed, build into build/, run every test
#   ./dev.sh build  install and build only
#   ./dev.sh package  build, then the Debian packages into build/packages/
# Every step is skipped quickly when nothing changed.
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD
BUILD=${OSTREL_BUILD_DIR:-$ROOT/build}
export OSTREL_CACHE=${OSTREL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ostrel}
mkdir -p "$OSTREL_CACHE"

say() { printf '== %s\n' "$*" >&2; }

sudo_if_needed() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_packages() {
  local wanted missing=()
  wanted=$(cat deps/apt/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
  for p in $wanted; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    say "installing packages: ${missing[*]}"
    sudo_if_needed apt-get update -q
    sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

run_steps() {
  # Further set-up (model download and conversion, browser test tools).
  local step
  for step in deps/steps/*.sh; do
    [ -e "$step" ] || continue
    say "step $(basename "$step")"
    BUILD="$BUILD" ROOT="$ROOT" bash "$step"
  done
}

build() {
  if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  fi
  cmake --build "$BUILD" -j "$(nproc)"
}

setup() {
  install_packages
  build
  run_steps
}

case "${1:-}" in
  run)
    setup
    say "starting build/ostrel (stop with Ctrl+C)"
    exec "$BUILD/ostrel"
    ;;
  test)
    setup
    cd "$BUILD"
    # Half the cores: the program tests run inference threads of their own,
    # and a machine filled with them starves the waits some tests make.
    jobs=$(( $(nproc) / 2 )); [ "$jobs" -ge 2 ] || jobs=2
    ctest --output-on-failure -j "$jobs" --timeout 900
    ;;
  build)
    setup
    ;;
  package)
    setup
    rm -rf "$BUILD/packages"
    cpack --config "$BUILD/CPackConfig.cmake" -B "$BUILD/packages"
    rm -rf "$BUILD/packages/_CPack_Packages"
    ls -l "$BUILD"/packages/*.deb
    ;;
  *)
    echo "usage: $0 run|test|build|package" >&2
    exit 2
    ;;
esac
