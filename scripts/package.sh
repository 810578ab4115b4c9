#!/usr/bin/env bash
# Builds the Debian package: installs what the build needs, builds the
# programs (release build, no tests) and packs them with CPack.
#   scripts/package.sh [BUILD_DIR]     default: build-package/
# The package lands in BUILD_DIR; its path is the last line printed.
# TAVRIN_MAINTAINER="Name <address>" names who answers for the package (its
# Maintainer field and changelog); set it when the package goes to others.
# Once set it stays in BUILD_DIR's cache.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$repo/build-package}"

maintainer=()
[[ -z "${TAVRIN_MAINTAINER:-}" ]] || maintainer=("-DTAVRIN_MAINTAINER=$TAVRIN_MAINTAINER")
"$repo/scripts/setup.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF \
  "${maintainer[@]}"
rm -f "$build"/tavrin_*.deb
(cd "$build" && cpack -G DEB --config CPackConfig.cmake)
ls "$build"/tavrin_*.deb
