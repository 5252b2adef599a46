/*
 * Implements the copy engine's Linux file layer and its shared helpers: a depth-first walk that
 * fills a compact FileList, the per-file selection test, the copy of one regular file, and the
 * marking of a copied source. A copy runs through FileCopier::copy, which opens and stats the
 * source, creates a TempFile in the destination folder, and copies the content (kernel copy first,
 * then a read/write loop, with holes kept). It then sets times, extended attributes and permission
 * bits, stats the source again to detect a change, and has TempFile::place give the final name.
 * Process-wide atomics (kernel copy support, temporary name counter, /proc check) are shared by
 * every copier, and a static hook is copied into each copier when it is built. On other systems
 * only the walk list, selection, text helpers and marking of this file are built.
 */
#include "copy_engine.h"

#include "trace.h"

#include <QDir>
#include <QProcess>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/utsname.h>
#endif
#ifdef __linux__
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

namespace copy_engine {

namespace {

// `base` joined with a relative path ("" leaves `base` as it is).
void joinInto(std::string& out, const std::string& base, std::string_view relative) {
    out.assign(base);
    if (relative.empty())
        return;
    // An empty base gets no slash, so joining "" and "docs" yields "docs" while "/home/u" and
    // "docs" yield "/home/u/docs"; walk relies on this to build relative folder paths starting
    // from the root's "".
    if (!out.empty() && out.back() != '/')
        out += '/';
    out.append(relative);
}

#ifdef __linux__
// Extended attribute name read by selectForCopy and written by markBackedUp.
constexpr char kMarker[] = "user.backup";
constexpr std::size_t kBufferSize = std::size_t(1) << 20; // read/write loop
// Size of each attribute buffer in FileCopier and of the second read in markerPending; a longer
// list or value makes the system call fail instead of truncating.
constexpr std::size_t kXattrMax = 65536;                  // largest attribute list and value
// Sentinel meaning that the folder being listed has not been added to the FileList yet.
constexpr std::uint32_t kNoFolder = 0xFFFFFFFFu;

#ifdef O_PATH
// Used only as the base for openat in copyOneFile, so the descriptor needs no read access to the
// folder where O_PATH exists.
constexpr int kDirLookup = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kDirLookup = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

std::string withoutTrailingSlashes(std::string path) {
    // Keeps at least one character, so "/a//" becomes "/a" but "/" stays "/".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

bool isDotOrDotDot(const char* name) {
    // name[1] is read only when name[0] is '.', and name[2] only when name[1] is '.', so a
    // one-character name is never read past its terminator.
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Errors of a kernel copy that say "not here", not "failed": the read/write loop takes over.
bool kernelCopyUnavailable(int error) {
    // On any of these copyRange leaves the kernel loop and the pread/pwrite loop continues from
    // the offsets reached so far.
    return error == ENOSYS || error == EXDEV || error == EINVAL || error == EOPNOTSUPP ||
           error == ENOTSUP || error == EBADF;
}

// For a kernel copy the failing side is not reported; these can only come from writing.
bool writeSideError(int error) {
    // Example: ENOSPC from copy_file_range counts as a destination failure, while EIO counts as a
    // source one.
    return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EROFS;
}

// Cleared only on ENOSYS; from then on every copier in the process skips copy_file_range.
std::atomic<bool> kernelCopySupported{true};
// Suffix that, together with the process id, keeps temporary names distinct within the process.
std::atomic<unsigned long> tempCounter{0};
// Whether /proc lets an unnamed file be given a name (checked once).
std::atomic<int> procFdUsable{-1};

bool canNameUnnamedFiles() {
    // -1 means not checked yet; a race between threads only repeats the same access test, so
    // relaxed order is enough.
    int usable = procFdUsable.load(std::memory_order_relaxed);
    if (usable < 0) {
        usable = ::access("/proc/self/fd", X_OK) == 0 ? 1 : 0;
        procFdUsable.store(usable, std::memory_order_relaxed);
    }
    return usable == 1;
}

// The file a copy is written into before it takes its final name.
class TempFile {
public:
    // `dir` is borrowed, not closed here; the destructor discards, so any early return before
    // place() leaves no temporary file behind.
    TempFile(int dir, bool unnamed) : m_dir(dir), m_tryUnnamed(unnamed) {}
    ~TempFile() { discard(); }
    int fd() const { return m_fd.get(); }

    // Returns 0 on success or an errno value; on success fd() is open for writing.
    int create() {
#ifdef O_TMPFILE
        if (m_tryUnnamed && canNameUnnamedFiles()) {
            // Makes an unnamed file in m_dir, mode 0600 until copy() sets the source's mode later.
            m_fd.reset(::openat(m_dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
            if (m_fd)
                return 0;
            // Not every file system can make unnamed files: a named one then.
            if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
                return errno;
        }
#endif
        // A name already taken (EEXIST) is retried with a new counter value, 101 attempts at most;
        // O_EXCL keeps an existing file from ever being reused.
        for (int attempt = 0;; ++attempt) {
            makeName();
            m_fd.reset(
                ::openat(m_dir, m_name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600));
            if (m_fd) {
                m_named = true;
                return 0;
            }
            if (errno != EEXIST || attempt >= 100)
                return errno;
        }
    }

    // Gives the complete file its final name, replacing a file of that name. 0 or an error.
    int place(const char* name) {
        // An unnamed file is given a name by linking its /proc/self/fd entry; this works only
        // while the descriptor is still open.
        if (!m_named) {
            char procPath[48];
            std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", m_fd.get());
            // The final name was free, so the link alone places the file and no rename is needed.
            if (::linkat(AT_FDCWD, procPath, m_dir, name, AT_SYMLINK_FOLLOW) == 0) {
                // Some file systems report write errors only when the file is closed; the
                // name was free before, so taking it away again restores the old state.
                if (::close(m_fd.release()) != 0) {
                    const int error = errno;
                    ::unlinkat(m_dir, name, 0);
                    return error;
                }
                return 0;
            }
            // Any error other than EEXIST ends here; fail() only closes the descriptor, since no
            // name exists yet.
            if (errno != EEXIST)
                return fail(errno);
            // An older file of that name: link under a temporary name, then rename over it.
            for (int attempt = 0;; ++attempt) {
                makeName();
                if (::linkat(AT_FDCWD, procPath, m_dir, m_name, AT_SYMLINK_FOLLOW) == 0)
                    break;
                if (errno != EEXIST || attempt >= 100)
                    return fail(errno);
            }
            // From here a failure must remove the temporary link, which discard does when m_named
            // is set.
            m_named = true;
        }
        // Closing before the rename surfaces deferred write errors while the file still has its
        // temporary name, which fail() then unlinks.
        if (::close(m_fd.release()) != 0)
            return fail(errno);
        if (::renameat(m_dir, m_name, m_dir, name) != 0)
            return fail(errno);
        // The temporary name no longer exists after the rename, so discard must not try to unlink
        // it.
        m_named = false;
        return 0;
    }

    // Can be called any number of times: the descriptor reset and the flag make later calls do
    // nothing.
    void discard() {
        m_fd.reset();
        if (m_named)
            ::unlinkat(m_dir, m_name, 0);
        m_named = false;
    }

private:
    void makeName() {
        // Read once per process; a fork child keeps its parent's value here.
        static const long pid = long(::getpid());
        std::snprintf(m_name, sizeof m_name, ".movra9-%ld-%lu.tmp", pid,
                      tempCounter.fetch_add(1, std::memory_order_relaxed));
    }
    int fail(int error) {
        discard();
        return error;
    }

    // Destination folder descriptor; all names below are relative to it.
    int m_dir;
    bool m_tryUnnamed;
    bool m_named = false;
    UniqueFd m_fd;
    // Holds the last name makeName produced; it refers to a file only while m_named is true.
    char m_name[64] = {};
};

// Builds a Failed outcome; `changed` stays false.
CopyOutcome failure(int error, bool atDestination) {
    CopyOutcome outcome;
    outcome.status = CopyOutcome::Status::Failed;
    outcome.error = error;
    outcome.atDestination = atDestination;
    return outcome;
}
#endif // __linux__

std::uint32_t readFileAttributes(const char* path) {
#ifdef _WIN32
    return GetFileAttributesW(std::filesystem::u8path(path).c_str());
#else
    (void)path;
    // The all-ones value is the one archiveBitPending treats as invalid, so the archive bit never
    // counts as set here.
    return 0xFFFFFFFFu; // no such attribute here
#endif
}

bool markerPending(const char* path) {
#ifdef __linux__
    char small[256];
    // A small stack buffer first, since a marker is usually a short word such as "pending" or
    // "done".
    ssize_t n = ::getxattr(path, kMarker, small, sizeof small);
    if (n >= 0)
        return isPendingValue(std::string_view(small, std::size_t(n)));
    // ERANGE means the value is longer than 256 bytes; any other error, including a missing
    // attribute or file, counts as not pending.
    if (errno != ERANGE)
        return false; // no marker (or no such file): not copied
    std::string value(kXattrMax, '\0');
    n = ::getxattr(path, kMarker, value.data(), value.size());
    // A value longer than kXattrMax, or a second call that fails, also yields false.
    return n >= 0 && isPendingValue(std::string_view(value.data(), std::size_t(n)));
#else
    (void)path;
    return false;
#endif
}

void traceMarkFailure(const std::string& file, const QString& error) {
    // Shared trace line for both marking paths: the file's display path followed by the error
    // text.
    trace(QStringLiteral("❌ Fehler beim Zurücksetzen des Archiv-Flags für ") + displayPath(file) +
          QStringLiteral(": ") + error);
}

// `attrib -A <path>`, started directly so that no command interpreter sees the path.
MarkResult clearArchiveAttribute(const std::string& file) {
    MarkResult result;
#ifdef _WIN32
    // On Windows the UTF-8 bytes are converted and given native separators before they reach
    // attrib.
    const QString path =
        QDir::toNativeSeparators(QString::fromUtf8(file.data(), qsizetype(file.size())));
#else
    const QString path = displayPath(file);
#endif
    QProcess process;
    process.setProgram(QStringLiteral("attrib"));
    process.setArguments({QStringLiteral("-A"), path});
    process.start();
    // Waits without a time limit; a process that cannot be started is reported as ToolMissing, not
    // as a failed marking.
    if (!process.waitForStarted(-1)) {
        result.status = MarkResult::Status::ToolMissing;
        result.error = process.errorString();
        return result;
    }
    // Closing stdin gives the tool end of input in case it reads from it, instead of leaving it
    // waiting.
    process.closeWriteChannel();
    process.waitForFinished(-1);
    // A normal exit with code 0 keeps the default Marked status.
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return result;
    // The error text is taken from stderr, then stdout, then the exit code, or Qt's error string
    // after a crash, whichever is first non-empty.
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

// ---------------------------------------------------------------------------------------
// Helpers

#ifdef __linux__
void UniqueFd::reset(int fd) {
    // Closes the held descriptor, ignoring close errors, then takes `fd`; -1 means holding
    // nothing.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}
#endif

QString errorDescription(int error) {
    char buffer[256];
#if defined(_WIN32)
    // Three variants of the library call: strerror_s on Windows, the GNU strerror_r that returns a
    // text pointer which may not be `buffer`, and the XSI strerror_r that returns 0 on success;
    // "?" stands for a failed lookup.
    const char* text = ::strerror_s(buffer, sizeof buffer, error) == 0 ? buffer : "?";
#elif defined(__GLIBC__) && defined(_GNU_SOURCE)
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
#else
    const char* text = ::strerror_r(error, buffer, sizeof buffer) == 0 ? buffer : "?";
#endif
    return QString::fromLocal8Bit(text);
}

QString failureText(int error, std::string_view path) {
    return errorDescription(error) + QStringLiteral(": ") + displayPath(path);
}

QString displayPath(std::string_view bytes) {
#ifdef _WIN32
    return QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
#else
    // Outside Windows path bytes are decoded with the local 8-bit encoding, so a name that is not
    // valid in it still yields some text for display.
    return QString::fromLocal8Bit(bytes.data(), qsizetype(bytes.size()));
#endif
}

const std::string& systemName() {
    // Computed once under thread-safe static initialisation; a failed uname gives "unknown", which
    // selectForCopy treats like any non-Windows system.
    static const std::string name = [] {
#ifdef _WIN32
        return std::string("Windows");
#else
        struct utsname info;
        return ::uname(&info) == 0 ? std::string(info.sysname) : std::string("unknown");
#endif
    }();
    return name;
}

// ---------------------------------------------------------------------------------------
// Walk

std::string FileList::relativePath(std::size_t i) const {
    // Example: folder "" and name "a.txt" give "a.txt"; folder "docs/x" and "a.txt" give
    // "docs/x/a.txt".
    std::string path;
    joinInto(path, folder(i), name(i));
    return path;
}

void FileList::clear() {
    m_folders.clear();
    m_names.clear();
    m_entries.clear();
}

std::uint32_t FileList::addFolder(std::string relative) {
    m_folders.push_back(std::move(relative));
    // Returns the index that add() stores with each entry of this folder.
    return std::uint32_t(m_folders.size() - 1);
}

void FileList::add(std::uint32_t folder, std::string_view name, EntryKind kind) {
    // Records where the name starts, then appends it with a NUL so name(i) is a C string; names
    // "a" then "bc" make the buffer "a\0bc\0" with offsets 0 and 2.
    m_entries.push_back({std::uint64_t(m_names.size()), folder, kind});
    m_names.append(name);
    m_names.push_back('\0');
}

#ifdef __linux__
void walk(const std::filesystem::path& source, const std::vector<std::filesystem::path>& excluded,
          FileList& out, const FoundCallback& found) {
    out.clear();
    // Trailing slashes are stripped so joinInto adds exactly one; an empty source returns an empty
    // list.
    const std::string root = withoutTrailingSlashes(source.native());
    if (root.empty())
        return;

    struct FolderId {
        dev_t dev;
        ino_t ino;
    };
    // Excluded folders are kept as device and inode, so any spelling of the path, or a link
    // reaching the same folder, matches; paths that do not exist or are not folders are ignored.
    std::vector<FolderId> leaveOut;
    for (const auto& folder : excluded) {
        struct stat st;
        if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            leaveOut.push_back({st.st_dev, st.st_ino});
    }

    // Folders still to list, the next one last. A folder's subfolders are pushed in
    // reverse so that they are listed in their own order, each with all below it first.
    std::vector<std::string> pending{std::string()};
    std::vector<std::string> subfolders;
    std::string path;
    while (!pending.empty()) {
        // The entry is moved out before pop_back, since the element is destroyed by it.
        const std::string relative = std::move(pending.back());
        pending.pop_back();
        joinInto(path, root, relative);

        // Below the top, a folder that turned into a link meanwhile is not followed.
        const int flags =
            O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | (relative.empty() ? 0 : O_NOFOLLOW);
        // A folder that cannot be opened, the root included, is dropped silently; so a missing
        // source yields an empty list.
        const int fd = ::open(path.c_str(), flags);
        if (fd < 0)
            continue; // cannot be listed: skipped
        // The root itself is never compared against the excluded folders.
        if (!relative.empty() && !leaveOut.empty()) {
            struct stat st;
            // fstat on the opened descriptor checks the folder actually being listed, not whatever
            // the path names now.
            if (::fstat(fd, &st) == 0 &&
                std::any_of(leaveOut.begin(), leaveOut.end(), [&](const FolderId& id) {
                    return id.dev == st.st_dev && id.ino == st.st_ino;
                })) {
                ::close(fd);
                trace(QStringLiteral("Ordner ausgelassen: ") + displayPath(path));
                continue;
            }
        }
        // On success the DIR takes the descriptor and closedir closes it; on failure the
        // descriptor is still ours to close.
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            continue;
        }

        // A folder is added only when its first non-folder entry appears, so folders holding only
        // subfolders or nothing add no folder string.
        std::uint32_t folder = kNoFolder;
        subfolders.clear();
        while (const dirent* entry = ::readdir(dir)) {
            const char* name = entry->d_name;
            if (isDotOrDotDot(name))
                continue;
            unsigned char type = entry->d_type;
            struct stat st;
            if (type == DT_UNKNOWN) {
                // Gone meanwhile: collected as a file, so that its copy reports it.
                type = ::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0
                           ? static_cast<unsigned char>(IFTODT(st.st_mode))
                           : static_cast<unsigned char>(DT_REG);
            }
            EntryKind kind = EntryKind::File;
            switch (type) {
            // Subfolders are not entries; they are listed later, after this folder is done.
            case DT_DIR: {
                std::string child;
                joinInto(child, relative, name);
                subfolders.push_back(std::move(child));
                continue;
            }
            case DT_REG:
                kind = EntryKind::File;
                break;
            case DT_LNK:
                // Without AT_SYMLINK_NOFOLLOW this stat follows the link to classify its target.
                if (::fstatat(::dirfd(dir), name, &st, 0) == 0) {
                    if (S_ISDIR(st.st_mode))
                        continue; // a link to a folder: neither followed nor copied
                    kind = S_ISREG(st.st_mode) ? EntryKind::Link : EntryKind::Special;
                } else {
                    kind = EntryKind::Link; // target missing: its copy fails
                }
                break;
            // FIFOs, sockets and devices become Special entries.
            default:
                kind = EntryKind::Special;
                break;
            }
            if (folder == kNoFolder)
                folder = out.addFolder(relative);
            out.add(folder, name, kind);
            // Receives the running total, e.g. 1, 2, 3 as entries are added.
            if (found)
                found(out.size());
        }
        ::closedir(dir);
        // Example: subfolders a then b are pushed as b, a; a is popped next, its own subfolders
        // are pushed above b, so all of a is walked before b.
        for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it)
            pending.push_back(std::move(*it));
    }
}
#endif // __linux__

// ---------------------------------------------------------------------------------------
// Selection

bool isPendingValue(std::string_view value) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    // Example: " pending\n" trims to "pending" and returns true; "Pending" or an empty value
    // return false, as the comparison is exact.
    while (!value.empty() && blank(value.front()))
        value.remove_prefix(1);
    while (!value.empty() && blank(value.back()))
        value.remove_suffix(1);
    return value == "pending";
}

bool archiveBitPending(std::uint32_t attributes) {
    constexpr std::uint32_t invalid = 0xFFFFFFFFu; // INVALID_FILE_ATTRIBUTES
    constexpr std::uint32_t archive = 0x20u;       // FILE_ATTRIBUTE_ARCHIVE
    // Example: 0x21 returns true, 0x01 returns false, and the invalid value returns false even
    // though its 0x20 bit is set.
    return attributes != invalid && (attributes & archive) != 0;
}

bool selectForCopy(BackupMode mode, std::string_view system, const char* path) {
    if (mode == BackupMode::Voll)
        return true;
    // Only the exact name "Windows" uses the archive bit; every other system name reads the
    // marker, which outside Linux builds is never pending.
    if (system == "Windows")
        return archiveBitPending(readFileAttributes(path));
    return markerPending(path);
}

// ---------------------------------------------------------------------------------------
// Copy one file

#ifdef __linux__
static std::function<void()>& afterContentHook() {
    // One hook for the whole process; each copier copies it when built, so changing it later
    // leaves existing copiers untouched.
    static std::function<void()> hook;
    return hook;
}

// Allocates the 1 MiB copy buffer and two attribute buffers once per copier, so they are reused
// for every file it copies.
FileCopier::FileCopier()
    : m_buffer(new char[kBufferSize]), m_names(new char[kXattrMax]), m_value(new char[kXattrMax]),
      m_afterContent(afterContentHook()) {}

void FileCopier::setAfterContentHook(std::function<void()> hook) {
    afterContentHook() = std::move(hook);
}

FileCopier::~FileCopier() = default;

bool FileCopier::copyRange(int in, int out, std::int64_t offset, std::int64_t length, int& error,
                           bool& atDestination) {
    // Both offsets are passed by pointer to copy_file_range and advanced by it, so the fallback
    // loop resumes exactly where the kernel copy stopped.
    off_t inOffset = off_t(offset);
    off_t outOffset = off_t(offset);
    std::int64_t remaining = length;
#ifdef __linux__
    if (m_kernelCopy && kernelCopySupported.load(std::memory_order_relaxed)) {
        while (remaining > 0) {
            // At most 1 GiB per call; a 3 GiB range takes three calls when each moves a full
            // chunk.
            const std::size_t chunk = std::size_t(std::min<std::int64_t>(remaining, 1 << 30));
            const ssize_t n = ::copy_file_range(in, &inOffset, out, &outOffset, chunk, 0);
            if (n > 0) {
                remaining -= n;
                continue;
            }
            if (n == 0)
                return true; // the file ended early: it shrank, which the caller notices
            if (errno == EINTR)
                continue;
            if (kernelCopyUnavailable(errno)) {
                // Only ENOSYS disables the kernel copy for the whole process; EXDEV and the others
                // fall back for this range alone.
                if (errno == ENOSYS)
                    kernelCopySupported.store(false, std::memory_order_relaxed);
                break; // the loop below goes on from here
            }
            error = errno;
            atDestination = writeSideError(errno);
            return false;
        }
    }
#endif
    char* const buffer = m_buffer.get();
    while (remaining > 0) {
        const std::size_t chunk =
            std::size_t(std::min<std::int64_t>(remaining, std::int64_t(kBufferSize)));
        // pread and pwrite use explicit offsets, so the descriptors' own positions are neither
        // used nor moved.
        const ssize_t n = ::pread(in, buffer, chunk, inOffset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            atDestination = false;
            return false;
        }
        if (n == 0)
            return true;
        inOffset += n;
        remaining -= n;
        // Writes may be partial; the inner loop repeats until all n bytes are written, retrying
        // after EINTR.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::pwrite(out, buffer + done, std::size_t(n - done), outOffset);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                error = errno;
                atDestination = true;
                return false;
            }
            done += w;
            outOffset += w;
        }
    }
    return true;
}

// Reads from the current positions until read returns 0, for files whose reported size cannot be
// trusted; used on freshly opened descriptors, so both start at offset 0.
bool FileCopier::copyToEnd(int in, int out, int& error, bool& atDestination) {
    char* const buffer = m_buffer.get();
    for (;;) {
        const ssize_t n = ::read(in, buffer, kBufferSize);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            atDestination = false;
            return false;
        }
        if (n == 0)
            return true;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer + done, std::size_t(n - done));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                error = errno;
                atDestination = true;
                return false;
            }
            done += w;
        }
    }
}

