// Copying one file on Linux: descriptors, the kernel's copy, unnamed temporary files and
// extended attributes.

#include "file_copier.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef __linux__
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

namespace copy_engine {

#ifdef __linux__
namespace {

constexpr std::size_t kBufferSize = std::size_t(1) << 20; // read/write loop
constexpr std::size_t kXattrMax = 65536;                  // largest attribute list and value

#ifdef O_PATH
constexpr int kDirLookup = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kDirLookup = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Errors of a kernel copy that say "not here", not "failed": the read/write loop takes over.
bool kernelCopyUnavailable(int error) {
    return error == ENOSYS || error == EXDEV || error == EINVAL || error == EOPNOTSUPP ||
           error == ENOTSUP || error == EBADF;
}

// For a kernel copy the failing side is not reported; these can only come from writing.
bool writeSideError(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EROFS;
}

std::atomic<bool> kernelCopySupported{true};
std::atomic<unsigned long> tempCounter{0};
// Whether /proc lets an unnamed file be given a name (checked once).
std::atomic<int> procFdUsable{-1};
// Whether this kernel lets a process name its own unnamed file by its descriptor (Linux
// 6.10 and later; before, only with CAP_DAC_READ_SEARCH). Taken away at the first refusal.
std::atomic<bool> emptyPathLinkUsable{true};

bool canNameUnnamedFiles() {
    int usable = procFdUsable.load(std::memory_order_relaxed);
    if (usable < 0) {
        usable = ::access("/proc/self/fd", X_OK) == 0 ? 1 : 0;
        procFdUsable.store(usable, std::memory_order_relaxed);
    }
    return usable == 1;
}

// The file a copy is written into before it takes its final name.
// A name of this process's own for a file or link that is not complete yet.
void makeTempName(char* out, std::size_t size) {
    static const long pid = long(::getpid());
    std::snprintf(out, size, ".movra9-%ld-%lu.tmp", pid,
                  tempCounter.fetch_add(1, std::memory_order_relaxed));
}

// Gives the unnamed file `fd` the name `name` in `dir`; 0 or -1 with errno set. By its
// descriptor where the kernel allows it: the way through /proc walks a path through the
// proc file system per file, which cost 20 to 35 % of placing a small file here.
int linkUnnamed(int fd, bool throughProc, int dir, const char* name) {
    if (!throughProc && emptyPathLinkUsable.load(std::memory_order_relaxed)) {
        if (::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0)
            return 0;
        if (errno != ENOENT)
            return -1;
        // Refused (older kernels say "not found"), or the folder is gone: /proc tells.
    }
    char procPath[48];
    std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, procPath, dir, name, AT_SYMLINK_FOLLOW) != 0)
        return -1;
    if (!throughProc)
        emptyPathLinkUsable.store(false, std::memory_order_relaxed);
    return 0;
}

class TempFile {
public:
    TempFile(int dir, bool unnamed, bool throughProc)
        : m_dir(dir), m_tryUnnamed(unnamed), m_throughProc(throughProc) {}
    ~TempFile() { discard(); }
    int fd() const { return m_fd.get(); }

    int create() {
#ifdef O_TMPFILE
        if (m_tryUnnamed && canNameUnnamedFiles()) {
            m_fd.reset(::openat(m_dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
            if (m_fd)
                return 0;
            // Not every file system can make unnamed files: a named one then.
            if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
                return errno;
        }
#endif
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
        if (!m_named) {
            if (linkUnnamed(m_fd.get(), m_throughProc, m_dir, name) == 0) {
                // Some file systems report write errors only when the file is closed; the
                // name was free before, so taking it away again restores the old state.
                if (::close(m_fd.release()) != 0) {
                    const int error = errno;
                    ::unlinkat(m_dir, name, 0);
                    return error;
                }
                return 0;
            }
            if (errno != EEXIST)
                return fail(errno);
            // An older file of that name: link under a temporary name, then rename over it.
            for (int attempt = 0;; ++attempt) {
                makeName();
                if (linkUnnamed(m_fd.get(), m_throughProc, m_dir, m_name) == 0)
                    break;
                if (errno != EEXIST || attempt >= 100)
                    return fail(errno);
            }
            m_named = true;
        }
        if (::close(m_fd.release()) != 0)
            return fail(errno);
        if (::renameat(m_dir, m_name, m_dir, name) != 0)
            return fail(errno);
        m_named = false;
        return 0;
    }

    void discard() {
        m_fd.reset();
        if (m_named)
            ::unlinkat(m_dir, m_name, 0);
        m_named = false;
    }

private:
    void makeName() {
        makeTempName(m_name, sizeof m_name);
    }
    int fail(int error) {
        discard();
        return error;
    }

    int m_dir;
    bool m_tryUnnamed;
    bool m_throughProc;
    bool m_named = false;
    UniqueFd m_fd;
    char m_name[64] = {};
};

EntryOutcome failure(int error, bool atDestination) {
    return EntryOutcome::failed(std::error_code(error, std::generic_category()), atDestination);
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Writes all `size` bytes, at `offset` where it is not negative, else at the file's
// position; false with `error` set.
bool writeAll(int out, const char* data, std::size_t size, off_t offset, int& error) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t w = offset < 0
                              ? ::write(out, data + done, size - done)
                              : ::pwrite(out, data + done, size - done, offset + off_t(done));
        if (w < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            return false;
        }
        done += std::size_t(w);
    }
    return true;
}

} // namespace

