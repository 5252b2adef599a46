# The Debian package: `cpack -G DEB` in a build folder, or ./package.sh for the whole way.
#
# lintian reports neither errors nor warnings on it (tests/package_test.sh fails on an error,
# and on any warning whose tag is not named and explained here). What it still notes at the
# informational level, and why it stays:
#   binary-has-unneeded-section: CPack strips with plain `strip`, which keeps the few bytes
#     of the compiler's .comment section.
#   typo-in-manual-page: the English spelling check reads the German "Programm".
#   hardening-no-bindnow, hardening-no-fortify-functions: only in the test's package, made
#     from the development build; ./package.sh builds with Debian's hardening flags.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Movra9)
set(CPACK_PACKAGE_CONTACT "Movra9 <info@movra9.de>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "backup of folders, in full or only what changed")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Movra9 keeps named backup sets, each with a target folder and a list of\n"
    "source folders. A run copies every source folder into a new, time-stamped\n"
    "folder under the target, with progress, a stop button and a protocol entry\n"
    "per run. Full runs copy every file; incremental runs copy only files whose\n"
    "extended attribute user.backup reads \"pending\". Copies keep times,\n"
    "permissions and extended attributes.\n"
    "\n"
    "The user interface is in German.")
# Quotes and semicolons of the description reach the control file as they are.
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://www.movra9.de/)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# movra9_<version>_<arch>.deb
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

# The libraries the programs link, with the versions dpkg-shlibdeps computes. On Debian 12
# the X11 platform plugin (libqxcb.so) ships in libqt6gui6 itself, which this already
# requires; qt6-qpa-plugins, which libqt6gui6 only recommends, holds nothing the window needs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# German texts of the toolkit's own buttons and dialogs; the certificates the update check
# verifies the maker's server with; the browser start for the download page.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-translations-l10n, ca-certificates, xdg-utils")

set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
