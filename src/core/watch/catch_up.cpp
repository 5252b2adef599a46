#include "catch_up.h"

#include "clock.h"
#include "done_journal.h"
#include "error_text.h"
#include "fspath.h"
#include "marker_io.h"
#include "root_state.h"
#include "trace.h"
#include "watch_paths.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace watch {

namespace {

constexpr std::uint64_t kProgressEvery = 512;
// The walk is one system call after another (a stat per file, five per folder): its
// cost is the kernel's, and more walkers than cores only queue for them.
constexpr unsigned kMaxWalkers = 4;
constexpr std::size_t kListingBuffer = 32 * 1024;

struct Identity {
    std::uint64_t dev;
    std::uint64_t ino;
};

std::int64_t ctimeOf(const struct stat& st) {
    return std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

struct PendingFolder {
    std::string path;
    FolderRecord record; // place filled by the parent; dev/ino when opened
    bool seen;           // the parent was seen at its place
    bool top;
};

std::vector<Identity> excludedIdentities(const std::vector<std::string>& excluded) {
    std::vector<Identity> out;
    for (const std::string& path : excluded) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            out.push_back({std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)});
    }
    return out;
}

// What the walkers share: the folders still to look at, and what decides about a file.
struct Walk {
    const RootState* old = nullptr; // null: a new source folder
    std::int64_t knownUntil = 0;
    std::int64_t markersKnown = 0;
    std::vector<DoneRecord> done;
    std::vector<Identity> excluded;
    const std::atomic<bool>* cancel = nullptr;

    std::mutex mutex;
    std::condition_variable wake;
    std::vector<PendingFolder> stack;
    unsigned busy = 0; // walkers holding a folder (and so maybe more to push)
    bool cancelled = false;
    std::atomic<std::uint64_t> files{0};
};

struct WalkerResult {
    std::uint64_t files = 0;
    std::uint64_t marked = 0;
    std::uint64_t failed = 0;
    std::vector<FolderRecord> folders;
};

class Walker {
public:
    explicit Walker(Walk& walk) : m_walk(walk), m_listing(kListingBuffer) {}

    // Takes folders until none is left (or the walk is cancelled); `between` runs after
    // each folder on this walker's thread.
    template <typename Between> void run(Between between) {
        for (;;) {
            PendingFolder folder;
            {
                std::unique_lock<std::mutex> lock(m_walk.mutex);
                m_walk.wake.wait(lock, [&] {
                    return m_walk.cancelled || !m_walk.stack.empty() || m_walk.busy == 0;
                });
                if (m_walk.cancelled || m_walk.stack.empty())
                    return;
                folder = std::move(m_walk.stack.back());
                m_walk.stack.pop_back();
                ++m_walk.busy;
            }
            m_subfolders.clear();
            look(folder);
            const bool cancel = m_walk.cancel && m_walk.cancel->load(std::memory_order_relaxed);
            {
                std::lock_guard<std::mutex> lock(m_walk.mutex);
                --m_walk.busy;
                if (cancel)
                    m_walk.cancelled = true;
                for (auto it = m_subfolders.rbegin(); it != m_subfolders.rend(); ++it)
                    m_walk.stack.push_back(std::move(*it));
            }
            m_walk.wake.notify_all();
            between();
        }
    }

    WalkerResult result;

private:
    void look(PendingFolder& folder);
    void lookAtFile(const std::string& path, const struct stat& st, bool seen, bool stable,
                    FolderRecord& record);

    Walk& m_walk;
    std::vector<char> m_listing;
    std::vector<PendingFolder> m_subfolders;
    std::string m_path;
};

