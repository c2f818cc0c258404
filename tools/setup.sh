#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine. Sourced by ./run, ./test and the
# tools that build a preset of their own.
set -euo pipefail

QUENFOLD_PACKAGES=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev
                   libssl-dev zlib1g-dev libexpat1-dev pkg-config
                   curl python3)
# The HTTP client's tests fetch from nginx and from openssl's TLS test server.
QUENFOLD_PACKAGES+=(openssl)
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || QUENFOLD_PACKAGES+=(nginx-light)
# The media tests read the ARM code emitter's words back through llvm-mc's disassembler.
QUENFOLD_PACKAGES+=(llvm)
# Call stacks name source files and lines from the executable's DWARF line tables (elfutils).
QUENFOLD_PACKAGES+=(libdw-dev)
# The admin port's browser test opens a page of another origin in headless Chromium.
command -v chromium >/dev/null 2>&1 || QUENFOLD_PACKAGES+=(chromium)
# A process test sets NAT rules in a network namespace with nft.
QUENFOLD_PACKAGES+=(nftables)
# A process test whose agent does not answer or does not end shows its threads' stacks with gdb.
QUENFOLD_PACKAGES+=(gdb)
# Host names are resolved through c-ares, many at once on a few sockets.
QUENFOLD_PACKAGES+=(libc-ares-dev)

quenfold_install_missing() {
  local missing=()
  for pkg in "${QUENFOLD_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]} (run as root, or install them with apt-get)" >&2
    return 1
  fi
  echo "Installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  if ! command -v ccache >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends ccache || true
  fi
}

# libFuzzer's runtime for the clang that is installed, if any: ./test fuzzes with clang when it can,
# and Debian ships the runtime apart from clang (only recommended by it). Prints the package name.
quenfold_fuzz_runtime_package() {
  command -v clang >/dev/null 2>&1 || return 0
  local major
  major=$(clang -dumpversion 2>/dev/null | cut -d. -f1)
  [ -n "$major" ] && echo "libclang-rt-${major}-dev"
}

# Installs libFuzzer's runtime when clang is present and the runtime is not. Never fails: without
# it ./test skips fuzzing and says why.
quenfold_install_fuzz_runtime() {
  local pkg
  pkg=$(quenfold_fuzz_runtime_package)
  [ -n "$pkg" ] || return 0
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing package for fuzzing: $pkg (run as root, or install it with apt-get)" >&2
    return 0
  fi
  echo "Installing: $pkg"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$pkg" ||
    { DEBIAN_FRONTEND=noninteractive apt-get update -q &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$pkg"; } ||
    echo "Could not install $pkg; fuzzing will be skipped" >&2
}

# The peers of the HTTP server benchmark (bench/http_server_vs_nginx.sh): nginx-light and wrk,
# installed only when missing. Never called by ./run or ./test.
quenfold_install_bench_tools() {
  local missing=()
  command -v nginx >/dev/null 2>&1 || missing+=(nginx-light)
  command -v wrk >/dev/null 2>&1 || missing+=(wrk)
  command -v curl >/dev/null 2>&1 || missing+=(curl)
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing for the benchmark: ${missing[*]} (run as root, or install them with apt-get)" >&2
    return 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}
