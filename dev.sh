#!/usr/bin/env bash
# Developer commands: ./dev.sh test | build | deps | run
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}

# Debian packages the build, the tests and the benchmarks need.
PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libsqlite3-dev sqlite3 libcurl4-openssl-dev nlohmann-json3-dev libsodium-dev libzip-dev
  libbrotli-dev libicu-dev libfmt-dev libssl-dev openssl libgtk-3-dev libwebkit2gtk-4.1-dev
  libx11-dev libxtst-dev
  ffmpeg googletest libgtest-dev libgmock-dev libcpp-httplib-dev xvfb xauth dbus dbus-x11
  minisign yt-dlp chromium libbenchmark-dev curl aria2 nginx-light nodejs npm procps
  at-spi2-core gir1.2-atspi-2.0 python3-gi
)

deps() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  # Node may come from outside Debian's packages; a working node and npm are enough.
  if command -v node >/dev/null && command -v npm >/dev/null; then
    local kept=()
    for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || kept+=("$p"); done
    missing=("${kept[@]+"${kept[@]}"}")
  fi
  if ((${#missing[@]})); then
    echo "dev.sh: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  if [[ -f web/package-lock.json ]]; then
    if [[ ! -d web/node_modules ]] || ! cmp -s web/package-lock.json web/node_modules/.package-lock.json.ci; then
      (cd web && npm ci --no-audit --no-fund --loglevel=error && cp package-lock.json node_modules/.package-lock.json.ci)
    fi
  fi
}

web_build() {
  [[ -f web/package.json ]] || return 0
  (cd web && npm run --silent build)
}

build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DQMV_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

run_ctest() {
  local dir=$1
  (cd "$dir" && ctest --output-on-failure -j "$JOBS" --timeout 600)
}

cmd_test() {
  deps
  web_build
  local status=0
  build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQMV_SANITIZE=OFF -DQMV_COMPONENTS_ONLY=OFF -DQMV_WITH_SHELL=ON
  run_ctest build || status=1
  # Everything but the window shell again under AddressSanitizer and
  # UndefinedBehaviorSanitizer.
  build build-asan -DCMAKE_BUILD_TYPE=Debug -DQMV_SANITIZE=ON -DQMV_COMPONENTS_ONLY=OFF -DQMV_WITH_SHELL=OFF
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_ctest build-asan || status=1
  if [[ -f web/package.json ]]; then
    (cd web && npm run --silent test) || status=1
  fi
  if ((status)); then echo "dev.sh: tests failed" >&2; fi
  return $status
}

case "${1:-}" in
  deps) deps ;;
  build) deps; web_build; build build -DCMAKE_BUILD_TYPE=RelWithDebInfo ;;
  test) cmd_test ;;
  run)
    deps; web_build; build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    exec build/src/harbinfold "${@:2}" ;;
  *) echo "usage: ./dev.sh test | build | deps | run" >&2; exit 2 ;;
esac
