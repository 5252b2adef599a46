// The Linux walk: POSIX calls on raw bytes relative to open folders, so that names which
// are not UTF-8 are found and copied under exactly their own bytes, and no path length
// limits what is found.

#include "walk.h"

#include "error_text.h"
#include "run_folder.h"
#include "trace.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>

#ifdef __linux__
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace copy_engine {

#ifdef __linux__
namespace {

constexpr std::size_t kListBuffer = 32 * 1024;

bool isDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// A folder's identity on its file system.
struct FolderId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FolderId& other) const {
        return device == other.device && inode == other.inode;
    }
};

std::error_code systemError(int error) {
    return std::error_code(error, std::generic_category());
}

FolderId idOf(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return {};
    return {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
}

// One folder on the way from the root down to the folder being walked.
struct Frame {
    int fd;     // the root's belongs to the caller; the others to the walk
    std::uint32_t folder;
    std::uint32_t firstChild = 0; // subfolders are added to the tree in a row while listed
    std::uint32_t childCount = 0;
    std::uint32_t next = 0;
    bool listed = false;
    bool holdsRuns = false; // the source is the target: its run folders are left out
};

class Walker {
public:
    Walker(const std::string& rootPath, const WalkRules& rules, FileList& out,
           WalkCallbacks& callbacks)
        : m_rootPath(rootPath), m_rules(rules), m_out(out), m_tree(out.folders()),
          m_callbacks(callbacks), m_buffer(new char[kListBuffer]) {
        for (const std::string& folder : rules.excluded) {
            struct stat st;
            if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                m_excluded.push_back({std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)});
        }
    }
    ~Walker() {
        // Also after an exception (out of memory on a huge tree): no folder stays open.
        for (std::size_t i = 1; i < m_frames.size(); ++i)
            ::close(m_frames[i].fd);
    }
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;

    std::size_t run(int rootFd) {
        m_frames.push_back({rootFd, FolderTree::kRoot});
        m_frames.back().holdsRuns = !m_excluded.empty() && isExcluded(idOf(rootFd));
        while (!m_frames.empty()) {
            Frame& frame = m_frames.back();
            if (!frame.listed) {
                list(frame);
                frame.listed = true;
                continue;
            }
            if (frame.next == frame.childCount) {
                if (m_frames.size() > 1)
                    ::close(frame.fd);
                m_frames.pop_back();
                continue;
            }
            const std::uint32_t child = frame.firstChild + frame.next++;
            enter(frame, child);
        }
        return m_counted;
    }

private:
    std::string relative(std::uint32_t folder, std::string_view name = {}) const {
        std::string path = m_tree.path(folder);
        if (!name.empty()) {
            if (!path.empty())
                path += '/';
            path.append(name);
        }
        return path;
    }

    void problem(const std::string& relativePath, int error) {
        if (m_callbacks.problem)
            m_callbacks.problem(relativePath, systemError(error));
    }

    bool isExcluded(const FolderId& id) const {
        return std::find(m_excluded.begin(), m_excluded.end(), id) != m_excluded.end();
    }


    void leaveOut(std::uint32_t folder) {
        std::string path = m_rootPath;
        if (!path.empty() && path.back() != '/')
            path += '/';
        path += m_tree.path(folder);
        trace(QStringLiteral("Ordner ausgelassen: ") + displayPath(path));
    }

    void enter(const Frame& parent, std::uint32_t child) {
        const bool holdsRuns = parent.holdsRuns;
        const int parentFd = parent.fd;
        const std::string name(m_tree.name(child));
        if (holdsRuns && isRunFolderName(name)) {
            leaveOut(child);
            return;
        }
        // Below the top, a folder that turned into a link meanwhile is not followed.
        const int fd = ::openat(parentFd, name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            const int error = errno;
            // Gone, or replaced by a link or a file since it was listed: nothing to walk.
            if (error != ENOENT && error != ELOOP && error != ENOTDIR)
                problem(relative(child), error);
            return;
        }
        // An excluded folder below the source is left out whole; only the source itself,
        // when it is the target, is walked with its run folders left out.
        if (!m_excluded.empty() && isExcluded(idOf(fd))) {
            ::close(fd);
            leaveOut(child);
            return;
        }
        m_frames.push_back({fd, child});
    }

    void list(Frame& frame) {
        frame.firstChild = std::uint32_t(m_tree.size());
        for (;;) {
            const ssize_t n = ::getdents64(frame.fd, m_buffer.get(), kListBuffer);
            if (n == 0)
                break;
            if (n < 0) {
                // Keep what was listed; the rest of this folder cannot be backed up.
                problem(relative(frame.folder), errno);
                break;
            }
            for (ssize_t offset = 0; offset < n;) {
                const auto* entry = reinterpret_cast<const dirent64*>(m_buffer.get() + offset);
                offset += entry->d_reclen;
                if (!isDotOrDotDot(entry->d_name))
                    take(frame, entry->d_name, entry->d_type);
            }
        }
        frame.childCount = std::uint32_t(m_tree.size()) - frame.firstChild;
    }

    void take(Frame& frame, const char* name, unsigned char type) {
        struct stat st;
        if (type == DT_UNKNOWN) {
            if (::fstatat(frame.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                return; // gone meanwhile
            type = static_cast<unsigned char>(IFTODT(st.st_mode));
        }
        EntryKind kind = EntryKind::File;
        switch (type) {
        case DT_DIR:
            m_tree.add(frame.folder, name);
            return;
        case DT_REG:
            break;
        case DT_LNK:
            if (::fstatat(frame.fd, name, &st, 0) == 0) {
                if (S_ISDIR(st.st_mode))
                    return; // a link to a folder: neither followed nor copied
                kind = S_ISREG(st.st_mode) ? EntryKind::Link : EntryKind::Special;
            } else {
                kind = EntryKind::Link; // target missing: the link itself is copied
            }
            break;
        default:
            kind = EntryKind::Special;
            break;
        }
        ++m_counted;
        if (!m_rules.pendingOnly || pending(frame, name))
            m_out.add(frame.folder, name, kind);
        if (m_callbacks.found)
            m_callbacks.found(m_counted);
    }

    bool pending(const Frame& frame, const char* name) {
        const MarkerRead read = readMarkerAt(frame.fd, name);
        if (read.state == MarkerState::Unreadable)
            problem(relative(frame.folder, name), read.error);
        return read.state == MarkerState::Pending;
    }

    const std::string& m_rootPath;
    const WalkRules& m_rules;
    FileList& m_out;
    FolderTree& m_tree;
    WalkCallbacks& m_callbacks;
    std::unique_ptr<char[]> m_buffer;
    std::vector<FolderId> m_excluded;
    std::vector<Frame> m_frames;
    std::size_t m_counted = 0;
};

} // namespace

void raiseOpenFileLimit() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct rlimit limit;
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    });
}

std::size_t walk(int rootFd, const std::string& rootPath, const WalkRules& rules, FileList& out,
                 WalkCallbacks& callbacks) {
    out.clear();
    raiseOpenFileLimit();
    Walker walker(rootPath, rules, out, callbacks);
    return walker.run(rootFd);
}
#endif // __linux__

} // namespace copy_engine