bool FileCopier::copyContent(int in, int out, std::int64_t size, std::int64_t blocks, int& error,
                             bool& atDestination) {
    // Files of the system's own pseudo file systems report size 0 and still have content.
    if (size == 0)
        return copyToEnd(in, out, error, atDestination);
    // Example: size 10000 with 24 blocks is 12288 allocated bytes, at least the size, so the whole
    // range is copied in one go.
    if (blocks * 512 >= size)
        return copyRange(in, out, 0, size, error, atDestination);

    // Fewer blocks than bytes: copy only the data, so that a sparse file (a disk image,
    // say) does not grow to its full size in the backup.
    std::int64_t position = 0;
    while (position < size) {
        // SEEK_DATA finds the next data at or after `position`; ENXIO means only a hole remains,
        // and any other error copies the rest as a whole.
        const off_t data = ::lseek(in, off_t(position), SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO)
                break; // only a hole remains
            if (!copyRange(in, out, position, size - position, error, atDestination))
                return false;
            break;
        }
        if (data >= size)
            break;
        // The hole ends the data run; an error or a hole past `size` clamps the run to the file's
        // size. Example: data at 0 and a hole at 4096 copy [0, 4096) and continue the search from
        // 4096.
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0 || hole > size)
            hole = off_t(size);
        if (!copyRange(in, out, data, hole - data, error, atDestination))
            return false;
        position = hole;
    }
    // Skipped holes are never written, so this sets the full length, which keeps a trailing hole
    // in place.
    if (::ftruncate(out, off_t(size)) != 0) {
        error = errno;
        atDestination = true;
        return false;
    }
    return true;
}

