/*
 * Walks one source folder tree with several walker threads that share a folder queue, and decides
 * for each regular file whether to mark it pending. catchUp loads the saved state and the done
 * records into a read-only Knowledge that every walker shares. Each Walker opens a folder, records
 * its identity and place, queues its subfolders and looks at its files. The folder records met
 * form a new state: a complete full walk saves it, a partial walk returns it, and a cancelled walk
 * does neither.
 */
#include "catch_up.h"

#include "clock.h"
#include "done_journal.h"
#include "error_text.h"
#include "fspath.h"
#include "marker_io.h"
#include "root_state.h"
#include "trace.h"
#include "watch_paths.h"

#include "folder_walk.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace watch {

namespace {

// Progress is reported again only after at least this many more files have been looked at.
constexpr std::uint64_t kProgressEvery = 512;

// A folder's identity as stat reports it. Excluded folders are recognised by it, whatever path
// leads to them.
struct Identity {
    std::uint64_t dev;
    std::uint64_t ino;
};

// Nanoseconds since the epoch, e.g. tv_sec 2 and tv_nsec 5 give 2,000,000,005.
std::int64_t ctimeOf(const struct stat& st) {
    return std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

// One folder waiting in the queue. seen is inherited from the parent, so everything below a folder
// not seen before is unseen too.
struct PendingFolder {
    std::string path;
    FolderRecord record; // place filled by the parent; dev/ino when opened
    bool seen = false;   // the parent was seen at its place
    bool top = false;
};

// Paths that do not exist or are not folders are dropped from the list.
std::vector<Identity> excludedIdentities(const std::vector<std::string>& excluded) {
    std::vector<Identity> out;
    for (const std::string& path : excluded) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            out.push_back({std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)});
    }
    return out;
}

// What decides about a file, the same for every walker.
struct Knowledge {
    const RootState* old = nullptr; // null: a new source folder
    // The moment up to which the saved state says no change was missed. It is 0 when there is no
    // state or the state is not trusted.
    std::int64_t knownUntil = 0;
    // Never later than knownUntil. A file older than this in a stable folder still carries the
    // marker the last complete walk left.
    std::int64_t markersKnown = 0;
    // The done journal's records, consulted through isDone.
    std::vector<DoneRecord> done;
    std::vector<Identity> excluded;
};

// One walker per thread. Its counters are summed by catchUp after all walkers have ended.
class Walker {
public:
    Walker(const Knowledge& knowledge, std::atomic<std::uint64_t>& files)
        : m_know(knowledge), m_files(files), m_listing(kListingBuffer) {}

    // False when the folder was not looked at (gone, not readable, left out).
    bool look(PendingFolder& folder, std::vector<PendingFolder>& subfolders);

    // Per-walker counts, written only by the walker's own thread.
    std::uint64_t files = 0;
    std::uint64_t marked = 0;
    std::uint64_t failed = 0;

private:
    void lookAtFile(const struct stat& st, bool seen, bool stable, FolderRecord& record);

    const Knowledge& m_know;
    // Shared with every walker, so progress can count files across all threads.
    std::atomic<std::uint64_t>& m_files;
    // The listing buffer and the path are reused from folder to folder.
    std::vector<char> m_listing;
    std::string m_path;
};