void Walker::look(PendingFolder& folder) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | (folder.top ? 0 : O_NOFOLLOW);
    const int fd = ::open(folder.path.c_str(), flags);
    if (fd < 0)
        return; // gone or not readable: nothing to mark there
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return;
    }
    FolderRecord& record = folder.record;
    record.dev = std::uint64_t(st.st_dev);
    record.ino = std::uint64_t(st.st_ino);
    if (std::any_of(m_walk.excluded.begin(), m_walk.excluded.end(), [&](const Identity& id) {
            return id.dev == record.dev && id.ino == record.ino;
        })) {
        ::close(fd);
        return;
    }
    const FolderRecord* before = folder.seen && m_walk.old ? m_walk.old->seenAt(record) : nullptr;
    const bool seen = before != nullptr;
    // Entries unchanged since the last walk met them all: a file here with an older ctime
    // still has the marker it had then (no marker at all is flagged and looked at again).
    const bool stable =
        seen && !(before->flags & kFolderHasUnmarkedFile) && ctimeOf(st) <= m_walk.markersKnown;

    m_path = folder.path;
    if (m_path.back() != '/')
        m_path += '/';
    const std::size_t prefix = m_path.size();
    for (;;) {
        const ssize_t n = ::getdents64(fd, m_listing.data(), m_listing.size());
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(m_listing.data() + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            unsigned char type = entry->d_type;
            struct stat fst;
            bool haveStat = false;
            if (type == DT_UNKNOWN) {
                if (::fstatat(fd, name, &fst, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                haveStat = true;
                type = static_cast<unsigned char>(IFTODT(fst.st_mode));
            }
            m_path.resize(prefix);
            m_path += name;
            if (type == DT_DIR) {
                PendingFolder child{m_path, FolderRecord{}, seen, false};
                child.record.parentDev = record.dev;
                child.record.parentIno = record.ino;
                child.record.nameHash = nameHash(name);
                m_subfolders.push_back(std::move(child));
                continue;
            }
            if (type != DT_REG)
                continue; // links and special files carry no marker of their own
            if (!haveStat && ::fstatat(fd, name, &fst, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (!S_ISREG(fst.st_mode))
                continue;
            lookAtFile(m_path, fst, seen, stable, record);
        }
    }
    ::close(fd);
    result.folders.push_back(record);
}

void Walker::lookAtFile(const std::string& path, const struct stat& st, bool seen, bool stable,
                        FolderRecord& record) {
    ++result.files;
    m_walk.files.fetch_add(1, std::memory_order_relaxed);
    const std::int64_t ctime = ctimeOf(st);
    // Decided without reading the marker where the ctime says it did not change: since
    // the program's own "done" marking (its record), or since the last walk.
    if (seen && ctime > m_walk.knownUntil &&
        isDone(m_walk.done, std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), ctime))
        return;
    if (stable && ctime <= m_walk.markersKnown)
        return;
    const MarkerValue marker = readMarker(path.c_str());
    if (marker == MarkerValue::Pending)
        return;
    const bool pending = !seen || marker == MarkerValue::None || ctime > m_walk.knownUntil;
    if (!pending)
        return;
    if (const int error = markPending(path.c_str())) {
        ++result.failed;
        record.flags |= kFolderHasUnmarkedFile;
        trace(QStringLiteral("Nicht als ausstehend markiert: ") +
              copy_engine::failureText(error, path));
    } else {
        ++result.marked;
    }
}

unsigned walkerCount() {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores, 1u, kMaxWalkers);
}

} // namespace

CatchUpResult catchUp(const std::string& root, const CatchUpOptions& options) {
    CatchUpResult result;
    result.startedNs = realtimeNs();
    const std::int64_t boottime = boottimeNs();

    const std::optional<RootState> old = loadRootState(root);
    Walk walk;
    walk.cancel = options.cancel;
    if (!old) {
        result.newRoot = true;
    } else {
        walk.old = &*old;
        walk.knownUntil = trustedKnownUntil(*old, result.startedNs, boottime, bootId());
        result.clockSetBack = walk.knownUntil == 0 && old->knownUntilNs != 0;
        walk.markersKnown =
            walk.knownUntil == 0 ? 0 : std::min(old->markersKnownNs, walk.knownUntil);
    }
    if (old)
        walk.done = loadDoneRecords(root, walk.knownUntil);

    std::vector<std::string> excludedPaths = options.excluded;
    try {
        excludedPaths.push_back(toFsPath(watchDir()).native()); // our own files
    } catch (const std::exception&) {
    }
    walk.excluded = excludedIdentities(excludedPaths);

    RootState next;
    next.root = root;
    next.bootId = bootId();
    next.knownUntilNs = result.startedNs - kCtimeMarginNs;
    next.markersKnownNs = next.knownUntilNs;
    next.savedBoottimeNs = boottime;

    walk.stack.push_back({root, FolderRecord{}, !result.newRoot, true});
    std::vector<Walker> walkers;
    const unsigned count = walkerCount();
    walkers.reserve(count);
    for (unsigned i = 0; i < count; ++i)
        walkers.emplace_back(walk);
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < count; ++i) {
        try {
            helpers.emplace_back([&walkers, i] { walkers[i].run([] {}); });
        } catch (const std::system_error&) {
            break; // no thread to spare: fewer walkers
        }
    }
    // Progress is reported from the calling thread only: its callback need not be safe
    // for other threads.
    std::uint64_t reported = 0;
    walkers[0].run([&] {
        const std::uint64_t files = walk.files.load(std::memory_order_relaxed);
        if (options.progress && files >= reported + kProgressEvery) {
            reported = files;
            options.progress(files);
        }
    });
    for (std::thread& helper : helpers)
        helper.join();

    for (Walker& w : walkers) {
        result.files += w.result.files;
        result.marked += w.result.marked;
        result.failed += w.result.failed;
        result.folders += w.result.folders.size();
        next.folders.insert(next.folders.end(), w.result.folders.begin(), w.result.folders.end());
    }
    if (walk.cancelled)
        return result;
    if (options.progress)
        options.progress(result.files);

    next.sortFolders();
    saveRootState(next);
    result.complete = true;
    return result;
}

} // namespace watch
