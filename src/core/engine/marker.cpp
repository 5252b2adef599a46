#include "marker.h"

#include "error_text.h"
#include "trace.h"

#include <QDir>
#include <QProcess>

#include <cerrno>
#include <filesystem>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif
#ifdef __linux__
#include <sys/xattr.h>
#endif

namespace copy_engine {

namespace {

#ifdef __linux__
constexpr char kMarker[] = "user.backup";
constexpr std::size_t kXattrMax = 65536; // largest attribute value
#endif

std::uint32_t readFileAttributes(const char* path) {
#ifdef _WIN32
    return GetFileAttributesW(std::filesystem::u8path(path).c_str());
#else
    (void)path;
    return 0xFFFFFFFFu; // no such attribute here
#endif
}

bool markerPending(const char* path) {
#ifdef __linux__
    char small[256];
    ssize_t n = ::getxattr(path, kMarker, small, sizeof small);
    if (n >= 0)
        return isPendingValue(std::string_view(small, std::size_t(n)));
    if (errno != ERANGE)
        return false; // no marker (or no such file): not copied
    std::string value(kXattrMax, '\0');
    n = ::getxattr(path, kMarker, value.data(), value.size());
    return n >= 0 && isPendingValue(std::string_view(value.data(), std::size_t(n)));
#else
    (void)path;
    return false;
#endif
}

void traceMarkFailure(const std::string& file, const QString& error) {
    trace(QStringLiteral("❌ Fehler beim Zurücksetzen des Archiv-Flags für ") + displayPath(file) +
          QStringLiteral(": ") + error);
}

// `attrib -A <path>`, started directly so that no command interpreter sees the path.
MarkResult clearArchiveAttribute(const std::string& file) {
    MarkResult result;
#ifdef _WIN32
    const QString path =
        QDir::toNativeSeparators(QString::fromUtf8(file.data(), qsizetype(file.size())));
#else
    const QString path = displayPath(file);
#endif
    QProcess process;
    process.setProgram(QStringLiteral("attrib"));
    process.setArguments({QStringLiteral("-A"), path});
    process.start();
    if (!process.waitForStarted(-1)) {
        result.status = MarkResult::Status::ToolMissing;
        result.error = process.errorString();
        return result;
    }
    process.closeWriteChannel();
    process.waitForFinished(-1);
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return result;
    QString message = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
    if (message.isEmpty())
        message = QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
    if (message.isEmpty())
        message = process.exitStatus() == QProcess::NormalExit
                      ? QStringLiteral("Exitcode %1").arg(process.exitCode())
                      : process.errorString();
    result.status = MarkResult::Status::Failed;
    result.error = message;
    traceMarkFailure(file, message);
    return result;
}

} // namespace

bool isPendingValue(std::string_view value) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!value.empty() && blank(value.front()))
        value.remove_prefix(1);
    while (!value.empty() && blank(value.back()))
        value.remove_suffix(1);
    return value == "pending";
}

bool archiveBitPending(std::uint32_t attributes) {
    constexpr std::uint32_t invalid = 0xFFFFFFFFu; // INVALID_FILE_ATTRIBUTES
    constexpr std::uint32_t archive = 0x20u;       // FILE_ATTRIBUTE_ARCHIVE
    return attributes != invalid && (attributes & archive) != 0;
}

bool selectForCopy(BackupMode mode, std::string_view system, const char* path) {
    if (mode == BackupMode::Voll)
        return true;
    if (system == "Windows")
        return archiveBitPending(readFileAttributes(path));
    return markerPending(path);
}

MarkResult markBackedUp(std::string_view system, const std::string& file, int fd) {
    MarkResult result;
    if (system == "Linux") {
#ifdef __linux__
        const int rc = fd >= 0 ? ::fsetxattr(fd, kMarker, "done", 4, 0)
                               : ::setxattr(file.c_str(), kMarker, "done", 4, 0);
        const int error = rc == 0 ? 0 : errno;
#else
        (void)fd;
        const int error = ENOTSUP;
#endif
        if (error != 0) {
            result.status = MarkResult::Status::Failed;
            result.error = errorDescription(error);
            traceMarkFailure(file, result.error);
        }
        return result;
    }
    if (system == "Windows")
        return clearArchiveAttribute(file);
    result.status = MarkResult::Status::Unsupported;
    trace(QStringLiteral("⚠️ Nicht unterstütztes System: ") +
          QString::fromUtf8(system.data(), qsizetype(system.size())));
    return result;
}

} // namespace copy_engine
