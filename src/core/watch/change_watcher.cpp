/*
 * Keeps inotify watches on the folders below the configured source folders, marks files pending on
 * content events, and follows folders that are made, renamed or moved. Folders form a tree of Node
 * slots addressed by index, with m_byWd mapping each watch to its node and m_roots pointing at the
 * top nodes. A second inotify instance watches the database and the journal folder, so that source
 * changes and saves are noticed. Where no watch can be placed, a root is degraded and its
 * unwatched parts are scanned by catch-ups. Catch-ups run one batch at a time on a background
 * thread and report back through a queued call, which saves states and completes waiting flushes.
 */
#include "change_watcher.h"

#include "app_paths.h"
#include "catch_up.h"
#include "clock.h"
#include "count_words.h"
#include "done_journal.h"
#include "error_text.h"
#include "folder_walk.h"
#include "fspath.h"
#include "marker_io.h"
#include "root_state.h"
#include "trace.h"
#include "watch_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace watch {

namespace {

// Content events and what it takes to follow the folder tree. No IN_ATTRIB: the marking
// raises it, and a changed attribute is no changed content.
constexpr std::uint32_t kFolderMask = IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM |
                                      IN_CREATE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                      IN_EXCL_UNLINK;
// The control instance needs only the writes and arrivals in the database's folder; the journal
// watch uses its own narrower mask.
constexpr std::uint32_t kControlMask = IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_CREATE;
// readEvents(false) stops after this many reads, so a burst cannot hold the event loop. The
// notifier fires again for whatever is left.
constexpr int kMaxReadsPerWakeup = 64;
// A folder moved away whose arrival did not follow within this time left the sources.
constexpr std::int64_t kMovePairingNs = 200'000'000;

// File systems whose changes may come from other machines: inotify does not see them.
bool unreliableFileSystem(unsigned long type) {
    // Compared against statfs's f_type. Any type not listed counts as delivering reliable events.
    switch (type) {
    case 0x6969:     // NFS
    case 0x517B:     // SMB
    case 0xFF534D42: // CIFS
    case 0xFE534D42: // SMB2
    case 0x65735546: // FUSE
    case 0x01021997: // 9P
    case 0x00C36400: // Ceph
    case 0x5346414F: // AFS
    case 0x73757245: // Coda
    case 0x564C:     // NCP
    case 0x01161970: // GFS2
    case 0x7461636F: // OCFS2
        return true;
    default:
        return false;
    }
}

// File systems where a folder's link count is two plus its subfolders, so a folder with
// a count of exactly two holds none and need not be listed to be watched whole (ext4
// counts 1 past 65,000 subfolders; btrfs always 1: both are listed).
bool linkCountShowsSubfolders(unsigned long type) {
    // Only these types qualify; a folder on any other file system is always listed.
    switch (type) {
    case 0xEF53:     // ext2, ext3, ext4
    case 0x58465342: // XFS
    case 0x01021994: // tmpfs
    case 0xF2F52010: // F2FS
        return true;
    default:
        return false;
    }
}

// A count in prose, as the window shows counts: "192.512".
QString grouped(std::int64_t n) {
    return QLocale(QLocale::German).toString(qlonglong(n));
}

// A file that cannot be opened, or whose trimmed content is no integer, yields fallback. For
// example, "65536\n" gives 65536.
std::int64_t readNumber(const char* path, std::int64_t fallback) {
    QFile f(QString::fromLatin1(path));
    if (!f.open(QIODevice::ReadOnly))
        return fallback;
    bool ok = false;
    const std::int64_t value = f.readAll().trimmed().toLongLong(&ok);
    return ok ? value : fallback;
}

} // namespace

ChangeWatcher::ChangeWatcher(Options options, QObject* parent)
    : QObject(parent), m_options(std::move(options)) {
    // The three single-shot timers are restarted on demand. m_periodicTimer repeats, and
    // updateDegradation starts and stops it.
    m_saveTimer.setSingleShot(true);
    connect(&m_saveTimer, &QTimer::timeout, this, &ChangeWatcher::saveStates);
    m_dbTimer.setSingleShot(true);
    connect(&m_dbTimer, &QTimer::timeout, this, &ChangeWatcher::reloadRoots);
    connect(&m_periodicTimer, &QTimer::timeout, this, &ChangeWatcher::scanUnwatched);
    m_moveTimer.setSingleShot(true);
    connect(&m_moveTimer, &QTimer::timeout, this, [this] { finishMoves(false); });
}

ChangeWatcher::~ChangeWatcher() {
    // Cancel comes first, so a running catch-up stops its walk without saving, and the join
    // returns soon.
    m_cancel = true;
    if (m_catchUpThread.joinable())
        m_catchUpThread.join();
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_controlFd >= 0)
        ::close(m_controlFd);
}

std::int64_t ChangeWatcher::systemLimit() const {
    // Read anew on each call, so a raised limit shows in notices and status without a restart. The
    // value is 8192 when the file cannot be read.
    return readNumber("/proc/sys/fs/inotify/max_user_watches", 8192);
}

bool ChangeWatcher::start(QString* error) {
    try {
        m_dbPath = m_options.dbPath.isEmpty() ? app_paths::get_db_path() : m_options.dbPath;
    } catch (const std::exception& e) {
        *error = QString::fromLocal8Bit(e.what());
        return false;
    }
    SourceRoots sources;
    try {
        sources = readSourceRoots(m_dbPath);
    } catch (const std::exception& e) {
        *error = QStringLiteral("Die Datenbank %1 kann nicht gelesen werden: %2")
                     .arg(m_dbPath, QString::fromUtf8(e.what()));
        return false;
    }
    // Non-blocking, so reading stops once the queue is empty. Each instance has its own notifier.
    m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    m_controlFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0 || m_controlFd < 0) {
        *error =
            QStringLiteral("inotify ist nicht verfügbar: ") + copy_engine::errorDescription(errno);
        return false;
    }
    // A negative watchBudget is derived from the limit. With 8192 the reserve is 1024 and the
    // budget 7168; with 524,288 the reserve is 52,428 and the budget 471,860.
    if (m_options.watchBudget >= 0) {
        m_budget = m_options.watchBudget;
    } else {
        // Leave a share of the user's watches to other programs (file managers, editors).
        const std::int64_t limit = systemLimit();
        m_budget = limit - std::max<std::int64_t>(1024, limit / 10);
    }
    // Separate instance: a source folder may hold the database, and a second watch on one
    // folder in the same instance would replace the first one's mask.
    m_dbWd = ::inotify_add_watch(m_controlFd, QFile::encodeName(QFileInfo(m_dbPath).path()),
                                 kControlMask | IN_ONLYDIR);
    // In the journal folder only arrivals by rename are watched; readControl takes any of them as
    // a reason to save.
    m_journalWd =
        ::inotify_add_watch(m_controlFd, QFile::encodeName(journalDir()), IN_MOVED_TO | IN_ONLYDIR);
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { readEvents(false); });
    m_controlNotifier = new QSocketNotifier(m_controlFd, QSocketNotifier::Read, this);
    connect(m_controlNotifier, &QSocketNotifier::activated, this, &ChangeWatcher::readControl);

    // catchUpAll is true here, so every source folder is caught up at start, not only those just
    // watched.
    applyRoots(sources, true);
    return true;
}