static std::function<void()>& afterContentHook() {
    static std::function<void()> hook;
    return hook;
}

FileCopier::FileCopier()
    : m_buffer(new char[kBufferSize]), m_names(1024), m_value(1024),
      m_afterContent(afterContentHook()) {}

void FileCopier::setAfterContentHook(std::function<void()> hook) {
    afterContentHook() = std::move(hook);
}

FileCopier::~FileCopier() = default;

bool FileCopier::copyRange(int in, int out, std::int64_t offset, std::int64_t length, int& error,
                           bool& atDestination) {
    off_t inOffset = off_t(offset);
    off_t outOffset = off_t(offset);
    std::int64_t remaining = length;
#ifdef __linux__
    if (m_kernelCopy && kernelCopySupported.load(std::memory_order_relaxed)) {
        while (remaining > 0) {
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
                if (errno == ENOSYS)
                    kernelCopySupported.store(false, std::memory_order_relaxed);
                break; // the loop below goes on from here
            }
            if (writeSideError(errno)) {
                error = errno;
                atDestination = true;
                return false;
            }
            // The kernel does not say which side failed (a read error of the source, a
            // broken connection to the target): the loop below retries and tells.
            break;
        }
    }
#endif
    char* const buffer = m_buffer.get();
    while (remaining > 0) {
        const std::size_t chunk =
            std::size_t(std::min<std::int64_t>(remaining, std::int64_t(kBufferSize)));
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
        if (!writeAll(out, buffer, std::size_t(n), outOffset, error)) {
            atDestination = true;
            return false;
        }
        outOffset += n;
    }
    return true;
}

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
        if (!writeAll(out, buffer, std::size_t(n), -1, error)) {
            atDestination = true;
            return false;
        }
    }
}

bool FileCopier::copyContent(int in, int out, std::int64_t size, std::int64_t blocks, int& error,
                             bool& atDestination) {
    // Files of the system's own pseudo file systems report size 0 and still have content.
    if (size == 0)
        return copyToEnd(in, out, error, atDestination);
    if (blocks * 512 >= size)
        return copyRange(in, out, 0, size, error, atDestination);

    // Fewer blocks than bytes: copy only the data, so that a sparse file (a disk image,
    // say) does not grow to its full size in the backup.
    std::int64_t position = 0;
    while (position < size) {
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
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0 || hole > size)
            hole = off_t(size);
        if (!copyRange(in, out, data, hole - data, error, atDestination))
            return false;
        position = hole;
    }
    if (::ftruncate(out, off_t(size)) != 0) {
        error = errno;
        atDestination = true;
        return false;
    }
    return true;
}

bool FileCopier::copyXattrs(int in, int out, int& error, bool& atDestination) {
    // Start small and grow on ERANGE: most files carry a few short attributes, and the
    // kernel allocates and clears whatever size it is asked for.
    ssize_t length;
    while ((length = ::flistxattr(in, m_names.data(), m_names.size())) < 0 && errno == ERANGE &&
           m_names.size() < kXattrMax)
        m_names.resize(m_names.size() * 4);
    if (length < 0) {
        if (errno == ENOTSUP)
            return true; // the source's file system keeps none
        error = errno;
        atDestination = false;
        return false;
    }
    const std::string names(m_names.data(), std::size_t(length));
    for (const char* name = names.data(); name < names.data() + names.size();
         name += std::strlen(name) + 1) {
        ssize_t size;
        while ((size = ::fgetxattr(in, name, m_value.data(), m_value.size())) < 0 &&
               errno == ERANGE && m_value.size() < kXattrMax)
            m_value.resize(m_value.size() * 4);
        if (size < 0) {
            if (errno == ENODATA)
                continue; // removed meanwhile
            error = errno;
            atDestination = false;
            return false;
        }
        if (size == 4 && std::memcmp(m_value.data(), "done", 4) == 0 &&
            std::strcmp(name, kMarkerName) == 0)
            m_sourceReadDone = true;
        if (::fsetxattr(out, name, m_value.data(), std::size_t(size), 0) != 0) {
            // Not supported or not permitted at the destination: left out.
            if (errno == ENOTSUP || errno == EOPNOTSUPP || errno == EPERM || errno == EACCES)
                continue;
            error = errno;
            atDestination = true;
            return false;
        }
    }
    return true;
}

