#!/usr/bin/env bash
# Builds the benchmarks in release mode, compares the copy engine with cp -a, rsync -aX and
# the floor walk, then times a full run through the run dialog against the engine alone.
# Every argument goes to `copy_bench compare` (--dir FOLDER, --repeat N, --cases LETTERS,
# --big, --million, --baseline OTHER_COPY_BENCH); --dir and --repeat also to dialog_bench.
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
ninja -C "$BUILD" -j2 copy_bench dialog_bench >/dev/null
"$BUILD/bench/copy_bench" compare "$@"

dialog_args=()
while [ $# -gt 0 ]; do
    case "$1" in
    --dir | --repeat) dialog_args+=("$1" "$2"); shift 2 ;;
    --cases | --baseline) shift 2 ;;
    *) shift ;;
    esac
done
echo
echo "Full run of 100000 files through the run dialog (offscreen) against copy_bench run:"
# The window's own trace lines are not part of the figures.
"$BUILD/bench/dialog_bench" "${dialog_args[@]}" | grep -E '^(building|run [0-9]|dialog_files=)'
