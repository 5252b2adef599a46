#!/usr/bin/env bash
# Installs what is missing, builds, and starts Movra9.
set -euo pipefail
source "$(dirname "$0")/scripts/setup.sh"

extra=()
# Without a display, start the window on a virtual one.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    extra=(xvfb xauth)
fi
install_packages "${extra[@]}"
build_project

if [ ${#extra[@]} -gt 0 ]; then
    echo "No display found: starting on a virtual display (xvfb-run)."
    exec xvfb-run -a -s "-screen 0 1400x900x24" "$BUILD_DIR/src/movra9" "$@"
fi
exec "$BUILD_DIR/src/movra9" "$@"
