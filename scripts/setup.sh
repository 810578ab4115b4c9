#!/usr/bin/env bash
# Installs what the build needs (Debian packages, only those missing), then
# configures and builds the project.
#   scripts/setup.sh [BUILD_DIR] [extra cmake arguments...]
# SETUP_TARGETS names the targets to build (default: all; none: only install
# and configure). The build runs as many jobs as there are cores, or, under a
# make jobserver (the test command's lanes share one), as many as it grants.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$repo/build}"
shift || true

packages=(cmake make g++ pkg-config
          libgrpc++-dev libabsl-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc grpc-proto
          libgtest-dev libgmock-dev libbenchmark-dev
          dpkg-dev file systemd lintian)  # the package: dpkg-shlibdeps, file; systemd-analyze, lintian
# The fuzzers want clang and its sanitizer runtimes.
if [[ " $* " == *" -DKV_BUILD_FUZZERS=ON "* ]]; then packages+=(clang libclang-rt-14-dev); fi
# A clang build (the lock annotations' check) wants clang itself.
if [[ "${CXX:-}" == clang* ]]; then packages+=(clang); fi

# The records' checksums (XXH3).
packages+=(libxxhash-dev)
# The store tool's argument parsing and JSON.
packages+=(libcli11-dev nlohmann-json3-dev)
# The metrics endpoint; Prometheus itself and its promtool for its tests
# (about 20 MB to fetch, 100 MB installed); h2load for the benchmarks.
packages+=(prometheus-cpp-dev prometheus nghttp2-client)
# Who may call: the certificate checks at start (libssl-dev); the tests make
# their certificates with openssl and call as another user with runuser.
packages+=(libssl-dev openssl util-linux)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || { echo "Need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
    sudo_cmd=(sudo)
  fi
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

cmake -S "$repo" -B "$build" "$@" >/dev/null
[[ "${SETUP_TARGETS:-}" != none ]] || exit 0
jobs=(-j "$(nproc)")
[[ "${MAKEFLAGS:-}" != *--jobserver-auth=* ]] || jobs=()
# shellcheck disable=SC2086
cmake --build "$build" "${jobs[@]}" --target ${SETUP_TARGETS:-all}