bool FileCopier::copyXattrs(int in, int out, int& error, bool& atDestination) {
#ifdef __linux__
    const ssize_t length = ::flistxattr(in, m_names.get(), kXattrMax);
    if (length < 0) {
        if (errno == ENOTSUP)
            return true; // the source's file system keeps none
        error = errno;
        atDestination = false;
        return false;
    }
    const char* const end = m_names.get() + length;
    // The list holds NUL-separated names, e.g. "user.a\0user.b\0" with length 14; every listed
    // attribute, the backup marker included, is copied with its current value.
    for (const char* name = m_names.get(); name < end; name += std::strlen(name) + 1) {
        // A value longer than kXattrMax makes this call fail, which ends the copy as a source-side
        // failure.
        const ssize_t size = ::fgetxattr(in, name, m_value.get(), kXattrMax);
        if (size < 0) {
            if (errno == ENODATA)
                continue; // removed meanwhile
            error = errno;
            atDestination = false;
            return false;
        }
        if (::fsetxattr(out, name, m_value.get(), std::size_t(size), 0) != 0) {
            // Not supported or not permitted at the destination: left out.
            if (errno == ENOTSUP || errno == EOPNOTSUPP || errno == EPERM || errno == EACCES)
                continue;
            error = errno;
            atDestination = true;
            return false;
        }
    }
#else
    (void)in;
    (void)out;
    (void)error;
    (void)atDestination;
#endif
    return true;
}

