#!/usr/bin/env bash
# Shared set-up of run.sh and test.sh: installs the Debian packages the build needs
# (when it may), then configures and builds into build/.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"

# Everything the build, the program and its tests need, from Debian 12.
PACKAGES=(
    cmake ninja-build g++
    qt6-base-dev qt6-base-dev-tools qt6-translations-l10n
    qt6-base-private-dev
    libsqlite3-dev sqlite3
    openssl ca-certificates
    # The desktop icons are scaled from the program's image at build time.
    imagemagick
    # Building the Debian package and checking it (./package.sh and its test).
    dpkg-dev lintian desktop-file-utils appstream
    # A session bus of the tests' own, for the desktop notice at the end of a run.
    dbus-daemon
)

missing_packages() {
    local p
    for p in "${PACKAGES[@]}" "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            printf '%s\n' "$p"
        fi
    done
}

install_packages() {
    local missing
    mapfile -t missing < <(missing_packages "$@")
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
            sudo=(sudo)
        else
            echo "Please install these Debian packages first:" >&2
            echo "  apt-get install ${missing[*]}" >&2
            exit 1
        fi
    fi
    echo "Installing: ${missing[*]}"
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Arguments go to the configuration and win over the defaults (e.g. -DCMAKE_BUILD_TYPE=Release).
build_project() {
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
    cmake --build "$BUILD_DIR" --parallel
}
