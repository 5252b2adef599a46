/*
 * Decides whether a newer release exists and hands its installer over: it checks the update and
 * probe host settings, builds the server's URLs, reads and compares version texts, and checks and
 * starts a downloaded installer. Settings come as text or from the environment, and a bad value
 * yields an empty result with a message that quotes it through shown. Checking and starting the
 * installer go through replaceable slots, so checkInstaller and startInstaller use an installed
 * function when there is one and the platform path otherwise.
 */
#include "version_check.h"

#include "app_paths.h"

#include <QDir>
#include <QProcess>
#include <QStringDecoder>

#include <utility>

#ifdef Q_OS_WIN
#include <iterator>
#include <string>
// clang-format off
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>
// clang-format on
#endif

#ifndef MOVRA9_INSTALLER_SIGNER
// The default expected signer, used when the build defines none.
#define MOVRA9_INSTALLER_SIGNER "Movra9"
#endif

namespace version_check {

namespace {

bool isAsciiDigit(QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// A text for a message: invisible and control characters written as \uXXXX, and a
// bounded length (a web server may answer with a whole page).
QString shown(const QString& text) {
    const int limit = 40;
    QString out;
    for (int i = 0; i < text.size() && i < limit; ++i) {
        const QChar c = text.at(i);
        if (c.isPrint() && c != QChar(0xFEFF))
            out += c;
        else
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    }
    if (text.size() > limit)
        out += QStringLiteral("…");
    return QLatin1Char('"') + out + QLatin1Char('"');
}

// The components of a version text, or nothing when it is not of the form 1.0.250429.
std::optional<QList<QStringView>> components(const QString& text) {
    QList<QStringView> parts;
    const QStringView view(text);
    qsizetype start = 0;
    // The loop runs one past the end so the last component is closed like the others.
    for (qsizetype i = 0; i <= view.size(); ++i) {
        if (i == view.size() || view.at(i) == QLatin1Char('.')) {
            // An empty component rejects the text: "", "1.", ".1" and "1..2" all give nothing, and
            // so does any character other than an ASCII digit.
            if (i == start)
                return std::nullopt;
            parts.append(view.mid(start, i - start));
            start = i + 1;
        } else if (!isAsciiDigit(view.at(i))) {
            return std::nullopt;
        }
    }
    return parts;
}

// Numeric order of two digit strings of any length (no overflow).
int compareNumbers(QStringView a, QStringView b) {
    // Leading zeros go, keeping at least one digit, then the longer string is the larger number:
    // "007" against "10" compares "7" with "10" and gives -1. Equal lengths compare by character,
    // and only the sign of that result matters.
    while (a.size() > 1 && a.front() == QLatin1Char('0'))
        a = a.mid(1);
    while (b.size() > 1 && b.front() == QLatin1Char('0'))
        b = b.mid(1);
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

bool parseOctet(QStringView part, int* value) {
    if (part.isEmpty() || part.size() > 3)
        return false;
    // "0" alone is allowed, "01" is not.
    if (part.size() > 1 && part.front() == QLatin1Char('0'))
        return false; // leading zeros read as octal by some resolvers
    int v = 0;
    for (QChar c : part) {
        if (!isAsciiDigit(c))
            return false;
        v = v * 10 + (c.unicode() - '0');
    }
    *value = v;
    // The value is stored even when it is above 255, but the result is then false.
    return v <= 255;
}

QUrl withPath(const QUrl& server, const char* path, const char* query = nullptr) {
    QUrl url = server;
    // The server's path is replaced, and its query is kept unless a new one is given.
    url.setPath(QString::fromLatin1(path));
    if (query)
        url.setQuery(QString::fromLatin1(query));
    return url;
}

#ifdef Q_OS_WIN
// Authenticode: a valid signature whose chain ends at a trusted root, checked for
// revocation, made by the expected signer.
bool verifyAuthenticode(const QString& path, const QString& signer, QString* error) {
    const std::wstring file = QDir::toNativeSeparators(path).toStdWString();
    WINTRUST_FILE_INFO fileInfo{};
    fileInfo.cbStruct = sizeof(fileInfo);
    fileInfo.pcwszFilePath = file.c_str();

    WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | WTD_DISABLE_MD2_MD4;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const HWND noWindow = static_cast<HWND>(INVALID_HANDLE_VALUE);
    const LONG status = WinVerifyTrust(noWindow, &action, &data);
    bool ok = status == ERROR_SUCCESS;
    if (!ok) {
        *error = QStringLiteral("Die Signatur der Installationsdatei ist ungültig (0x%1)")
                     .arg(quint32(status), 8, 16, QLatin1Char('0'));
    } else {
        QString name;
        CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
        CRYPT_PROVIDER_SGNR* sgnr =
            provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
        CRYPT_PROVIDER_CERT* cert = sgnr ? WTHelperGetProvCertFromChain(sgnr, 0) : nullptr;
        if (cert && cert->pCert) {
            wchar_t buffer[512];
            // The count includes the terminating null, so more than 1 means a non-empty name,
            // which is taken without the null.
            const DWORD n = CertGetNameStringW(cert->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0,
                                               nullptr, buffer, DWORD(std::size(buffer)));
            if (n > 1)
                name = QString::fromWCharArray(buffer, int(n - 1));
        }
        // The display name must match exactly; a missing certificate or name leaves the name
        // empty, which fails too.
        if (name != signer) {
            ok = false;
            *error = QStringLiteral("Die Installationsdatei ist nicht von %1 signiert, sondern "
                                    "von %2")
                         .arg(shown(signer), shown(name));
        }
    }
    // The close call runs on both outcomes to release the state the verify call kept.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(noWindow, &action, &data);
    return ok;
}
#endif

InstallerVerifier& verifierSlot() {
    // Function-local statics, so each slot exists from its first use; an empty slot means the
    // built-in behaviour.
    static InstallerVerifier verifier;
    return verifier;
}

InstallerStarter& starterSlot() {
    static InstallerStarter starter;
    return starter;
}

} // namespace

QUrl updateServer(const QString& setting, QString* error) {
    const QString value = setting.trimmed();
    if (value.isEmpty())
        return updateServer(QString::fromLatin1(DEFAULT_UPDATE_HOST), error);
    const auto bad = [&]() {
        *error = QStringLiteral("Ungültige Einstellung %1: %2")
                     .arg(QString::fromLatin1(UPDATE_HOST_VARIABLE), shown(setting));
        return QUrl();
    };
    // Only a host and an optional port are accepted: a slash, query, fragment, user part,
    // backslash or blank would let the value carry more than an authority.
    for (QChar c : value)
        if (c.isSpace() || c == QLatin1Char('/') || c == QLatin1Char('?') ||
            c == QLatin1Char('#') || c == QLatin1Char('@') || c == QLatin1Char('\\'))
            return bad();
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setAuthority(value, QUrl::StrictMode);
    // url.port() is -1 when no port is given; an explicit port 0 is refused.
    if (!url.isValid() || url.host().isEmpty() || url.port() == 0)
        return bad();
    return url;
}

QUrl updateServerFromEnvironment(QString* error) {
    return updateServer(qEnvironmentVariable(UPDATE_HOST_VARIABLE), error);
}

QUrl versionFileUrl(const QUrl& server) {
    return withPath(server, VERSION_FILE_PATH);
}
QUrl installerUrl(const QUrl& server) {
    return withPath(server, INSTALLER_PATH);
}
QUrl downloadPageUrl(const QUrl& server) {
    return withPath(server, DOWNLOAD_PAGE_PATH, DOWNLOAD_PAGE_QUERY);
}

QString probeHost(const QString& setting, QString* error) {
    const QString value = setting.trimmed();
    if (value.isEmpty())
        return QString::fromLatin1(DEFAULT_PROBE_HOST);
    const QList<QStringView> parts = QStringView(value).split(QLatin1Char('.'));
    bool ok = parts.size() == 4;
    for (QStringView part : parts) {
        int octet = 0;
        ok = ok && parseOctet(part, &octet);
    }
    if (ok)
        return value;
    *error = QStringLiteral("Ungültige Einstellung %1: %2")
                 .arg(QString::fromLatin1(PROBE_HOST_VARIABLE), shown(setting));
    return QString();
}

QString probeHostFromEnvironment(QString* error) {
    return probeHost(qEnvironmentVariable(PROBE_HOST_VARIABLE), error);
}

std::optional<QString> versionFromBody(const QByteArray& body, QString* error) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
    const QString text = decoder(body);
    if (decoder.hasError()) {
        *error = QStringLiteral("Die Versionsdatei ist kein gültiger UTF-8-Text");
        return std::nullopt;
    }
    // Trimming drops the file's usual trailing newline.
    return text.trimmed();
}

bool isNewerVersion(const QString& newest, const QString& current, QString* error) {
    const auto a = components(newest);
    const auto b = components(current);
    if (!a || !b) {
        *error = QStringLiteral("Ungültige Versionsangabe %1").arg(shown(a ? current : newest));
        return false;
    }
    const QStringView zero(u"0");
    // A missing component counts as 0: "1.0" and "1.0.0" are equal, so neither is newer;
    // "1.0.250430" against "1.0.250429" is newer at the third component.
    for (qsizetype i = 0; i < qMax(a->size(), b->size()); ++i) {
        const int order =
            compareNumbers(i < a->size() ? a->at(i) : zero, i < b->size() ? b->at(i) : zero);
        if (order != 0)
            return order > 0;
    }
    return false;
}

bool installsByDownload(const QString& osName) {
    // Only the exact OS name "Windows" installs by downloading the installer.
    return osName == QLatin1String("Windows");
}

QString downloadPath(const QString& home) {
    return QDir(home).filePath(QStringLiteral("Downloads/") +
                               QString::fromLatin1(INSTALLER_FILE_NAME));
}

QString installerSigner() {
    return QString::fromUtf8(MOVRA9_INSTALLER_SIGNER);
}

bool verifyInstaller(const QString& path, const QString& osName, const QString& signer,
                     QString* error) {
#ifdef Q_OS_WIN
    // Any other case, including an empty expected signer, falls through to the failure below.
    if (osName == QLatin1String("Windows") && !signer.isEmpty())
        return verifyAuthenticode(path, signer, error);
#else
    Q_UNUSED(path)
    Q_UNUSED(osName)
    Q_UNUSED(signer)
#endif
    *error = QStringLiteral("Die Echtheit der Installationsdatei kann auf diesem System nicht "
                            "geprüft werden");
    return false;
}

InstallerVerifier setInstallerVerifier(InstallerVerifier verifier) {
    return std::exchange(verifierSlot(), std::move(verifier));
}

bool checkInstaller(const QString& path, QString* error) {
    if (const InstallerVerifier& verifier = verifierSlot())
        return verifier(path, error);
    return verifyInstaller(path, app_paths::os_name(), installerSigner(), error);
}

InstallerStarter setInstallerStarter(InstallerStarter starter) {
    return std::exchange(starterSlot(), std::move(starter));
}

bool startInstaller(const QString& program, QString* error) {
    if (const InstallerStarter& starter = starterSlot())
        return starter(program, error);
    QProcess process;
    process.setProgram(program);
    process.setArguments({});
    // Started detached with no arguments, so the installer keeps running on its own; the result
    // only says whether it could be started.
    if (process.startDetached())
        return true;
    *error = process.errorString();
    return false;
}

} // namespace version_check