// ---- the folder tree -------------------------------------------------------------------

int ChangeWatcher::newNode() {
    // Freed slots are reused. m_nodes may grow here, which invalidates any Node reference held
    // across this call.
    if (!m_freeNodes.empty()) {
        const int n = m_freeNodes.back();
        m_freeNodes.pop_back();
        m_nodes[std::size_t(n)] = Node();
        m_nodes[std::size_t(n)].used = true;
        return n;
    }
    m_nodes.emplace_back();
    m_nodes.back().used = true;
    return int(m_nodes.size() - 1);
}

// The node must be detached, or it would be listed twice among the parent's children. A parent of
// -1 makes it a top node: a root, or a folder parked after a move.
void ChangeWatcher::attach(int node, int parent, const std::string& name) {
    Node& n = m_nodes[std::size_t(node)];
    n.parent = parent;
    n.name = name;
    if (parent >= 0)
        m_nodes[std::size_t(parent)].children.push_back(node);
}

// Only the link to the parent goes; the node, its watch and its subtree stay, but findChild and
// nodePath no longer reach it from above.
void ChangeWatcher::detach(int node) {
    Node& n = m_nodes[std::size_t(node)];
    if (n.parent >= 0) {
        auto& siblings = m_nodes[std::size_t(n.parent)].children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), node), siblings.end());
    }
    n.parent = -1;
}

// Frees the node and every descendant. For each, it drops the wd entry (and the kernel watch when
// removeWatches is set), forgets unwatched folders recorded under it, unsets any root pointing at
// it, and returns the slot to the free list.
void ChangeWatcher::removeSubtree(int node, bool removeWatches) {
    detach(node);
    std::vector<int> stack{node};
    while (!stack.empty()) {
        const int n = stack.back();
        stack.pop_back();
        Node& x = m_nodes[std::size_t(n)];
        for (const int c : x.children)
            stack.push_back(c);
        if (x.wd >= 0) {
            m_byWd.erase(x.wd);
            if (removeWatches)
                ::inotify_rm_watch(m_fd, x.wd);
        }
        // m_unwatchedTops is ordered by (node, name). The two lower bounds, (n, "") and (n+1, ""),
        // bracket exactly the entries of node n.
        m_unwatchedTops.erase(m_unwatchedTops.lower_bound({n, std::string()}),
                              m_unwatchedTops.lower_bound({n + 1, std::string()}));
        for (Root& r : m_roots)
            if (r.node == n)
                r.node = -1;
        x = Node();
        m_freeNodes.push_back(n);
    }
}

// Linear in the number of children. Returns -1 when no child has that name.
int ChangeWatcher::findChild(int parent, const std::string& name) const {
    for (const int c : m_nodes[std::size_t(parent)].children)
        if (m_nodes[std::size_t(c)].name == name)
            return c;
    return -1;
}

// Joins the names from the top node down, and the top node's name is its full path. Root "/home/u"
// with child "a" gives "/home/u/a"; root "/" with child "x" gives "/x".
std::string ChangeWatcher::nodePath(int node) const {
    std::vector<const std::string*> parts;
    for (int n = node; n >= 0; n = m_nodes[std::size_t(n)].parent)
        parts.push_back(&m_nodes[std::size_t(n)].name);
    std::string path = *parts.back();
    for (auto it = parts.rbegin() + 1; it != parts.rend(); ++it) {
        if (path.empty() || path.back() != '/')
            path += '/';
        path += **it;
    }
    return path;
}

// Returns -1 when the top node is no root, e.g. a folder parked after a move away and not yet
// paired.
int ChangeWatcher::rootOf(int node) const {
    int n = node;
    while (m_nodes[std::size_t(n)].parent >= 0)
        n = m_nodes[std::size_t(n)].parent;
    for (std::size_t i = 0; i < m_roots.size(); ++i)
        if (m_roots[i].node == n)
            return int(i);
    return -1;
}

bool ChangeWatcher::excludedFolder(const std::string& path, std::uint64_t dev,
                                   std::uint64_t ino) const {
    // Exact match in the exclusion list. binary_search relies on that list being sorted.
    if (std::binary_search(m_sources.excluded.begin(), m_sources.excluded.end(), path))
        return true;
    // Our own files change with every save; they are no user data.
    static thread_local std::string own;
    // One copy per thread, because watchTree's walkers call this from several threads. It is
    // computed on first use and tried again while it stays empty.
    if (own.empty()) {
        try {
            own = toFsPath(watchDir()).native();
        } catch (const std::exception&) {
        }
    }
    if (path == own)
        return true;
    // Exclusions are also compared by device and inode, so an excluded folder met under another
    // path is left out as well.
    for (const std::string& e : m_sources.excluded) {
        struct stat st;
        if (isSameOrBelow(e, path) && ::stat(e.c_str(), &st) == 0 &&
            std::uint64_t(st.st_dev) == dev && std::uint64_t(st.st_ino) == ino)
            return true;
    }
    return false;
}

