#!/usr/bin/env bash
# The Debian package as a user's system receives it: made from the finished build tree
# into a temporary folder, its content and control data checked, unpacked and run, and
# its desktop files and the whole package put through the Debian and freedesktop checkers.
#
# Arguments: <build folder> <source folder> <version> <1 if the companion is built, else 0>
set -uo pipefail

build=$1
src_dir=$2
version=$3
with_companion=$4

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# --- Build -----------------------------------------------------------------------------
arch=$(dpkg --print-architecture)
if ! cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
    cat "$tmp/cpack.log"
    echo "FAIL: cpack could not make the package"
    exit 1
fi
deb="$tmp/out/movra9_${version}_${arch}.deb"
if [ ! -f "$deb" ]; then
    ls -l "$tmp/out"
    echo "FAIL: no package named $(basename "$deb")"
    exit 1
fi
echo "Package: $deb"

# --- Control data ----------------------------------------------------------------------
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = movra9 ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)'"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
[ "$(field Section)" = utils ] || fail "Section is '$(field Section)'"
depends=$(field Depends)
echo "Depends: $depends"
# Computed from the libraries: the widgets, the window system's platform plugin (which
# Debian 12 ships in libqt6gui6) and the database.
for lib in libqt6widgets6 libqt6gui6 libqt6network6 libsqlite3-0 libc6; do
    [[ ", $depends" == *", $lib "* || ", $depends," == *", $lib,"* ]] ||
        fail "Depends lacks $lib"
done
[[ "$(field Recommends)" == *qt6-translations-l10n* ]] ||
    fail "Recommends lacks qt6-translations-l10n: $(field Recommends)"

# Strict permissions of the control members.
while read -r mode owner _ _ _ name; do
    case "$name" in
    ./) ;;
    ./postinst | ./prerm | ./postrm | ./preinst | ./config)
        [ "$mode" = -rwxr-xr-x ] || fail "control $name has $mode" ;;
    *) [ "$mode" = -rw-r--r-- ] || fail "control $name has $mode" ;;
    esac
    [ "$owner" = root/root ] || fail "control $name belongs to $owner"
done < <(dpkg-deb --ctrl-tarfile "$deb" | tar -tvf -)

# --- Content ---------------------------------------------------------------------------
id=de.movra9.movra9
expected=(
    ./usr/bin/movra9
    ./usr/share/applications/$id.desktop
    ./usr/share/metainfo/$id.metainfo.xml
    ./usr/share/icons/hicolor/48x48/apps/$id.png
    ./usr/share/icons/hicolor/64x64/apps/$id.png
    ./usr/share/icons/hicolor/128x128/apps/$id.png
    ./usr/share/icons/hicolor/256x256/apps/$id.png
    ./usr/share/icons/hicolor/scalable/apps/$id.svg
    ./usr/share/man/man1/movra9.1.gz
    ./usr/share/doc/movra9/copyright
    ./usr/share/doc/movra9/changelog.gz
)
executables=(./usr/bin/movra9)
if [ "$with_companion" = 1 ]; then
    expected+=(./usr/bin/movra9-watch ./usr/share/man/man1/movra9-watch.1.gz)
    executables+=(./usr/bin/movra9-watch)
    if [ -f "$src_dir/dist/movra9-watch.service" ]; then
        expected+=(./usr/lib/systemd/user/movra9-watch.service)
    fi
fi

dpkg-deb --contents "$deb" >"$tmp/contents"
cat "$tmp/contents"
declare -A listed=()
while read -r mode owner _ _ _ name rest; do
    [ "$owner" = root/root ] || fail "$name belongs to $owner"
    case "$mode" in
    d*)
        [ "$mode" = drwxr-xr-x ] || fail "folder $name has $mode"
        continue
        ;;
    -*) ;;
    *) fail "$name is neither file nor folder ($mode $rest)" ;;
    esac
    listed[$name]=1
    want=-rw-r--r--
    for exe in "${executables[@]}"; do
        [ "$name" = "$exe" ] && want=-rwxr-xr-x
    done
    [ "$mode" = "$want" ] || fail "$name has $mode, not $want"
