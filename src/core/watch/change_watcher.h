#pragma once

// The companion's watcher: one inotify watch per folder below every source folder, with
// the content events only (never IN_ATTRIB, which the marking itself raises), marking each
// changed file "pending". A new folder is watched first and then walked, since files made
// in it before its watch existed raise no event. What the watches cannot see (a queue
// overflow, the watch limit, network and FUSE file systems, the time it was not running)
// the catch-up finds.

#include "catch_up.h"
#include "root_state.h"
#include "source_roots.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class QSocketNotifier;

namespace watch {

class ChangeWatcher : public QObject {
    Q_OBJECT

public:
    struct Options {
        QString dbPath; // empty: the user's database
        // How many watches this watcher may hold; -1: the system's limit less a share
        // left for other programs. Tests lower it to force the limit.
        std::int64_t watchBudget = -1;
        int periodicScanMs = 10 * 60 * 1000; // catch-up of what no watch covers
        int saveDelayMs = 60 * 1000;         // after changes of the folder tree or the journal
        int dbSettleMs = 500;                // after the database changed
    };

    explicit ChangeWatcher(Options options, QObject* parent = nullptr);
    ~ChangeWatcher() override;

    // Reads the source folders, watches them and starts the catch-up. False with `error`
    // set when the database cannot be read or inotify is not available.
    bool start(QString* error);
    // Marks everything changed before this call, then calls `done`: queued events, a
    // catch-up that runs or is due, and a look at what no watch covers.
    void flush(std::function<void()> done);
    // {"state": "starting"|"catching-up"|"watching"|"degraded", "folders", "roots",
    //  "unwatched", "reason", "needed", "limit"}
    QJsonObject status() const;
    // Writes the state of every source folder that is fully watched and caught up, then
    // drops journal files nobody needs anymore.
    void saveStates();

    std::uint64_t watchedFolders() const { return m_byWd.size(); }

signals:
    // The one notice for the user: what is watched only by periodic scans, and why.
    void notice(const QString& text);
    // A catch-up (all roots queued) has finished.
    void caughtUp();

private:
    struct Node {
        std::string name; // the full path for a root
        int parent = -1;
        int wd = -1;
        std::uint64_t dev = 0;
        std::uint64_t ino = 0;
        std::uint32_t generation = 0;
        std::vector<int> children;
        bool used = false;
    };
    struct Root {
        std::string path;
        int node = -1;
        bool degraded = false;
        bool live = false; // fully watched and caught up since the last loss of events
        std::uint64_t unwatched = 0;
    };
    struct Event {
        int wd;
        std::uint32_t mask;
        std::uint32_t cookie;
        std::string name;
    };
    struct Moved {
        int node;
        std::int64_t sinceNs;
    };
    // A catch-up of one source folder: all of it, or only what no watch covers.
    struct CatchUpJob {
        std::string root;
        bool unwatchedOnly = false;
        std::vector<FolderBelow> only; // filled when it starts
        std::uint64_t losses = 0;      // m_losses when it started
    };
    struct PartialScan {
        CatchUpJob job;
        CatchUpResult result;
    };

    void readEvents(bool all);
    void process(const std::vector<Event>& events);
    void finishMoves(bool force);
    void markFile(const std::string& path);
    void readControl();
    void reloadRoots();
    void applyRoots(const SourceRoots& roots, bool catchUpAll);
    void resyncAll();
    // Walks `path` (below `parent`, or as root `rootIndex`), watching each folder before
    // listing it; with `markFiles` every file found is marked "pending".
    void watchTree(int parent, const std::string& name, int rootIndex, bool markFiles);
    int newNode();
    void attach(int node, int parent, const std::string& name);
    void detach(int node);
    void removeSubtree(int node, bool removeWatches);
    int findChild(int parent, const std::string& name) const;
    std::string nodePath(int node) const;
    int rootOf(int node) const;
    bool excludedFolder(const std::string& path, std::uint64_t dev, std::uint64_t ino) const;
    void checkRoots();
    void startCatchUp(const std::vector<std::string>& roots);
    // The periodic look at degraded source folders: only the folders without a watch.
    void scanUnwatched();
    void runCatchUps();
    void catchUpFinished(std::vector<PartialScan> partial);
    // Saves the state of a degraded source folder: its watched folders (watched since its
    // last complete catch-up, nothing missed) and the folders its scan met.
    void saveScannedState(const PartialScan& scan);
    // The records of the watched folders from `node` down, flags kept from `old`.
    std::vector<FolderRecord> watchedRecords(int node, const RootState* old) const;
    void updateDegradation();
    void scheduleSave();
    std::int64_t systemLimit() const;

    Options m_options;
    int m_fd = -1;
    int m_controlFd = -1;
    int m_dbWd = -1;
    int m_journalWd = -1;
    QSocketNotifier* m_notifier = nullptr;
    QSocketNotifier* m_controlNotifier = nullptr;
    QString m_dbPath;

    SourceRoots m_sources;
    std::vector<Root> m_roots;
    std::vector<Node> m_nodes;
    std::vector<int> m_freeNodes;
    std::unordered_map<int, int> m_byWd;
    std::uint32_t m_generation = 0;
    std::int64_t m_budget = 0;
    std::uint64_t m_lastWalkFolders = 0;
    std::unordered_map<std::uint32_t, Moved> m_moved; // folders moved away, by cookie
    // Folders without a watch in a watched folder (its node, their name): with all below
    // them, what periodic scans look at.
    std::set<std::pair<int, std::string>> m_unwatchedTops;
    std::uint64_t m_losses = 0; // times events were lost (a scan then saves nothing)
    bool m_rootsMoved = false;
    bool m_noticeGiven = false;
    QString m_reason;

    QTimer m_saveTimer;
    QTimer m_dbTimer;
    QTimer m_periodicTimer;
    QTimer m_moveTimer;

    // The catch-up runs on a thread of its own while events keep being handled here.
    std::thread m_catchUpThread;
    std::atomic<bool> m_cancel{false};
    bool m_catchUpRunning = false;
    std::vector<CatchUpJob> m_catchUpQueue;
    std::vector<std::function<void()>> m_flushWaiters;
    bool m_starting = true;
};

} // namespace watch