bool Walker::look(PendingFolder& folder, std::vector<PendingFolder>& subfolders) {
    // Only the top of a full walk may be a symlink. Folders below it, and the tops of a partial
    // walk, are opened with O_NOFOLLOW, so no link leads out of the tree.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | (folder.top ? 0 : O_NOFOLLOW);
    const int fd = ::open(folder.path.c_str(), flags);
    if (fd < 0)
        return false; // gone or not readable: nothing to mark there
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    // The identity is taken from the opened descriptor, so it belongs to the folder actually
    // listed.
    FolderRecord& record = folder.record;
    record.dev = std::uint64_t(st.st_dev);
    record.ino = std::uint64_t(st.st_ino);
    // An excluded folder returns false: it is not listed, nothing below it is walked, and no
    // record of it is kept.
    if (std::any_of(m_know.excluded.begin(), m_know.excluded.end(), [&](const Identity& id) {
            return id.dev == record.dev && id.ino == record.ino;
        })) {
        ::close(fd);
        return false;
    }
    // The old state is consulted, using the identity and place just filled in, only when the
    // parent was seen. A folder with no saved state, or below an unseen one, gets null.
    const FolderRecord* before = folder.seen && m_know.old ? m_know.old->seenAt(record) : nullptr;
    const bool seen = before != nullptr;
    // Entries unchanged since the last walk met them all: a file here with an older ctime
    // still has the marker it had then (a file that had none is flagged and looked at).
    const bool stable =
        seen && !(before->flags & kFolderHasUnmarkedFile) && ctimeOf(st) <= m_know.markersKnown;

    // m_path ends in a slash, and each entry name is appended after that prefix.
    m_path = folder.path;
    if (m_path.back() != '/')
        m_path += '/';
    const std::size_t prefix = m_path.size();
    listFolder(fd, m_listing, [&](const char* name, unsigned char type) {
        struct stat fst;
        bool haveStat = false;
        // For DT_UNKNOWN, one fstatat settles the type, and its result is kept for the file check
        // below.
        if (type == DT_UNKNOWN) {
            if (::fstatat(fd, name, &fst, AT_SYMLINK_NOFOLLOW) != 0)
                return;
            haveStat = true;
            type = static_cast<unsigned char>(IFTODT(fst.st_mode));
        }
        m_path.resize(prefix);
        m_path += name;
        // A subfolder carries this folder's identity as its place, together with this folder's
        // seen flag.
        if (type == DT_DIR) {
            PendingFolder child{m_path, FolderRecord{}, seen, false};
            child.record.parentDev = record.dev;
            child.record.parentIno = record.ino;
            child.record.nameHash = nameHash(name);
            subfolders.push_back(std::move(child));
            return;
        }
        if (type != DT_REG)
            return; // links and special files carry no marker of their own
        // The type is checked again with S_ISREG on a stat that does not follow links.
        if (!haveStat && ::fstatat(fd, name, &fst, AT_SYMLINK_NOFOLLOW) != 0)
            return;
        if (S_ISREG(fst.st_mode))
            lookAtFile(fst, seen, stable, record);
    });
    ::close(fd);
    return true;
}

// The file at m_path.
void Walker::lookAtFile(const struct stat& st, bool seen, bool stable, FolderRecord& record) {
    ++files;
    m_files.fetch_add(1, std::memory_order_relaxed);
    const std::int64_t ctime = ctimeOf(st);
    // Decided without reading the marker where the ctime shows it unchanged: since the
    // program's own "done" marking (its record), or since the last walk.
    if (seen && ctime > m_know.knownUntil &&
        isDone(m_know.done, std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), ctime))
        return;
    // In a stable folder, a ctime not past markersKnown means the last complete walk left this
    // file with a marker.
    if (stable && ctime <= m_know.markersKnown)
        return;
    const MarkerValue marker = readMarker(m_path.c_str());
    if (marker == MarkerValue::Pending)
        return;
    // In a seen folder, a file with a marker and no change since knownUntil keeps its marker.
    // Files in an unseen folder fall through and are marked even when they carry one.
    if (seen && marker != MarkerValue::None && ctime <= m_know.knownUntil)
        return;
    // A failure flags the folder, so the next walk does not treat it as stable and reads its
    // files' markers again.
    if (const int error = markPending(m_path.c_str())) {
        ++failed;
        record.flags |= kFolderHasUnmarkedFile;
        trace(QStringLiteral("Nicht als ausstehend markiert: ") +
              copy_engine::failureText(error, m_path));
    } else {
        ++marked;
    }
}

} // namespace

