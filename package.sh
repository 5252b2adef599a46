#!/usr/bin/env bash
# Installs what is missing, builds a release into build-package/ and makes the Debian
# package there. The last line of output is the package's path.
set -euo pipefail
BUILD_DIR="$(cd "$(dirname "$0")" && pwd)/build-package"
source "$(dirname "$0")/scripts/setup.sh"

install_packages
# The compiler and linker flags of a Debian build, with all hardening (stack protector,
# fortified functions, read-only relocations, immediate binding, PIE).
flags() { (cd "$ROOT" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"); }
build_project -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DMOVRA9_BUILD_BENCH=OFF \
    "-DCMAKE_CXX_FLAGS=$(flags CPPFLAGS) $(flags CXXFLAGS)" \
    "-DCMAKE_EXE_LINKER_FLAGS=$(flags LDFLAGS)"

out="$BUILD_DIR/deb"
rm -rf "$out"
cpack --config "$BUILD_DIR/CPackConfig.cmake" -B "$out"
packages=("$out"/*.deb)
if [ ${#packages[@]} -ne 1 ] || [ ! -f "${packages[0]}" ]; then
    echo "Expected exactly one package in $out" >&2
    exit 1
fi
echo "${packages[0]}"