CopyOutcome FileCopier::copy(int srcDir, const char* srcName, int dstDir, const char* dstName,
                             UniqueFd& source) {
    // O_NONBLOCK keeps the open from waiting if the name now refers to a FIFO; fstat then rejects
    // it as not regular.
    source.reset(::openat(srcDir, srcName, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!source)
        return failure(errno, false);
    struct stat before;
    if (::fstat(source.get(), &before) != 0) {
        const int error = errno;
        source.reset();
        return failure(error, false);
    }
    if (!S_ISREG(before.st_mode)) {
        source.reset();
        CopyOutcome outcome;
        outcome.status = CopyOutcome::Status::NotRegular;
        return outcome;
    }

    // The copy grows in a file without a name (or under a temporary one where the file
    // system cannot do that); an older file of the final name stays intact until the new
    // one is complete.
    TempFile temp(dstDir, m_unnamedTemp);
    // Failing to create the temporary file counts as a destination failure.
    if (const int error = temp.create())
        return failure(error, true);
    // Every failure after the temporary file exists removes it and closes the source; `source`
    // stays open only on success.
    const auto abandon = [&](int error, bool atDestination) {
        temp.discard();
        source.reset();
        return failure(error, atDestination);
    };

    int error = 0;
    bool atDestination = false;
    if (!copyContent(source.get(), temp.fd(), std::int64_t(before.st_size),
                     std::int64_t(before.st_blocks), error, atDestination))
        return abandon(error, atDestination);
    if (m_afterContent)
        m_afterContent();
    // Times are set after all content is written, since writing would change the modification time
    // again; both are copied with nanoseconds.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    if (::futimens(temp.fd(), times) != 0)
        return abandon(errno, true);
    if (!copyXattrs(source.get(), temp.fd(), error, atDestination))
        return abandon(error, atDestination);
    // 07777 keeps the setuid, setgid and sticky bits along with the permissions, replacing the
    // temporary 0600.
    if (::fchmod(temp.fd(), before.st_mode & 07777) != 0)
        return abandon(errno, true);

    struct stat after;
    if (::fstat(source.get(), &after) != 0)
        return abandon(errno, false);
    CopyOutcome outcome;
    // Example: a source appended to during the copy differs in size, so `changed` is true; the
    // file is still placed and reported as Copied.
    outcome.changed = after.st_size != before.st_size ||
                      after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
                      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec;

    // On failure place() has already removed any temporary name, so only the source remains to be
    // closed.
    if (const int placeError = temp.place(dstName)) {
        source.reset();
        return failure(placeError, true);
    }
    outcome.status = CopyOutcome::Status::Copied;
    return outcome;
}

int makeFolders(const std::string& dir) {
    const std::string path = withoutTrailingSlashes(dir);
    if (path.empty())
        return 0;
    // mkdir is tried first; 0777 is narrowed by the process umask.
    if (::mkdir(path.c_str(), 0777) == 0)
        return 0;
    int error = errno;
    // ENOENT means a parent is missing: e.g. "/a/b/c" with only "/a" creates "/a/b" by recursion,
    // then retries "c". The slash > 0 check stops the recursion before the root.
    if (error == ENOENT) {
        const std::size_t slash = path.find_last_of('/');
        if (slash != std::string::npos && slash > 0) {
            if (const int parentError = makeFolders(path.substr(0, slash)))
                return parentError;
            if (::mkdir(path.c_str(), 0777) == 0)
                return 0;
            error = errno;
        }
    }
    // EEXIST, also when another process created the folder meanwhile, is accepted only if the path
    // is a folder; a file there gives ENOTDIR.
    if (error != EEXIST)
        return error;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

CopyOutcome copyOneFile(const std::filesystem::path& source,
                        const std::filesystem::path& destination, FileCopier* copier) {
    std::unique_ptr<FileCopier> own;
    // Without a given copier a fresh one is made for this call, with its buffers and the current
    // hook.
    if (!copier) {
        own = std::make_unique<FileCopier>();
        copier = own.get();
    }
    const std::string dstFolder =
        destination.has_parent_path() ? destination.parent_path().native() : std::string(".");
    if (const int error = makeFolders(dstFolder))
        return failure(error, true);
    UniqueFd dstDir(::open(dstFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dstDir)
        return failure(errno, true);
    const std::string srcFolder =
        source.has_parent_path() ? source.parent_path().native() : std::string(".");
    UniqueFd srcDir(::open(srcFolder.c_str(), kDirLookup));
    if (!srcDir)
        return failure(errno, false);
    UniqueFd opened;
    // `opened` holds the source on success but is closed on return, as this path does no marking.
    return copier->copy(srcDir.get(), source.filename().c_str(), dstDir.get(),
                        destination.filename().c_str(), opened);
}
#endif // __linux__

// ---------------------------------------------------------------------------------------
// Marking

MarkResult markBackedUp(std::string_view system, const std::string& file, int fd) {
    MarkResult result;
    if (system == "Linux") {
#ifdef __linux__
        // The descriptor, when given, marks exactly the file that was copied; the path form
        // follows links. The value is the four bytes "done" with no NUL.
        const int rc = fd >= 0 ? ::fsetxattr(fd, kMarker, "done", 4, 0)
                               : ::setxattr(file.c_str(), kMarker, "done", 4, 0);
        const int error = rc == 0 ? 0 : errno;
#else
        (void)fd;
        // A build without Linux support reports "Linux" marking as a traced failure with ENOTSUP.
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
    // Any system name other than "Linux" and "Windows" does nothing and returns Unsupported after
    // a trace line.
    result.status = MarkResult::Status::Unsupported;
    trace(QStringLiteral("⚠️ Nicht unterstütztes System: ") +
          QString::fromUtf8(system.data(), qsizetype(system.size())));
    return result;
}

} // namespace copy_engine
