/*
 * Writes a file by filling a uniquely named temporary file beside it and renaming it over the
 * target, so readers see either the old file or the whole new one. Reads a file back in one piece
 * into a string sized by fstat.
 */
#include "binary_file.h"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace watch {

bool writeWholeFile(const std::string& path, const std::string& bytes) {
    // Shared by all calls and threads, so two writes from one process never pick the same
    // temporary name. The pid keeps processes apart.
    static std::atomic<unsigned> sequence{0};
    const std::size_t slash = path.rfind('/');
    // For "/d/state.bin" from pid 42 on the third call this gives "/d/.state.bin.42-3.tmp".
    // Without a slash, rfind gives npos, slash + 1 wraps to 0, and the name lands in the current
    // folder.
    const std::string temp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + "." +
                             std::to_string(::getpid()) + "-" + std::to_string(++sequence) + ".tmp";
    // O_EXCL fails rather than reuse a leftover file of that name.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    bool ok = true;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += std::size_t(n);
    }
    ok = ::close(fd) == 0 && ok;
    // On any failure the temporary file is removed, so the final name keeps its previous content.
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

bool readWholeFile(const std::string& path, std::string& bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    if (ok) {
        // The string is sized by fstat. If fewer bytes arrive, it is shortened to what was read,
        // and the result then depends only on open and fstat succeeding.
        bytes.resize(std::size_t(st.st_size));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += std::size_t(n);
        }
        bytes.resize(done);
    }
    ::close(fd);
    return ok;
}

} // namespace watch
