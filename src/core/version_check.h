#pragma once

// Version comparison and update-check settings (no network here).

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace version_check {

// Settings, read from the environment on every check.
inline constexpr char UPDATE_HOST_VARIABLE[] = "MOVRA9_UPDATE_HOST"; // host name[:port]
inline constexpr char PROBE_HOST_VARIABLE[] = "MOVRA9_PROBE_HOST";   // IPv4 address
inline constexpr char DEFAULT_UPDATE_HOST[] = "www.movra9.de";
inline constexpr char DEFAULT_PROBE_HOST[] = "1.1.1.1"; // a public DNS resolver

inline constexpr quint16 PROBE_PORT = 53;
inline constexpr int PROBE_TIMEOUT_S = 3;
inline constexpr int INSTALLER_TIMEOUT_S = 10;

inline constexpr char VERSION_FILE_PATH[] = "/software/movra9/downloads/movra9_version.txt";
inline constexpr char INSTALLER_PATH[] = "/software/movra9/downloads/movra9_update.exe";
inline constexpr char DOWNLOAD_PAGE_PATH[] = "/software/movra9/index.php";
inline constexpr char DOWNLOAD_PAGE_QUERY[] = "aw=139hb01.php";
inline constexpr char INSTALLER_FILE_NAME[] = "movra9_update.exe";

// "https://<host>[:<port>]" for a setting value; an empty value gives the default host.
// A value that is not a host name (or address) with an optional port gives an invalid URL
// and the reason: a mistyped setting must not send the check to some other machine.
QUrl updateServer(const QString& setting, QString* error);
QUrl updateServerFromEnvironment(QString* error);

QUrl versionFileUrl(const QUrl& server);
QUrl installerUrl(const QUrl& server);
QUrl downloadPageUrl(const QUrl& server);

// The probe's IPv4 address for a setting value; an empty value gives the default.
// Anything but a dotted-quad address gives an empty text and the reason.
QString probeHost(const QString& setting, QString* error);
QString probeHostFromEnvironment(QString* error);

// The version text of a version file's body: strict UTF-8, surrounding white space removed.
// A leading byte-order mark stays part of the text. No value (and the reason) for bytes that
// are not UTF-8.
std::optional<QString> versionFromBody(const QByteArray& body, QString* error);

// Whether `newest` names a later version than `current`. Versions are dot-separated
// components of ASCII digits, compared numerically component by component; missing trailing
// components count as 0. A text not of that form is never newer, and `error` says why.
bool isNewerVersion(const QString& newest, const QString& current, QString* error);

// Whether a newer version is installed by downloading and starting the installer ("Windows");
// elsewhere the download page is opened.
bool installsByDownload(const QString& osName);

// <home>/Downloads/movra9_update.exe
QString downloadPath(const QString& home);

// The signing identity an installer must carry: the simple display name (common name) of
// the signer's certificate. Fixed at build time.
QString installerSigner();

// Whether the installer file at `path` is authentic: on "Windows" its Authenticode signature
// must be valid and its signer must be `signer`. Where this cannot be checked it fails.
bool verifyInstaller(const QString& path, const QString& osName, const QString& signer,
                     QString* error);

// The check the download applies. Tests install a replacement; an empty function restores
// verifyInstaller for this system with installerSigner().
using InstallerVerifier = std::function<bool(const QString& path, QString* error)>;
InstallerVerifier setInstallerVerifier(InstallerVerifier verifier);
bool checkInstaller(const QString& path, QString* error);

// Starts the installer as an independent process without arguments. Tests install a
// replacement; an empty function restores the real start.
using InstallerStarter = std::function<bool(const QString& program, QString* error)>;
InstallerStarter setInstallerStarter(InstallerStarter starter);
bool startInstaller(const QString& program, QString* error);

} // namespace version_check
