/*
 * Counts the entries under a root that are not folders, and how many of them carry a "user.backup"
 * attribute reading "pending". It does this with as few system calls as it can. Floor::walk lists
 * each open folder with getdents64 into a buffer kept for its depth, opens each subfolder relative
 * to its parent and recurses into it, and reads every other entry's attribute relative to the
 * folder it sits in. Attribute reads first try getxattrat; if that returns ENOSYS, the rest of the
 * walk uses getxattr through /proc/self/fd. A failed open or listing clears ok, but the walk
 * carries on.
 */
#include "floor_walk.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#if !defined(SYS_getxattrat) && !defined(__alpha__)
#define SYS_getxattrat 464
#endif

namespace bench {

namespace {

// Size of one listing buffer. There is one buffer per depth, reused by sibling folders at that
// depth, because a parent's buffer still holds unread entries while a child is being walked.
constexpr std::size_t kListBuffer = 32 * 1024;

// Argument block for getxattrat: the value buffer's address as a 64-bit integer, its size and the
// flags.
struct XattrArgs {
    std::uint64_t value;
    std::uint32_t size;
    std::uint32_t flags;
};

// A negative n (no attribute, or an error) is treated as an empty value. Spaces, tabs and newlines
// are trimmed from both ends, so "pending\n" counts and "pendingx" does not.
bool isPending(const char* value, ssize_t n) {
    std::string_view v(value, n > 0 ? std::size_t(n) : 0);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\n'))
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\n'))
        v.remove_suffix(1);
    return v == "pending";
}

class Floor {
public:
    explicit Floor(FloorResult& result) : m_result(result) {
#ifdef SYS_getxattrat
        m_at = true;
#endif
    }

    // Walks the open folder `fd` at `depth` (the folder stays the caller's).
    void walk(int fd, std::size_t depth) {
        // Depth grows by one level at a time, so when a new level is reached size() equals depth
        // and the new buffer lands at index depth.
        if (m_buffers.size() <= depth)
            m_buffers.emplace_back(new char[kListBuffer]);
        char* const buffer = m_buffers[depth].get();
        for (;;) {
            // Returns the number of bytes filled, 0 at the end of the folder, or a negative value
            // on error. The outer loop keeps refilling until one of the last two happens.
            const ssize_t n = ::getdents64(fd, buffer, kListBuffer);
            if (n <= 0) {
                if (n < 0)
                    m_result.ok = false;
                return;
            }
            for (ssize_t offset = 0; offset < n;) {
                const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
                // The offset advances before any skip, so each continue moves on to the next
                // record.
                offset += entry->d_reclen;
                const char* name = entry->d_name;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                    continue;
                // Only entries the listing itself types as folders are descended; every other
                // type, links included, is counted as a file.
                if (entry->d_type == DT_DIR) {
                    const int child =
                        ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                    if (child < 0) {
                        m_result.ok = false;
                        continue;
                    }
                    walk(child, depth + 1);
                    ::close(child);
                    continue;
                }
                ++m_result.files;
                // readMarker leaves the value in m_value and returns its length, which isPending
                // uses to bound the comparison.
                if (isPending(m_value, readMarker(fd, name)))
                    ++m_result.pending;
            }
        }
    }

    const char* method() const {
        return m_at ? "getxattrat" : "/proc";
    }

private:
    // Returns the attribute's length or -1. Any getxattrat result other than ENOSYS is returned as
    // it is; ENOSYS clears m_at, so every later call goes straight to the /proc path.
    ssize_t readMarker(int fd, const char* name) {
#ifdef SYS_getxattrat
        if (m_at) {
            XattrArgs args{std::uint64_t(reinterpret_cast<std::uintptr_t>(m_value)),
                           std::uint32_t(sizeof m_value), 0};
            const ssize_t n =
                ssize_t(::syscall(SYS_getxattrat, fd, name, 0, "user.backup", &args, sizeof args));
            if (n >= 0 || errno != ENOSYS)
                return n;
            m_at = false;
        }
#endif
        // /proc/self/fd/<fd>/<name> reaches the entry through the already open folder without
        // building its full path.
        char path[320];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d/%s", fd, name);
        return ::getxattr(path, "user.backup", m_value, sizeof m_value);
    }

    FloorResult& m_result;
    std::vector<std::unique_ptr<char[]>> m_buffers;
    // A single value buffer serves every read. A value longer than 64 bytes makes getxattr fail
    // with ERANGE, and it then counts as not pending.
    char m_value[64];
    bool m_at = false;
};

} // namespace

// If the root cannot be opened, the result has ok false, zero counts and method left at its
// default.
FloorResult floorWalk(const std::string& root) {
    FloorResult result;
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        result.ok = false;
        return result;
    }
    Floor floor(result);
    floor.walk(fd, 0);
    ::close(fd);
    // The method is read only after the walk, because the fallback can switch during it.
    result.method = floor.method();
    return result;
}

} // namespace bench