// Watches folder `name` under node parent (or the root path when parent is -1) and everything
// below it, walked through a FolderQueue. With markFiles, each regular file met is marked pending.
// New folders get nodes, folders already watched are re-attached and re-stamped with m_generation,
// and folders left without a watch are counted against their root.
void ChangeWatcher::watchTree(int parent, const std::string& name, int rootIndex, bool markFiles) {
    struct Item {
        int parent = -1; // its node; -1 for a root, and below a folder without a watch
        std::string name;
        std::string path;
        // False below a folder on an unreliable file system or without a watch. Such folders get
        // no watch of their own, only periodic scans.
        bool reliable = true;
        // True only for the starting folder. For a root, this is the one folder followed through a
        // symlink.
        bool top = false;
    };
    const bool isRoot = parent < 0;
    Item first;
    first.parent = parent;
    first.name = name;
    first.path = isRoot ? name : nodePath(parent) + "/" + name;
    first.top = true;
    FolderQueue<Item> queue(std::move(first));

    // Each folder is watched first and looked at second (a file or folder made in between
    // raises an event or is seen), outside the lock; what the watcher holds is changed
    // only in the queue's lock. No event is read meanwhile: the walk runs on the
    // watcher's thread.
    struct Walker {
        Item item;
        std::vector<Item> subfolders;
        std::vector<char> listing = std::vector<char>(kListingBuffer);
        std::string filePath;
        // Caches the statfs result per device, so one call serves every folder of that file system
        // this walker meets.
        std::vector<std::pair<std::uint64_t, unsigned long>> fileSystems; // device, type
    };
    const auto fileSystemType = [](Walker& w, const std::string& path, std::uint64_t dev) {
        for (const auto& [known, type] : w.fileSystems)
            if (known == dev)
                return type;
        struct statfs fs;
        const unsigned long type =
            ::statfs(path.c_str(), &fs) == 0 ? static_cast<unsigned long>(fs.f_type) : 0;
        w.fileSystems.emplace_back(dev, type);
        return type;
    };
    const auto step = [&](Walker& w) {
        Item& item = w.item;
        // Only a source folder itself may be a symlink. Every folder below is watched and opened
        // without following links.
        const bool rootItself = item.top && isRoot;
        int wd = -1;
        // inotify_add_watch on a folder already watched returns the existing wd; the callback
        // below recognises it through m_byWd.
        if (item.reliable) {
            wd = ::inotify_add_watch(m_fd, item.path.c_str(),
                                     kFolderMask | (rootItself ? 0 : IN_DONT_FOLLOW));
            // Not a folder (anymore), or not readable: nothing to watch or mark there. Any
            // other failure (ENOSPC, ENOMEM: the system's limit or its memory) leaves the
            // folder to periodic scans; no retry.
            if (wd < 0 && (errno == ENOENT || errno == ENOTDIR || errno == EACCES)) {
                queue.give(w.subfolders);
                return;
            }
        }
        struct stat st {};
        const int statted =
            rootItself ? ::stat(item.path.c_str(), &st) : ::lstat(item.path.c_str(), &st);
        const std::uint64_t dev = std::uint64_t(st.st_dev);
        // skip covers a folder gone between the watch and the stat, one that is not a folder, and
        // one that is excluded. Such a folder is neither listed nor given a node.
        bool skip = statted != 0 || !S_ISDIR(st.st_mode) ||
                    excludedFolder(item.path, dev, std::uint64_t(st.st_ino));
        const unsigned long fsType = skip ? 0 : fileSystemType(w, item.path, dev);
        const bool unreliableHere = !skip && item.reliable && unreliableFileSystem(fsType);
        const bool reliable = item.reliable && !unreliableHere;
        // A folder that holds no others is watched whole without a listing, unless its
        // files are to be marked.
        if (!skip && (markFiles || st.st_nlink != 2 || !linkCountShowsSubfolders(fsType))) {
            const int fd = ::open(item.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY |
                                                         (rootItself ? 0 : O_NOFOLLOW));
            if (fd < 0) {
                skip = true;
            } else {
                listFolder(fd, w.listing, [&](const char* entry, unsigned char type) {
                    if (type == DT_UNKNOWN) {
                        struct stat est;
                        if (::fstatat(fd, entry, &est, AT_SYMLINK_NOFOLLOW) != 0)
                            return;
                        type = static_cast<unsigned char>(IFTODT(est.st_mode));
                    }
                    if (type == DT_DIR) {
                        Item sub;
                        sub.name = entry;
                        sub.path = item.path + "/" + entry;
                        sub.reliable = reliable;
                        w.subfolders.push_back(std::move(sub));
                    } else if (markFiles && type == DT_REG) {
                        w.filePath.assign(item.path).append("/").append(entry);
                        markFile(w.filePath);
                    }
                });
                ::close(fd);
            }
        }

        queue.give(w.subfolders, [&](std::vector<Item>& subfolders) {
            // known means the wd already belonged to a node, i.e. this folder was watched before
            // this walk reached it.
            const bool known = wd >= 0 && m_byWd.count(wd) > 0;
            if (skip || unreliableHere) {
                // A watch added just now is taken back; one that already belonged to a node stays
                // with it.
                if (wd >= 0 && !known)
                    ::inotify_rm_watch(m_fd, wd);
                if (skip)
                    return;
                wd = -1;
                // Only the first cause is kept, and updateDegradation shows it in the notice.
                if (m_reason.isEmpty())
                    m_reason = QStringLiteral("Netzwerk- oder FUSE-Dateisystem ohne "
                                              "verlässliche Ereignisse: ") +
                               copy_engine::displayPath(item.path);
            }
            // Every folder not skipped is counted, watched or not.
            ++m_lastWalkFolders;
            int node = -1;
            if (known) {
                node = m_byWd.find(wd)->second; // already watched (renamed, or a second look)
                // Detached first, so the attach below hangs it under its current parent and name
                // without listing it twice.
                detach(node);
            } else if (wd >= 0 && std::int64_t(m_byWd.size()) >= m_budget) {
                ::inotify_rm_watch(m_fd, wd); // over our share: left to periodic scans
            } else if (wd >= 0) {
                node = newNode();
                m_nodes[std::size_t(node)].wd = wd;
                m_byWd.emplace(wd, node);
            }
            if (node >= 0) {
                attach(node, item.parent, item.name);
                Node& n = m_nodes[std::size_t(node)];
                n.dev = dev;
                n.ino = std::uint64_t(st.st_ino);
                // resyncAll frees every node whose generation no walk renewed.
                n.generation = m_generation;
                if (rootItself)
                    m_roots[std::size_t(rootIndex)].node = node;
            } else if (rootIndex >= 0) {
                // Degraded roots are scanned periodically. unwatched counts the folders that have
                // no watch.
                m_roots[std::size_t(rootIndex)].degraded = true;
                ++m_roots[std::size_t(rootIndex)].unwatched;
            }
            // Only the topmost unwatched folder under a watched parent is recorded, because its
            // subfolders get parent -1. runCatchUps turns these entries into partial scans, and a
            // folder that is now watched drops its entry.
            if (item.parent >= 0 && node < 0)
                m_unwatchedTops.emplace(item.parent, item.name);
            else if (item.parent >= 0)
                m_unwatchedTops.erase({item.parent, item.name});
            // Below an unwatched folder nothing has a node to hang on: counted and
            // scanned, never watched.
            for (Item& sub : subfolders) {
                // Subfolders of an unwatched folder lose reliable, so they are never watched, even
                // if the budget frees up later in the walk.
                sub.parent = node;
                sub.reliable = sub.reliable && node >= 0;
            }
        });
    };
    const auto walk = [&](unsigned) {
        Walker w;
        while (queue.take(w.item))
            step(w);
    };
    // The first folder alone: most folders made while watching hold no others, and need
    // no threads.
    {
        Walker w;
        if (queue.take(w.item))
            step(w);
    }
    // Threads start only when the first folder queued subfolders.
    if (queue.waiting())
        runWalkers(walkerCount(), walk);
}

