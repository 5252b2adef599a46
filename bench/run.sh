#!/usr/bin/env bash
# Builds copy_bench in release mode and compares the copy engine with cp -a and rsync -aX.
# Arguments go to `copy_bench compare` (--dir FOLDER, --repeat N).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/bench/build"

if ! command -v rsync >/dev/null 2>&1; then
    sudo=()
    if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
        sudo=(sudo)
    fi
    if [ "$(id -u)" -eq 0 ] || [ ${#sudo[@]} -gt 0 ]; then
        "${sudo[@]}" apt-get install -y rsync || { "${sudo[@]}" apt-get update && "${sudo[@]}" apt-get install -y rsync; }
    else
        echo "Please install rsync first: apt-get install rsync" >&2
        exit 1
    fi
fi

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DMOVRA9_BUILD_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
ninja -C "$BUILD" -j2 copy_bench >/dev/null
exec "$BUILD/bench/copy_bench" compare "$@"
