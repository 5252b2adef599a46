/*
 * Reads and writes the backup marker of source files: on Linux and macOS an extended attribute, on
 * Windows the archive attribute, which is read directly and cleared by running attrib.
 * markerMethod maps a system's name to one of these, and readMarker, selectForCopy (through
 * readMarker) and markBackedUp branch on its answer. readWith and writeWith hold the shared logic
 * for reading and writing the attribute; each access form (path, descriptor, folder plus name)
 * passes in its own calls. readMarkerAt tries the getxattrat system call first and falls back to a
 * /proc path or to opening the file. Once getxattrat is known not to work, a process-wide flag
 * makes the fallback the only way from then on.
 */
#include "marker.h"

#include "error_text.h"
#include "trace.h"

#include <QDir>
#include <QProcess>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/syscall.h>
#endif
#if defined(__linux__) || defined(__APPLE__)
// Only builds with this macro get the attribute helpers below; elsewhere the Xattr branches return
// ENOTSUP.
#define MOVRA9_HAS_XATTR 1
#include <sys/xattr.h>
#endif

namespace copy_engine {

namespace {

#ifdef MOVRA9_HAS_XATTR
#ifndef ENOATTR
// Linux reports a missing attribute as ENODATA, so readWith's check for an absent marker works on
// both systems.
#define ENOATTR ENODATA
#endif

// The system's attribute calls; macOS adds a position and options, and its calls follow
// links unless told otherwise, as Linux's unprefixed ones do.
ssize_t xGet(const char* path, void* value, std::size_t size) {
#ifdef __APPLE__
    // Position 0 and no options: without XATTR_NOFOLLOW the call follows a link, as Linux's
    // getxattr does.
    return ::getxattr(path, kMarkerName, value, size, 0, 0);
#else
    return ::getxattr(path, kMarkerName, value, size);
#endif
}

int xSet(const char* path, std::string_view value) {
#ifdef __APPLE__
    return ::setxattr(path, kMarkerName, value.data(), value.size(), 0, 0);
#else
    return ::setxattr(path, kMarkerName, value.data(), value.size(), 0);
#endif
}

int xSetFd(int fd, std::string_view value) {
#ifdef __APPLE__
    return ::fsetxattr(fd, kMarkerName, value.data(), value.size(), 0, 0);
#else
    return ::fsetxattr(fd, kMarkerName, value.data(), value.size(), 0);
#endif
}

// Reads through `get`, starting small: almost every marker is "pending" or "done", and a
// large buffer costs the kernel an allocation per call.
template <typename Get> MarkerRead readWith(Get get) {
    char small[64];
    ssize_t n = get(small, sizeof small);
    std::string large;
    // On ERANGE the buffer grows to 4096, then 16384, then 65536 bytes. A value still too large
    // ends the loop with n < 0 and ERANGE, which is reported as Unreadable.
    for (std::size_t size = 4096; n < 0 && errno == ERANGE && size <= 65536; size *= 4) {
        large.resize(size);
        n = get(large.data(), large.size());
        if (n >= 0)
            return {isPendingValue(std::string_view(large.data(), std::size_t(n)))
                        ? MarkerState::Pending
                        : MarkerState::NotPending,
                    0};
    }
    // Only the 64-byte read can succeed here, because a successful larger read has already
    // returned.
    if (n >= 0)
        return {isPendingValue(std::string_view(small, std::size_t(n))) ? MarkerState::Pending
                                                                         : MarkerState::NotPending,
                0};
    const int error = errno;
    if (error == ENOATTR || error == ENOTSUP || error == EOPNOTSUPP || error == ELOOP)
        return {MarkerState::NotPending, 0}; // no marker, or none possible here
    if (error == ENOENT)
        return {MarkerState::Gone, error};
    return {MarkerState::Unreadable, error};
}

// Writes through `set`; on a permission error, a file of this user gets the owner's write
// bit for the write and its exact mode back after it. `stat`/`chmod` act on the same file.
template <typename Set, typename Stat, typename Chmod>
int writeWith(Set set, Stat statFile, Chmod chmodFile) {
    if (set() == 0)
        return 0;
    const int error = errno;
    if (error != EACCES && error != EPERM)
        return error;
    struct stat st;
    // Only a file owned by the effective user that lacks the owner's write bit is retried;
    // otherwise the refusal has another cause and the first error stands.
    if (statFile(&st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & S_IWUSR) != 0)
        return error;
    // This keeps the permission and special bits and drops the type bits. For example, 0444
    // becomes 0644 for the write and then 0444 again.
    const mode_t mode = st.st_mode & 07777;
    if (chmodFile(mode | S_IWUSR) != 0)
        return error; // immutable, say: the first error tells why
    const int rc = set();
    // errno is taken before the mode is restored, because chmod could overwrite it.
    const int setError = errno;
    // The mode is restored whether or not the write succeeded; a failure of this restore is not
    // reported.
    chmodFile(mode);
    return rc == 0 ? 0 : setError;
}

int writeMarkerPath(const char* path, std::string_view value) {
    return writeWith([&] { return xSet(path, value); },
                     [&](struct stat* st) { return ::stat(path, st); },
                     [&](mode_t mode) { return ::chmod(path, mode); });
}
#endif // MOVRA9_HAS_XATTR

#ifdef __linux__
// Whether /proc lets a name be looked up relative to an open folder (checked once).
bool procFdUsable() {
    // A function-local static, so the check runs once per process with thread-safe initialisation.
    static const bool usable = ::access("/proc/self/fd", X_OK) == 0;
    return usable;
}

// getxattrat (Linux 6.13) reads an attribute relative to an open folder in one call. The
// other way, through the folder's name in /proc, walks a second path per file: 1.7 times
// the cost per read here, most of an incremental run. New calls share their number on
// every architecture but alpha.
#if !defined(SYS_getxattrat) && !defined(__alpha__)
#define SYS_getxattrat 464
#endif
#ifdef SYS_getxattrat
// The argument block handed to getxattrat together with its size: the buffer's address widened to
// 64 bits, the buffer's size, and flags left at 0.
struct XattrArgs {
    std::uint64_t value;
    std::uint32_t size;
    std::uint32_t flags;
};
// Set once getxattrat proves unusable. Relaxed order is enough because nothing else is published
// with the flag; a race only costs a few extra attempts.
std::atomic<bool> getxattratMissing{false};
#endif
std::atomic<bool> markerReadThroughProc{false}; // for tests

MarkerRead readMarkerThroughProc(int dirFd, const char* name) {
    if (procFdUsable()) {
        // The open folder's name in /proc is short whatever its real path's length.
        char path[320];
        // For example, dirFd 7 and name "a.txt" give "/proc/self/fd/7/a.txt". A 255-byte name plus
        // a ten-digit number still fits in 320 bytes.
        const int length = std::snprintf(path, sizeof path, "/proc/self/fd/%d/%s", dirFd, name);
        if (length > 0 && std::size_t(length) < sizeof path)
            return readWith([&](void* value, std::size_t size) {
                return ::getxattr(path, kMarkerName, value, size);
            });
        return {MarkerState::Unreadable, ENAMETOOLONG};
    }
    // Without /proc the file itself is opened. O_NONBLOCK keeps a FIFO from waiting for a writer,
    // and O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = ::openat(dirFd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return {errno == ENOENT ? MarkerState::Gone : MarkerState::Unreadable, errno};
    const MarkerRead read = readWith(
        [&](void* value, std::size_t size) { return ::fgetxattr(fd, kMarkerName, value, size); });
    ::close(fd);
    return read;
}
#endif

MarkerRead readArchiveAttribute(const char* path) {
#ifdef _WIN32
    // u8path turns the UTF-8 bytes into the wide path that the W call takes.
    const DWORD attributes = GetFileAttributesW(std::filesystem::u8path(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return {MarkerState::Gone, ENOENT};
        // Every failure other than not found is reported as EACCES.
        return {MarkerState::Unreadable, EACCES};
    }
    return {archiveBitPending(attributes) ? MarkerState::Pending : MarkerState::NotPending, 0};
#else
    (void)path;
    return {MarkerState::NotPending, 0}; // no such attribute here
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
    // The wait has no time limit. A program that cannot be started yields ToolMissing, which is
    // not traced here and is left to the caller.
    if (!process.waitForStarted(-1)) {
        result.status = MarkResult::Status::ToolMissing;
        result.error = process.errorString();
        return result;
    }
    // Closing stdin keeps attrib from waiting for input that never comes.
    process.closeWriteChannel();
    process.waitForFinished(-1);
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return result;
    // The failure text comes from stderr, else from stdout, else from the exit code or the reason
    // for the crash.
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

MarkerMethod markerMethod(std::string_view system) {
    // The match is exact and case-sensitive: "linux" gives None.
    if (system == "Linux" || system == "Darwin")
        return MarkerMethod::Xattr;
    if (system == "Windows")
        return MarkerMethod::ArchiveAttribute;
    return MarkerMethod::None;
}

QString incrementalRefusal(std::string_view system) {
    // An empty text means an incremental run is possible.
    if (markerMethod(system) != MarkerMethod::None)
        return QString();
    return QStringLiteral("Zuwachssicherung ist auf diesem System (%1) nicht möglich: die "
                          "Markierung geänderter Dateien kann nicht gelesen werden.")
        .arg(QString::fromUtf8(system.data(), qsizetype(system.size())));
}

bool isPendingValue(std::string_view value) {
    // The same six characters that isspace accepts in the C locale.
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!value.empty() && blank(value.front()))
        value.remove_prefix(1);
    while (!value.empty() && blank(value.back()))
        value.remove_suffix(1);
    // For example, " pending\n" reads as pending, while "Pending" and "pending!" do not.
    return value == "pending";
}

bool archiveBitPending(std::uint32_t attributes) {
    constexpr std::uint32_t invalid = 0xFFFFFFFFu; // INVALID_FILE_ATTRIBUTES
    constexpr std::uint32_t archive = 0x20u;       // FILE_ATTRIBUTE_ARCHIVE
    // INVALID_FILE_ATTRIBUTES has every bit set, the archive bit included, so it is ruled out
    // first.
    return attributes != invalid && (attributes & archive) != 0;
}

MarkerRead readMarker(std::string_view system, const char* path) {
    switch (markerMethod(system)) {
    case MarkerMethod::Xattr: {
#ifdef MOVRA9_HAS_XATTR
        const MarkerRead read =
            readWith([&](void* value, std::size_t size) { return xGet(path, value, size); });
        struct stat st;
        // Because the link is followed, ENOENT may mean only that its target is missing; lstat
        // tells such a link apart from a vanished file.
        if (read.state == MarkerState::Gone && ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode))
            return {MarkerState::NotPending, 0}; // a link whose target is missing
        return read;
#else
        return {MarkerState::Unreadable, ENOTSUP};
#endif
    }
    case MarkerMethod::ArchiveAttribute:
        return readArchiveAttribute(path);
    case MarkerMethod::None:
        break;
    }
    // Systems without a marker report Unreadable with ENOTSUP, so a caller cannot mistake them for
    // NotPending.
    return {MarkerState::Unreadable, ENOTSUP};
}

#ifdef MOVRA9_HAS_XATTR
int writeMarkerFd(int fd, std::string_view value) {
    return writeWith([&] { return xSetFd(fd, value); },
                     [&](struct stat* st) { return ::fstat(fd, st); },
                     [&](mode_t mode) { return ::fchmod(fd, mode); });
}
#endif

#ifdef __linux__
void setMarkerReadThroughProcForTests(bool enabled) {
    markerReadThroughProc = enabled;
}

MarkerRead readMarkerAt(int dirFd, const char* name) {
    MarkerRead read;
#ifdef SYS_getxattrat
    if (!getxattratMissing.load(std::memory_order_relaxed) &&
        !markerReadThroughProc.load(std::memory_order_relaxed)) {
        read = readWith([&](void* value, std::size_t size) {
            XattrArgs args{std::uint64_t(reinterpret_cast<std::uintptr_t>(value)),
                           std::uint32_t(size), 0};
            return ssize_t(
                ::syscall(SYS_getxattrat, dirFd, name, 0, kMarkerName, &args, sizeof args));
        });
        // EPERM is ambiguous: it can be a sandbox refusing the call or the file itself refusing
        // the read.
        if (read.state == MarkerState::Unreadable &&
            (read.error == ENOSYS || read.error == EPERM)) {
            // An older kernel, or a sandbox that refuses calls it does not know (some
            // answer "not permitted"): the /proc way tells, and serves from now on.
            const int refusal = read.error;
            read = readMarkerThroughProc(dirFd, name);
            // The flag stays clear only when both ways answer EPERM, because then the file refused
            // and getxattrat still works. ENOSYS, or any other answer from /proc, switches to
            // /proc for good.
            if (refusal == ENOSYS || read.state != MarkerState::Unreadable || read.error != EPERM)
                getxattratMissing = true;
        }
    } else {
        read = readMarkerThroughProc(dirFd, name);
    }
#else
    read = readMarkerThroughProc(dirFd, name);
#endif
    if (read.state == MarkerState::Gone) {
        // A link whose target is missing is still there: it has no marker of its own.
        struct stat st;
        // AT_SYMLINK_NOFOLLOW inspects the entry itself rather than its missing target.
        if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return {MarkerState::NotPending, 0};
    }
    return read;
}
#endif

SelectResult selectForCopy(BackupMode mode, std::string_view system, const char* path) {
    // A full run copies without reading any marker.
    if (mode == BackupMode::Voll)
        return {Selection::Copy, 0};
    const MarkerRead read = readMarker(system, path);
    switch (read.state) {
    case MarkerState::Pending:
        return {Selection::Copy, 0};
    case MarkerState::NotPending:
        return {Selection::Skip, 0};
    case MarkerState::Gone:
        return {Selection::Gone, read.error};
    case MarkerState::Unreadable:
        break;
    }
    // Only an unreadable marker passes its error number on.
    return {Selection::Unreadable, read.error};
}

MarkResult markBackedUp(std::string_view system, const std::string& file, int fd) {
    MarkResult result;
    switch (markerMethod(system)) {
    case MarkerMethod::Xattr: {
#ifdef MOVRA9_HAS_XATTR
        int error = 0;
        if (fd >= 0) {
            error = writeMarkerFd(fd, "done");
            struct stat after;
            // Identity and change time are filled in only when both the write and fstat succeed;
            // otherwise they stay 0, meaning unknown.
            if (error == 0 && ::fstat(fd, &after) == 0) {
                result.device = std::uint64_t(after.st_dev);
                result.inode = std::uint64_t(after.st_ino);
#ifdef __APPLE__
                result.ctimeSec = after.st_ctimespec.tv_sec;
                result.ctimeNsec = after.st_ctimespec.tv_nsec;
#else
                result.ctimeSec = after.st_ctim.tv_sec;
                result.ctimeNsec = after.st_ctim.tv_nsec;
#endif
            }
        } else {
            // Marking by path leaves identity and change time at 0.
            error = writeMarkerPath(file.c_str(), "done");
        }
#else
        (void)fd;
        // Without attribute support, the Xattr branch fails with ENOTSUP's description and is
        // traced.
        const int error = ENOTSUP;
#endif
        if (error != 0) {
            result.status = MarkResult::Status::Failed;
            result.error = errorDescription(error);
            traceMarkFailure(file, result.error);
        }
        return result;
    }
    case MarkerMethod::ArchiveAttribute:
        // Windows marks a file by clearing its archive bit, so a later change sets it again.
        return clearArchiveAttribute(file);
    case MarkerMethod::None:
        break;
    }
    // Unknown systems are traced and report Unsupported; nothing is written.
    result.status = MarkResult::Status::Unsupported;
    trace(QStringLiteral("⚠️ Nicht unterstütztes System: ") +
          QString::fromUtf8(system.data(), qsizetype(system.size())));
    return result;
}

} // namespace copy_engine