void ChangeWatcher::markFile(const std::string& path) {
    // A file already pending is left untouched.
    if (readMarker(path.c_str()) == MarkerValue::Pending)
        return;
    // markPending returns 0 on success or an errno value.
    const int error = markPending(path.c_str());
    // Gone meanwhile, or no regular file (links and special files carry no marker).
    if (error != 0 && error != ENOENT && error != EPERM && error != ENOTSUP && error != ELOOP)
        trace(QStringLiteral("Nicht als ausstehend markiert: ") +
              copy_engine::failureText(error, path));
}

// ---- events ----------------------------------------------------------------------------

void ChangeWatcher::readEvents(bool all) {
    // Aligned so that each inotify_event can be read in place. Each record is the header plus len
    // bytes of NUL-padded name.
    alignas(inotify_event) char buffer[64 * 1024];
    std::vector<Event> events;
    // With all set, the queue is drained completely, as saves and flushes need every event handled
    // before they count a moment as known.
    for (int reads = 0; all || reads < kMaxReadsPerWakeup; ++reads) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        // 0, or -1 with EAGAIN on the non-blocking descriptor, ends the reading.
        if (n <= 0)
            break;
        for (char* p = buffer; p < buffer + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            events.push_back(
                {e->wd, e->mask, e->cookie, e->len ? std::string(e->name) : std::string()});
            p += sizeof(inotify_event) + e->len;
        }
    }
    if (!events.empty())
        process(events);
}

void ChangeWatcher::process(const std::vector<Event>& events) {
    // Kept in a set, so a file written many times in one batch is marked once.
    std::set<std::pair<int, std::string>> files;
    std::vector<std::pair<int, std::string>> newFolders;
    bool overflow = false;
    bool treeChanged = false;
    for (const Event& e : events) {
        if (e.mask & IN_Q_OVERFLOW) {
            overflow = true;
            continue;
        }
        // Events for a wd with no node, such as one removed meanwhile, are dropped.
        const auto it = m_byWd.find(e.wd);
        if (it == m_byWd.end())
            continue;
        const int node = it->second;
        if (e.mask & IN_IGNORED) {
            // The folder is gone (or its file system unmounted); so is all below it.
            m_byWd.erase(it);
            // wd is set to -1 first, so removeSubtree does not try to remove a watch the kernel
            // has already dropped.
            m_nodes[std::size_t(node)].wd = -1;
            // When a root's own folder vanished, flush checks that root again.
            for (Root& r : m_roots)
                if (r.node == node)
                    m_rootsMoved = true;
            removeSubtree(node, true);
            treeChanged = true;
            continue;
        }
        if (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
            if (m_nodes[std::size_t(node)].parent < 0)
                m_rootsMoved = true; // a source folder itself moved: looked at in flush
            continue;
        }
        if (e.mask & IN_ISDIR) {
            // The folder's node is detached and parked by cookie. A matching IN_MOVED_TO
            // re-attaches it; otherwise finishMoves frees it once kMovePairingNs has passed.
            if (e.mask & IN_MOVED_FROM) {
                m_unwatchedTops.erase({node, e.name});
                const int child = findChild(node, e.name);
                if (child >= 0) {
                    detach(child);
                    m_moved[e.cookie] = {child, realtimeNs()};
                }
            } else if (e.mask & IN_MOVED_TO) {
                const auto moved = m_moved.find(e.cookie);
                if (moved != m_moved.end()) {
                    attach(moved->second.node, node, e.name);
                    m_moved.erase(moved);
                }
                // Walked even when paired, so a renamed or moved folder's files get marked and its
                // nodes re-stamped.
                newFolders.emplace_back(node, e.name);
            } else if (e.mask & IN_CREATE) {
                newFolders.emplace_back(node, e.name);
            }
            treeChanged = true;
            continue;
        }
        // Only content events on files count; a file moved away or deleted leaves nothing to mark.
        if (e.mask & (IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_MOVED_TO))
            files.emplace(node, e.name);
    }

    // A folder made, renamed or moved in: everything below it is pending, wherever it was.
    for (const auto& [parent, name] : newFolders) {
        // The parent may have been freed by an IN_IGNORED earlier in this batch.
        if (!m_nodes[std::size_t(parent)].used)
            continue;
        const int existing = findChild(parent, name);
        if (existing >= 0)
            detach(existing); // watchTree re-attaches it under its current name
        // With markFiles, every file below the folder is marked. rootOf gives -1 for a detached
        // parent, and then no root is charged with unwatched folders.
        watchTree(parent, name, rootOf(parent), true);
    }
    if (!newFolders.empty())
        updateDegradation();
    std::string path;
    for (const auto& [node, name] : files) {
        if (!m_nodes[std::size_t(node)].used)
            continue;
        path = nodePath(node);
        path += '/';
        path += name;
        markFile(path);
    }
    // Restarted on every batch that leaves moves parked. finishMoves frees only those parked long
    // enough and restarts the timer for the rest.
    if (!m_moved.empty())
        m_moveTimer.start(int(kMovePairingNs / 1'000'000));
    if (overflow) {
        // Events were lost: keep the watches, repair the tree, and catch up on it all.
        trace(QStringLiteral("Ereignis-Warteschlange übergelaufen: Nachholen über alle "
                             "Quellordner"));
        // Not live until the full catch-up ends, so saveStates saves no moment for roots whose
        // events were lost.
        for (Root& r : m_roots)
            r.live = false;
        ++m_losses;
        resyncAll();
        std::vector<std::string> all;
        for (const Root& r : m_roots)
            all.push_back(r.path);
        startCatchUp(all);
    }
    if (treeChanged)
        scheduleSave();
}