CatchUpResult catchUp(const std::string& root, const CatchUpOptions& options) {
    CatchUpResult result;
    result.startedNs = realtimeNs();
    const std::int64_t boottime = boottimeNs();

    // With no state the root is new, knownUntil stays 0 and every folder is unseen, so every file
    // not already pending is marked.
    const std::optional<RootState> old = loadRootState(root);
    Knowledge know;
    if (!old) {
        result.newRoot = true;
    } else {
        know.old = &*old;
        // trustedKnownUntil returns 0 when the saved moment is not trusted. clockSetBack reports
        // that case, except when the saved moment was 0 itself.
        know.knownUntil = trustedKnownUntil(*old, result.startedNs, boottime, bootId());
        result.clockSetBack = know.knownUntil == 0 && old->knownUntilNs != 0;
        // When knownUntil is 0, markersKnown is 0 too, so no folder counts as stable and every
        // marker is read.
        know.markersKnown =
            know.knownUntil == 0 ? 0 : std::min(old->markersKnownNs, know.knownUntil);
    }
    if (old)
        know.done = loadDoneRecords(root, know.knownUntil);

    std::vector<std::string> excludedPaths = options.excluded;
    // watchDir may throw. The walk then leaves out only options.excluded.
    try {
        excludedPaths.push_back(toFsPath(watchDir()).native()); // our own files
    } catch (const std::exception&) {
    }
    know.excluded = excludedIdentities(excludedPaths);

    RootState next;
    next.root = root;
    next.bootId = bootId();
    // The margin is taken before the start, so a file changed while this walk runs gets a later
    // ctime and is looked at again next time.
    next.knownUntilNs = result.startedNs - kCtimeMarginNs;
    next.markersKnownNs = next.knownUntilNs;
    next.savedBoottimeNs = boottime;

    // In a partial walk, each given folder becomes a top with the caller's place, and it counts as
    // seen when a state exists.
    const bool partial = !options.only.empty();
    std::vector<PendingFolder> tops;
    if (partial) {
        for (const FolderBelow& f : options.only)
            tops.push_back({f.path, f.place, !result.newRoot, false});
    } else {
        tops.push_back({root, FolderRecord{}, !result.newRoot, true});
        // Room for the old folder count plus a sixteenth, e.g. 16,000 old records reserve 17,000.
        next.folders.reserve(old ? old->folders.size() + old->folders.size() / 16 : 0);
    }
    std::atomic<std::uint64_t> files{0};
    FolderQueue<PendingFolder> queue(std::move(tops));
    const unsigned count = walkerCount();
    std::vector<Walker> walkers;
    walkers.reserve(count);
    for (unsigned i = 0; i < count; ++i)
        walkers.emplace_back(know, files);
    std::uint64_t reported = 0;
    runWalkers(count, [&](unsigned index) {
        Walker& walker = walkers[index];
        PendingFolder folder;
        std::vector<PendingFolder> subfolders;
        while (queue.take(folder)) {
            const bool looked = walker.look(folder, subfolders);
            // The record is appended inside give's callback, which runs in the queue's lock, so
            // appends from several walkers to next.folders do not overlap.
            queue.give(subfolders, [&](std::vector<PendingFolder>&) {
                if (looked)
                    next.folders.push_back(folder.record);
            });
            // Cancellation is checked after every folder.
            if (options.cancel && options.cancel->load(std::memory_order_relaxed))
                queue.cancel();
            // From the calling thread only: the callback need not be safe for others.
            const std::uint64_t seen = files.load(std::memory_order_relaxed);
            // reported is read and written only by walker 0, so it needs no atomic.
            if (index == 0 && options.progress && seen >= reported + kProgressEvery) {
                reported = seen;
                options.progress(seen);
            }
        }
    });
    // The counts are summed after runWalkers returns, when no walker writes them any more.
    for (const Walker& w : walkers) {
        result.files += w.files;
        result.marked += w.marked;
        result.failed += w.failed;
    }
    result.folders = next.folders.size();
    // When cancelled, complete stays false, no state is saved and met stays empty.
    if (queue.cancelled())
        return result;
    if (options.progress)
        options.progress(result.files);

    if (partial) {
        result.met = std::move(next.folders);
    } else {
        // Only a complete full walk saves the state, sorted first.
        next.sortFolders();
        saveRootState(next);
    }
    result.complete = true;
    return result;
}

} // namespace watch