EntryOutcome FileCopier::copy(int srcDir, const char* srcName, int dstDir, const char* dstName,
                              UniqueFd& source) {
    m_sourceReadDone = false;
    source.reset(::openat(srcDir, srcName, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!source) {
        const int error = errno;
        struct stat own;
        if (error == ENOENT || error == ELOOP || error == ENOTDIR) {
            if (::fstatat(srcDir, srcName, &own, AT_SYMLINK_NOFOLLOW) != 0)
                return EntryOutcome::of(EntryOutcome::Status::Gone);
            if (S_ISLNK(own.st_mode))
                return copyLink(srcDir, srcName, dstDir, dstName, own);
        }
        return failure(error, false);
    }
    struct stat before;
    if (::fstat(source.get(), &before) != 0) {
        const int error = errno;
        source.reset();
        return failure(error, false);
    }
    if (!S_ISREG(before.st_mode)) {
        source.reset();
        return EntryOutcome::of(EntryOutcome::Status::NotRegular);
    }

    // The copy grows in a file without a name (or under a temporary one where the file
    // system cannot do that); an older file of the final name stays intact until the new
    // one is complete.
    TempFile temp(dstDir, m_unnamedTemp, m_linkThroughProc);
    if (const int error = temp.create())
        return failure(error, true);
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
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    if (::futimens(temp.fd(), times) != 0)
        return abandon(errno, true);
    if (!copyXattrs(source.get(), temp.fd(), error, atDestination))
        return abandon(error, atDestination);
    // A target that keeps no permission bits (FAT, exFAT, some shares) gets the file
    // without them, as it gets it without attributes it cannot keep.
    if (::fchmod(temp.fd(), before.st_mode & 07777) != 0 &&
        !permissionsUnsupported(std::error_code(errno, std::generic_category())))
        return abandon(errno, true);
    if (const int placeError = temp.place(dstName)) {
        source.reset();
        return failure(placeError, true);
    }

    // Taken again just before the source is marked: a change meanwhile (content, a
    // "pending" set by another program) must never be covered by "done".
    EntryOutcome outcome = EntryOutcome::of(EntryOutcome::Status::Copied);
    struct stat& after = m_sourceAfter;
    outcome.changed = ::fstat(source.get(), &after) != 0 || after.st_size != before.st_size ||
                      !sameTime(after.st_mtim, before.st_mtim) ||
                      !sameTime(after.st_ctim, before.st_ctim);
    if (outcome.changed)
        m_sourceReadDone = false;
    return outcome;
}

EntryOutcome FileCopier::copyLink(int srcDir, const char* srcName, int dstDir, const char* dstName,
                                  const struct stat& own) {
    // A link whose target is missing (a program's lock link, say) is kept as what it is:
    // a link with the same target text, and its own times where the system allows.
    std::string target(std::size_t(own.st_size > 0 ? own.st_size : 255) + 1, '\0');
    ssize_t length;
    while ((length = ::readlinkat(srcDir, srcName, target.data(), target.size())) >= 0 &&
           std::size_t(length) == target.size())
        target.resize(target.size() * 2);
    if (length < 0)
        return errno == ENOENT ? EntryOutcome::of(EntryOutcome::Status::Gone)
                               : failure(errno, false);
    target.resize(std::size_t(length));

    char temp[64];
    for (int attempt = 0;; ++attempt) {
        makeTempName(temp, sizeof temp);
        if (::symlinkat(target.c_str(), dstDir, temp) == 0)
            break;
        if (errno != EEXIST || attempt >= 100)
            return failure(errno, true);
    }
    const struct timespec times[2] = {own.st_atim, own.st_mtim};
    ::utimensat(dstDir, temp, times, AT_SYMLINK_NOFOLLOW); // not every system keeps them
    if (::renameat(dstDir, temp, dstDir, dstName) != 0) {
        const int error = errno;
        ::unlinkat(dstDir, temp, 0);
        return failure(error, true);
    }
    return EntryOutcome::of(EntryOutcome::Status::LinkCopied);
}

int makeFolders(const std::string& dir) {
    const std::string path = withoutTrailingSlashes(dir);
    if (path.empty())
        return 0;
    if (::mkdir(path.c_str(), 0777) == 0)
        return 0;
    int error = errno;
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
    if (error != EEXIST)
        return error;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

EntryOutcome copyOneFile(const std::filesystem::path& source,
                         const std::filesystem::path& destination, FileCopier* copier) {
    std::unique_ptr<FileCopier> own;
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
    return copier->copy(srcDir.get(), source.filename().c_str(), dstDir.get(),
                        destination.filename().c_str(), opened);
}
#endif // __linux__

} // namespace copy_engine