// force frees every parked move at once. Saves and flushes use it after reading all events, since
// a folder still parked then has left the sources.
void ChangeWatcher::finishMoves(bool force) {
    const std::int64_t now = realtimeNs();
    for (auto it = m_moved.begin(); it != m_moved.end();) {
        if (force || now - it->second.sinceNs >= kMovePairingNs) {
            removeSubtree(it->second.node, true); // moved out of every source folder
            it = m_moved.erase(it);
        } else {
            ++it;
        }
    }
    if (!m_moved.empty())
        m_moveTimer.start(int(kMovePairingNs / 1'000'000));
    scheduleSave();
}

void ChangeWatcher::readControl() {
    alignas(inotify_event) char buffer[16 * 1024];
    // Compared as a prefix of the entry name, so any file whose name begins with the database's
    // name counts as a change to it.
    const QByteArray dbName = QFile::encodeName(QFileInfo(m_dbPath).fileName());
    bool dbChanged = false;
    bool journal = false;
    for (;;) {
        const ssize_t n = ::read(m_controlFd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (char* p = buffer; p < buffer + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            if (e->wd == m_dbWd && e->len && QByteArray(e->name).startsWith(dbName))
                dbChanged = true;
            else if (e->wd == m_journalWd)
                journal = true;
            p += sizeof(inotify_event) + e->len;
        }
    }
    // Restarting the single-shot timer on each change reloads the roots only after dbSettleMs
    // without further changes.
    if (dbChanged)
        m_dbTimer.start(m_options.dbSettleMs);
    if (journal)
        scheduleSave(); // the run's records become obsolete once the moment is saved
}

// ---- source folders --------------------------------------------------------------------

void ChangeWatcher::reloadRoots() {
    try {
        const SourceRoots sources = readSourceRoots(m_dbPath);
        // Only a real change rebuilds the watches; a failed read keeps the current ones.
        if (sources != m_sources)
            applyRoots(sources, false);
    } catch (const std::exception& e) {
        trace(QStringLiteral("Die Datenbank kann nicht gelesen werden: ") +
              QString::fromUtf8(e.what()));
    }
}

// Rebuilds m_roots from the configured sources. A root whose path is still among the outer paths,
// with unchanged exclusions, keeps its node and tree; any other is freed and watched anew. Roots
// watched anew are caught up, or all roots when catchUpAll is set.
void ChangeWatcher::applyRoots(const SourceRoots& sources, bool catchUpAll) {
    std::vector<std::string> before;
    for (const Root& r : m_roots)
        before.push_back(r.path);
    // Exclusions decide what is watched at all, so any change to them rebuilds every root.
    const bool exclusionsChanged = sources.excluded != m_sources.excluded;
    m_sources = sources;
    ++m_losses; // a scan running meanwhile may have looked at another set of folders

    const std::vector<std::string> outer = outermostRoots(m_sources.roots);
    std::vector<Root> next;
    for (const std::string& path : outer) {
        auto old = std::find_if(m_roots.begin(), m_roots.end(),
                                [&](const Root& r) { return r.path == path; });
        if (old != m_roots.end() && !exclusionsChanged) {
            next.push_back(*old);
        } else {
            if (old != m_roots.end() && old->node >= 0)
                removeSubtree(old->node, true);
            Root r;
            r.path = path;
            next.push_back(r);
        }
    }
    for (const Root& r : m_roots) {
        const bool kept =
            std::any_of(next.begin(), next.end(), [&](const Root& n) { return n.path == r.path; });
        if (!kept && r.node >= 0)
            removeSubtree(r.node, true);
    }
    // From here on, root indices refer to the new list. The state cleanup below needs
    // m_sources.roots sorted for binary_search.
    m_roots = std::move(next);
    // States of folders that are no source anymore would pin the journal forever.
    for (const KnownRoot& k : listRootStates())
        if (!std::binary_search(m_sources.roots.begin(), m_sources.roots.end(), k.root))
            removeRootState(k.root);

    std::vector<std::string> due;
    for (std::size_t i = 0; i < m_roots.size(); ++i) {
        Root& r = m_roots[i];
        // A root that still has a node kept its tree and needs no walk.
        if (r.node >= 0)
            continue;
        r.degraded = false;
        r.unwatched = 0;
        r.live = false;
        // Each rebuilt root's walk gets a fresh generation.
        ++m_generation;
        watchTree(-1, r.path, int(i), false);
        due.push_back(r.path);
    }
    if (catchUpAll) {
        due.clear();
        for (const Root& r : m_roots)
            due.push_back(r.path);
    }
    updateDegradation();
    startCatchUp(due);
}

// Walks every root again without marking files. Watched folders keep their wd and node and take
// the new generation. Nodes no walk met keep the old one and are freed below with their subtrees.
void ChangeWatcher::resyncAll() {
    ++m_losses;
    m_unwatchedTops.clear(); // found again by the walk
    ++m_generation;
    const std::uint32_t generation = m_generation;
    for (std::size_t i = 0; i < m_roots.size(); ++i) {
        m_roots[i].degraded = false;
        m_roots[i].unwatched = 0;
        watchTree(-1, m_roots[i].path, int(i), false);
    }
    // Whatever the walk did not meet again is gone.
    for (std::size_t n = 0; n < m_nodes.size(); ++n) {
        // A descendant freed with its parent is unused by the time the loop reaches it, so each
        // subtree is freed once.
        const Node& x = m_nodes[n];
        if (x.used && x.generation != generation)
            removeSubtree(int(n), true);
    }
    updateDegradation();
}

// A root whose folder has the same device and inode as its node is unchanged, and a root that is
// missing with no node stays as it is. Any other root is freed, rewalked if its folder exists, and
// caught up.
void ChangeWatcher::checkRoots() {
    std::vector<std::string> due;
    for (std::size_t i = 0; i < m_roots.size(); ++i) {
        Root& r = m_roots[i];
        struct stat st;
        const bool exists = ::stat(r.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        const bool same = exists && r.node >= 0 &&
                          m_nodes[std::size_t(r.node)].dev == std::uint64_t(st.st_dev) &&
                          m_nodes[std::size_t(r.node)].ino == std::uint64_t(st.st_ino);
        if (same || (!exists && r.node < 0))
            continue;
        if (r.node >= 0)
            removeSubtree(r.node, true);
        r.degraded = false;
        r.unwatched = 0;
        r.live = false;
        ++m_losses;
        if (exists) {
            ++m_generation;
            watchTree(-1, r.path, int(i), false);
        }
        due.push_back(r.path);
    }
    if (!due.empty()) {
        updateDegradation();
        startCatchUp(due);
    }
}

// Runs the periodic scan timer only while some root is degraded. The notice is emitted once per
// watcher, the first time that happens.
void ChangeWatcher::updateDegradation() {
    std::uint64_t unwatched = 0;
    for (const Root& r : m_roots)
        unwatched += r.unwatched;
    const bool degraded =
        std::any_of(m_roots.begin(), m_roots.end(), [](const Root& r) { return r.degraded; });
    if (degraded && !m_periodicTimer.isActive())
        m_periodicTimer.start(m_options.periodicScanMs);
    else if (!degraded)
        m_periodicTimer.stop();
    if (!degraded || m_noticeGiven)
        return;
    m_noticeGiven = true;
    const std::int64_t limit = systemLimit();
    // needed counts the watches held plus the folders that lack one.
    const std::uint64_t needed = m_byWd.size() + unwatched;
    QString text;
    if (unwatched > 0 && m_reason.isEmpty()) {
        const std::int64_t reserve = std::max<std::int64_t>(1024, limit / 10);
        // The suggested limit is needed plus the reserve, a quarter more, rounded up to a multiple
        // of 8192. With needed 100,000 and limit 65,536: the reserve is 6,553, and 106,553 × 5 / 4
        // = 133,191 rounds up to 139,264.
        std::int64_t suggest = ((std::int64_t(needed) + reserve) * 5 / 4 + 8191) / 8192 * 8192;
        const QString need = forCount(std::int64_t(needed), QStringLiteral("braucht eine"),
                                      QStringLiteral("brauchen je eine"));
        text = QStringLiteral("Änderungsüberwachung eingeschränkt: %1 Ordner %2 Überwachung, "
                              "erlaubt sind %3 (fs.inotify.max_user_watches, ein Teil bleibt "
                              "anderen Programmen). %4 Ordner %5 %6 durchsucht. Grenze erhöhen "
                              "mit:\n"
                              "  echo fs.inotify.max_user_watches=%7 | sudo tee "
                              "/etc/sysctl.d/60-movra9-watch.conf && sudo sysctl --system")
                   .arg(grouped(std::int64_t(needed)))
                   .arg(need)
                   .arg(grouped(limit))
                   .arg(grouped(std::int64_t(unwatched)))
                   .arg(forCount(std::int64_t(unwatched), QStringLiteral("wird"),
                                 QStringLiteral("werden")))
                   .arg(everyInterval(m_options.periodicScanMs))
                   .arg(suggest);
        // Kept as the reason that status reports while degraded.
        m_reason = QStringLiteral("Überwachungsgrenze erreicht: %1 Ordner %2 Überwachung, erlaubt "
                                  "sind %3 (fs.inotify.max_user_watches)")
                       .arg(grouped(std::int64_t(needed)))
                       .arg(need)
                       .arg(grouped(limit));
    } else {
        // m_reason here holds the file system cause set by watchTree, or the limit text of an
        // earlier call.
        text = QStringLiteral("Änderungsüberwachung eingeschränkt: ") + m_reason +
               QStringLiteral(". Diese Ordner werden %1 durchsucht.")
                   .arg(everyInterval(m_options.periodicScanMs));
    }
    emit notice(text);
}

// ---- catch-up --------------------------------------------------------------------------

void ChangeWatcher::startCatchUp(const std::vector<std::string>& roots) {
    // Each root is queued at most once, and a full job takes the place of an unwatched-only one
    // for the same root.
    for (const std::string& r : roots) {
        const auto queued = std::find_if(m_catchUpQueue.begin(), m_catchUpQueue.end(),
                                         [&](const CatchUpJob& j) { return j.root == r; });
        if (queued == m_catchUpQueue.end()) {
            CatchUpJob job;
            job.root = r;
            m_catchUpQueue.push_back(std::move(job));
        } else
            queued->unwatchedOnly = false; // all of it covers the part
    }
    runCatchUps();
}

// Called by the periodic timer and by flush. A degraded root with no node at all gets a full
// catch-up.
void ChangeWatcher::scanUnwatched() {
    for (const Root& r : m_roots) {
        if (!r.degraded)
            continue;
        const bool queued = std::any_of(m_catchUpQueue.begin(), m_catchUpQueue.end(),
                                        [&](const CatchUpJob& j) { return j.root == r.path; });
        if (queued)
            continue;
        CatchUpJob job;
        job.root = r.path;
        job.unwatchedOnly = r.node >= 0; // else nothing of it is watched
        m_catchUpQueue.push_back(std::move(job));
    }
    runCatchUps();
}

void ChangeWatcher::runCatchUps() {
    // Only one catch-up thread runs at a time, and a busy one takes up the queue when it finishes.
    // During start, catchUpFinished is posted even when there is nothing to do, so start-up
    // completes.
    if (m_catchUpRunning || m_catchUpQueue.empty()) {
        if (!m_catchUpRunning && m_starting) {
            m_starting = false;
            QMetaObject::invokeMethod(
                this, [this] { catchUpFinished({}); }, Qt::QueuedConnection);
        }
        return;
    }
    // The previous thread has already posted its result. It is joined because assigning to a
    // joinable std::thread terminates the program.
    if (m_catchUpThread.joinable())
        m_catchUpThread.join();
    std::vector<CatchUpJob> batch = std::move(m_catchUpQueue);
    m_catchUpQueue.clear();
    // The folders without a watch, as they are named now; those gone meanwhile are dropped.
    for (auto top = m_unwatchedTops.begin(); top != m_unwatchedTops.end();) {
        const Node& parent = m_nodes[std::size_t(top->first)];
        FolderBelow folder;
        folder.path = nodePath(top->first) + "/" + top->second;
        struct stat st;
        if (::lstat(folder.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            top = m_unwatchedTops.erase(top);
            continue;
        }
        // The place is the parent's identity plus the name's hash, as catchUp's folder records
        // store it.
        folder.place.parentDev = parent.dev;
        folder.place.parentIno = parent.ino;
        folder.place.nameHash = nameHash(top->second);
        // rootOf climbs to the top node; entries under a detached node belong to no root and join
        // no job.
        const int root = rootOf(top->first);
        for (CatchUpJob& job : batch)
            if (job.unwatchedOnly && root >= 0 && m_roots[std::size_t(root)].path == job.root)
                job.only.push_back(folder);
        ++top;
    }
    // Degraded only by folders that are gone: nothing left to scan.
    batch.erase(
        std::remove_if(batch.begin(), batch.end(),
                       [](const CatchUpJob& j) { return j.unwatchedOnly && j.only.empty(); }),
        batch.end());
    // An unwatched-only job with an empty only list would be walked by catchUp as a full catch-up
    // and save the whole root's state. Each job also records m_losses, so that saveScannedState
    // can discard results overtaken by lost events or root changes.
    for (CatchUpJob& job : batch)
        job.losses = m_losses;
    if (batch.empty()) {
        if (m_starting) {
            m_starting = false;
            QMetaObject::invokeMethod(
                this, [this] { catchUpFinished({}); }, Qt::QueuedConnection);
        }
        return;
    }
    m_catchUpRunning = true;
    // Copied into the thread, where only is set per job.
    CatchUpOptions options;
    options.excluded = m_sources.excluded;
    options.cancel = &m_cancel;
    // Runs the jobs one after another off the watcher's thread, and m_cancel stops them. Complete
    // unwatched-only results are handed back, to be saved on the watcher's thread.
    m_catchUpThread = std::thread([this, batch = std::move(batch), options]() mutable {
        std::vector<PartialScan> partial;
        for (CatchUpJob& job : batch) {
            options.only = job.only;
            CatchUpResult r = catchUp(job.root, options);
            // Traced only when something was marked or failed, or the root was new or its clock
            // untrusted.
            if (r.complete && (r.marked || r.failed || r.newRoot || r.clockSetBack))
                trace(
                    QStringLiteral("Nachgeholt: %1 — %2 %3 geprüft, %4 als ausstehend "
                                   "markiert%5%6")
                        .arg(copy_engine::displayPath(job.root))
                        .arg(r.files)
                        .arg(forCount(std::int64_t(r.files), QStringLiteral("Datei"),
                                      QStringLiteral("Dateien")))
                        .arg(r.marked)
                        .arg(r.newRoot ? QStringLiteral(" (neuer Quellordner)") : QString())
                        .arg(r.clockSetBack ? QStringLiteral(" (Uhr zurückgestellt)") : QString()));
            if (job.unwatchedOnly && r.complete)
                partial.push_back({std::move(job), std::move(r)});
        }
        // Queued, so catchUpFinished runs on the watcher's thread, which owns the tree.
        QMetaObject::invokeMethod(
            this,
            [this, partial = std::move(partial)]() mutable { catchUpFinished(std::move(partial)); },
            Qt::QueuedConnection);
    });
}

void ChangeWatcher::catchUpFinished(std::vector<PartialScan> partial) {
    m_starting = false;
    if (m_catchUpThread.joinable())
        m_catchUpThread.join();
    m_catchUpRunning = false;
    // Partial results are merged with the watched tree here, on the watcher's thread.
    for (const PartialScan& scan : partial)
        saveScannedState(scan);
    partial.clear();
    // Roots become live, and states are saved, only once the whole queue is done.
    if (!m_catchUpQueue.empty()) {
        runCatchUps();
        return;
    }
    for (Root& r : m_roots)
        r.live = r.node >= 0 && !r.degraded;
    saveStates();
    // The walk's lists were freed in the arenas of threads that have ended; give their
    // pages back, or they stay resident as long as the companion watches.
    ::malloc_trim(0);
    // Moved out first, so a callback that calls flush again fills a fresh list.
    auto waiters = std::move(m_flushWaiters);
    m_flushWaiters.clear();
    for (auto& done : waiters)
        done();
    emit caughtUp();
}

// Builds the root's state from the watched tree plus the folders the partial scan met, with the
// moment taken from the scan's start.
void ChangeWatcher::saveScannedState(const PartialScan& scan) {
    // Events read first: the watched folders are known up to now only once they are.
    readEvents(true);
    finishMoves(true);
    const auto root = std::find_if(m_roots.begin(), m_roots.end(),
                                   [&](const Root& r) { return r.path == scan.job.root; });
    if (scan.job.losses != m_losses || root == m_roots.end() || root->node < 0)
        return; // events were lost, or the folder changed: the next full catch-up saves
    const std::optional<RootState> old = loadRootState(root->path);
    RootState state;
    state.root = root->path;
    // The scan's start, not now, is used: a change made during the scan, in a folder it had
    // already passed, must stay unknown.
    state.knownUntilNs = scan.result.startedNs - kCtimeMarginNs;
    state.savedBoottimeNs = boottimeNs();
    state.bootId = bootId();
    // The scan looked at part of the folder: what the last complete walk knew of markers
    // holds for the rest, and is kept for all.
    if (old && trustedKnownUntil(*old, realtimeNs(), state.savedBoottimeNs, state.bootId) != 0)
        state.markersKnownNs = std::min(old->markersKnownNs, state.knownUntilNs);
    // Watched folders keep their old flags and are followed by the scanned ones.
    state.folders = watchedRecords(root->node, old ? &*old : nullptr);
    state.folders.insert(state.folders.end(), scan.result.met.begin(), scan.result.met.end());
    state.sortFolders();
    saveRootState(state);
}

// ---- requests --------------------------------------------------------------------------

void ChangeWatcher::flush(std::function<void()> done) {
    // Events are read and moves settled before the roots are checked, and only then are the
    // unwatched parts scanned.
    readEvents(true);
    finishMoves(true);
    // A source folder moved, replaced, or made since: looked at again.
    m_rootsMoved = false;
    checkRoots();
    scanUnwatched();
    // done then runs from catchUpFinished, once the queued catch-ups have ended.
    if (m_catchUpRunning || m_starting) {
        m_flushWaiters.push_back(std::move(done));
        return;
    }
    done();
}

QJsonObject ChangeWatcher::status() const {
    QJsonObject s;
    const bool degraded =
        std::any_of(m_roots.begin(), m_roots.end(), [](const Root& r) { return r.degraded; });
    std::uint64_t unwatched = 0;
    for (const Root& r : m_roots)
        unwatched += r.unwatched;
    // starting comes first, then catching-up, then degraded; otherwise the state is watching.
    QString state = QStringLiteral("watching");
    if (m_starting)
        state = QStringLiteral("starting");
    else if (m_catchUpRunning)
        state = QStringLiteral("catching-up");
    else if (degraded)
        state = QStringLiteral("degraded");
    s.insert(QStringLiteral("state"), state);
    s.insert(QStringLiteral("folders"), qint64(m_byWd.size()));
    s.insert(QStringLiteral("roots"), qint64(m_sources.roots.size()));
    s.insert(QStringLiteral("unwatched"), qint64(unwatched));
    s.insert(QStringLiteral("reason"), degraded ? m_reason : QString());
    s.insert(QStringLiteral("needed"), qint64(m_byWd.size() + unwatched));
    s.insert(QStringLiteral("limit"), qint64(systemLimit()));
    s.insert(QStringLiteral("pid"), qint64(::getpid()));
    return s;
}

void ChangeWatcher::scheduleSave() {
    // Not restarted while running, so a save happens at most saveDelayMs after the first change,
    // however many follow.
    if (!m_saveTimer.isActive())
        m_saveTimer.start(m_options.saveDelayMs);
}

// Writes a state for each configured source folder under a live root, built from the watched tree
// at this moment. A nested source gets its own state from its node in the outer root's tree. The
// journal is compacted at the end.
void ChangeWatcher::saveStates() {
    m_saveTimer.stop();
    // Nothing is watched when start has not opened the instance.
    if (m_fd < 0)
        return;
    // Only what was handled counts as known.
    readEvents(true);
    finishMoves(true);
    const std::int64_t now = realtimeNs();
    for (const std::string& source : m_sources.roots) {
        // The watched folder at `source`: a root itself or a folder below one.
        int node = -1;
        const Root* owner = nullptr;
        for (const Root& r : m_roots) {
            if (r.node < 0 || !isSameOrBelow(source, r.path))
                continue;
            owner = &r;
            node = r.node;
            // A nested source is looked up name by name from the root's node, and a missing name
            // ends in -1. For root "/home/u" and source "/home/u/docs/x", rest is "docs/x", looked
            // up as "docs" then "x"; under root "/" no separator is skipped.
            if (source.size() > r.path.size()) {
                const std::string rest = source.substr(r.path.size() + (r.path == "/" ? 0 : 1));
                for (std::size_t start = 0; node >= 0 && start <= rest.size();) {
                    const std::size_t slash = std::min(rest.find('/', start), rest.size());
                    node = findChild(node, rest.substr(start, slash - start));
                    start = slash + 1;
                }
            }
            break;
        }
        // A root that is not live has a catch-up pending or parts unwatched, so no moment can be
        // vouched for.
        if (!owner || !owner->live || node < 0)
            continue; // the catch-up saves what periodic scans cover
        RootState state;
        state.root = source;
        // Everything up to now, less the margin, counts as known, since every event so far was
        // read above.
        state.knownUntilNs = now - kCtimeMarginNs;
        state.savedBoottimeNs = boottimeNs();
        state.bootId = bootId();
        // What the last walk knew of markers stays as it was: no watch sees an attribute
        // change. Unless the clock was set back since: then nothing of it is trusted.
        const std::optional<RootState> old = loadRootState(source);
        if (old && trustedKnownUntil(*old, now, state.savedBoottimeNs, state.bootId) != 0)
            state.markersKnownNs = std::min(old->markersKnownNs, state.knownUntilNs);
        state.folders = watchedRecords(node, old ? &*old : nullptr);
        state.sortFolders();
        saveRootState(state);
    }
    compactJournal();
}

// Walks node's subtree depth-first. node itself gets no place, as it is the state's top; every
// other folder gets its parent's device and inode and its name's hash. Flags come from the old
// state's record with the same identity.
std::vector<FolderRecord> ChangeWatcher::watchedRecords(int node, const RootState* old) const {
    std::vector<FolderRecord> out;
    std::vector<std::pair<int, std::uint64_t>> stack{{node, 0}};
    while (!stack.empty()) {
        const auto [n, hash] = stack.back();
        stack.pop_back();
        const Node& x = m_nodes[std::size_t(n)];
        FolderRecord f;
        f.dev = x.dev;
        f.ino = x.ino;
        if (n != node) {
            const Node& p = m_nodes[std::size_t(x.parent)];
            f.parentDev = p.dev;
            f.parentIno = p.ino;
            f.nameHash = hash;
        }
        if (old)
            if (const FolderRecord* before = old->find(f.dev, f.ino))
                f.flags = before->flags;
        out.push_back(f);
        for (const int c : x.children)
            stack.emplace_back(c, nameHash(m_nodes[std::size_t(c)].name));
    }
    return out;
}

} // namespace watch
