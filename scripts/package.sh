#!/usr/bin/env bash
# Builds the Debian package: installs what the build needs, builds the
# programs (release build, no tests, with the hardening flags Debian builds
# its packages with) and packs them with CPack.
#   scripts/package.sh [BUILD_DIR]     default: build-package/
# The package lands in BUILD_DIR; its path is the last line printed.
# TAVRIN_MAINTAINER="Name <address>" names who answers for the package (its
# Maintainer field and changelog); set it when the package goes to others.
# Once set it stays in BUILD_DIR's cache.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(realpath -m "${1:-$repo/build-package}")"  # absolute: the script changes directory

maintainer=()
[[ -z "${TAVRIN_MAINTAINER:-}" ]] || maintainer=("-DTAVRIN_MAINTAINER=$TAVRIN_MAINTAINER")
SETUP_TARGETS=none "$repo/scripts/setup.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF -DKV_TEST_SEAMS=OFF \
  -DKV_BUILD_BENCH=OFF "${maintainer[@]}"
# dpkg-buildflags (dpkg-dev, which setup.sh installs) gives Debian's flags:
# stack protector, fortified functions, relocations read-only and bound at
# start. Run from the repo, it maps the build's paths to "." in the debug data.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cd "$repo"
cmake -S "$repo" -B "$build" \
  "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$build" -j "$(nproc)"
# A packaged program reads no test variable: the seams are not built in.
if grep -qa TAVRIN_STORE_TEST_ "$build/Tavrin" "$build/tavrin-store"; then
  echo "package.sh: the build in $build has the test seams (KV_TEST_SEAMS) built in" >&2
  exit 1
fi
rm -f "$build"/tavrin_*.deb
(cd "$build" && cpack -G DEB --config CPackConfig.cmake)
ls "$build"/tavrin_*.deb