done <"$tmp/contents"
for path in "${expected[@]}"; do
    [ -n "${listed[$path]:-}" ] || fail "missing $path"
    unset "listed[$path]"
done
for path in "${!listed[@]}"; do
    fail "unexpected file $path (add it to the expected content if it belongs there)"
done

# --- Unpacked --------------------------------------------------------------------------
root="$tmp/root"
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x failed"

for exe in "${executables[@]}"; do
    if readelf -S --wide "$root/$exe" | grep -qE '\.(symtab|debug_info) '; then
        fail "$exe is not stripped"
    fi
done

png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{print $3*256+$4 "x" $7*256+$8}'; }
for size in 48 64 128 256; do
    icon="$root/usr/share/icons/hicolor/${size}x${size}/apps/$id.png"
    [ -f "$icon" ] && [ "$(png_size "$icon")" = "${size}x${size}" ] ||
        fail "icon for ${size} px is $(png_size "$icon" 2>/dev/null)"
done

# The unit starts the program the package carries.
unit="$root/usr/lib/systemd/user/movra9-watch.service"
if [ -f "$unit" ]; then
    exec_start=$(sed -n 's/^ExecStart=[-@:+!]*\([^ ]*\).*/\1/p' "$unit" | head -n 1)
    [ -n "$exec_start" ] && [ -x "$root$exec_start" ] ||
        fail "the unit's ExecStart '$exec_start' is not a program of the package"
fi

# Answers on a terminal without any window system, and without a per-user folder made.
mkdir -p "$tmp/home"
run_unpacked() {
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM HOME="$tmp/home" "$@"
}
out=$(run_unpacked "$root/usr/bin/movra9" --version 2>"$tmp/err")
status=$?
[ $status -eq 0 ] || fail "movra9 --version ended with $status: $(cat "$tmp/err")"
[ "$out" = "Movra9 $version" ] || fail "movra9 --version said '$out'"
out=$(run_unpacked "$root/usr/bin/movra9" --help 2>"$tmp/err")
status=$?
[ $status -eq 0 ] || fail "movra9 --help ended with $status: $(cat "$tmp/err")"
[[ "$out" == "Aufruf: movra9 [Optionen]"* && "$out" == *--version* ]] ||
    fail "movra9 --help said '$out'"
if [ "$with_companion" = 1 ]; then
    out=$(run_unpacked "$root/usr/bin/movra9-watch" --version 2>"$tmp/err")
    status=$?
    [ $status -eq 0 ] || fail "movra9-watch --version ended with $status: $(cat "$tmp/err")"
    [[ "$out" == *"$version"* ]] || fail "movra9-watch --version said '$out'"
fi
[ -z "$(ls -A "$tmp/home")" ] || fail "answering the command line made files in HOME"

# --- Checkers --------------------------------------------------------------------------
desktop-file-validate "$root/usr/share/applications/$id.desktop" ||
    fail "desktop-file-validate"
appstreamcli validate --no-net "$root/usr/share/metainfo/$id.metainfo.xml" ||
    fail "appstreamcli validate"
# The metadata, the desktop entry and the icons together, as a software centre reads them.
appstreamcli validate-tree --no-net "$root" || fail "appstreamcli validate-tree"

# lintian: no errors, and every warning explained where the package is made.
lintian --display-info --fail-on none "$deb" 2>&1 | grep -v 'running with root privileges' >"$tmp/lintian"
cat "$tmp/lintian"
grep -q '^E: ' "$tmp/lintian" && fail "lintian reports errors"
while read -r tag; do
    grep -qw -- "$tag" "$src_dir/cmake/Packaging.cmake" ||
        fail "lintian warning $tag is not explained in cmake/Packaging.cmake"
done < <(sed -n 's/^W: [^ ]*: \([^ ]*\).*/\1/p' "$tmp/lintian" | sort -u)

if [ $failures -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "The package passed all checks"
