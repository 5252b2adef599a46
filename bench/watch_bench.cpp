// Change marking against its budget: a tree of many files in many folders (warm cache),
// timed catch-up scans, the time to set up every watch, and the companion program's
// memory, idle CPU and marking latency while it watches.
//
//   watch_bench [--files N] [--folders M] [--dir FOLDER] [--tree FOLDER] [--companion PATH]
//               [--only catch-up,setup,degraded,companion]
//
// --tree keeps the tree in FOLDER/src and builds it only when FOLDER holds none of that
// size yet (building a million files takes minutes); everything else starts afresh.
// --only runs some of the four parts.
//
// Run as root it raises fs.inotify.max_user_watches for its own run when the tree needs
// more, and puts the old value back at the end.

#include "catch_up.h"
#include "change_watcher.h"
#include "companion_socket.h"
#include "dbzugriff.h"
#include "done_journal.h"
#include "marker.h"
#include "watch_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

const char kLimitFile[] = "/proc/sys/fs/inotify/max_user_watches";

long readLong(const char* path) {
    QFile f(QString::fromLatin1(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toLong() : -1;
}

bool writeLong(const char* path, long value) {
    QFile f(QString::fromLatin1(path));
    return f.open(QIODevice::WriteOnly) && f.write(QByteArray::number(qint64(value))) > 0;
}

// Puts the system's limit back however the bench ends.
struct LimitGuard {
    long old = -1;
    ~LimitGuard() {
        if (old > 0)
            writeLong(kLimitFile, old);
    }
};

void buildTree(const std::string& root, long files, long folders) {
    const long perFolder = files / folders;
    const long top = std::max(1L, long(std::sqrt(double(folders))));
    long made = 0;
    for (long t = 0; made < folders; ++t) {
        const std::string a = root + "/d" + std::to_string(t);
        ::mkdir(a.c_str(), 0755);
        for (long s = 0; s < top && made < folders; ++s, ++made) {
            const std::string b = a + "/e" + std::to_string(s);
            ::mkdir(b.c_str(), 0755);
            for (long f = 0; f < perFolder; ++f) {
                const std::string file = b + "/f" + std::to_string(f) + ".txt";
                const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd >= 0) {
                    [[maybe_unused]] const ssize_t n = ::write(fd, "x", 1);
                    ::close(fd);
                }
            }
        }
    }
}

double seconds(const QElapsedTimer& t) {
    return double(t.nsecsElapsed()) / 1e9;
}

// CPU time of this process so far (all its threads), in seconds.
double cpuSeconds() {
    struct rusage u;
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The machine is shared: each figure comes with the load it was taken under.
double loadAverage() {
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().split(' ').value(0).toDouble() : -1;
}

// VmRSS (resident now) or VmHWM (the peak so far) of a process, in KiB.
long memoryKiB(qint64 pid, const QByteArray& field = "VmRSS:") {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').first().toLong();
    return -1;
}

long cpuTicks(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = f.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.value(11).toLong() + fields.value(12).toLong(); // utime + stime
}

bool isPending(const std::string& path) {
    char buf[16];
    const ssize_t n = ::lgetxattr(path.c_str(), "user.backup", buf, sizeof buf);
    return n == 7 && std::string(buf, 7) == "pending";
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    long files = 1000000, folders = 100000;
    QString base = QDir::tempPath();
    QString companion =
        QDir(QCoreApplication::applicationDirPath()).filePath("../src/movra9-watch");
    QString tree;
    QStringList parts{"catch-up", "setup", "degraded", "companion"};
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--files")
            files = args[i + 1].toLong();
        else if (args[i] == "--folders")
            folders = args[i + 1].toLong();
        else if (args[i] == "--dir")
            base = args[i + 1];
        else if (args[i] == "--companion")
            companion = args[i + 1];
        else if (args[i] == "--tree")
            tree = args[i + 1];
        else if (args[i] == "--only")
            parts = args[i + 1].split(',');
    }
    QTemporaryDir dir(base + "/watch_bench-XXXXXX");
    const QString home = dir.path() + "/home";
    const QString src = (tree.isEmpty() ? dir.path() : tree) + "/src";
    QDir().mkpath(home);
    qputenv("HOME", QFile::encodeName(home));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home));
    const std::string root = watch::normalizedRoot(src);

    // A kept tree names its size in a file beside it.
    const QString size = QStringLiteral("%1 files in %2 folders").arg(files).arg(folders);
    QFile built(QFileInfo(src).path() + "/built");
    QElapsedTimer t;
    t.start();
    if (tree.isEmpty() || !built.open(QIODevice::ReadOnly) || built.readAll() != size.toUtf8()) {
        built.close();
        if (QFileInfo::exists(src))
            QDir(src).removeRecursively();
        QDir().mkpath(src);
        std::printf("building %ld files in %ld folders under %s\n", files, folders,
                    qPrintable(src));
        std::fflush(stdout);
        buildTree(root, files, folders);
        ::sync();
        std::printf("built in %.1f s\n", seconds(t));
        if (built.open(QIODevice::WriteOnly | QIODevice::Truncate))
            built.write(size.toUtf8());
    } else {
        std::printf("reusing %s under %s\n", qPrintable(size), qPrintable(src));
    }
    built.close();
    {
        // Warm the cache: the budget is for a tree the system has seen.
        t.restart();
        long n = 0;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
            struct stat st;
            n += ::lstat(e.path().c_str(), &st) == 0;
        }
        std::printf("cache warmed in %.1f s (%ld entries)\n", seconds(t), n);
    }

    // The database names the tree as a source folder.
    const QString db = home + "/.movra9/data/zevaviv.db3";
    QDir().mkpath(QFileInfo(db).path());
    QFile::copy(":/data/zevaviv.db3", db);
    QFile::setPermissions(db, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    dbspeichern("INSERT INTO tblBackups (b_bez, b_backuptyp, b_zielpfad, b_aenderungdat) VALUES "
                "(?, ?, ?, ?);",
                {"Bench", "Zuwachs", dir.path() + "/ziel", "2026-01-01_10:00:00"});
    dbspeichern("INSERT INTO tblPfade(p_pfad, p_b_id) VALUES (?, ?);", {src, "1"});

    const long top = std::max(1L, long(std::sqrt(double(folders))));
    if (parts.contains("catch-up")) {
        // Catch-up: the first one takes the new folder as a whole and marks every file; the
        // next ones find nothing changed (the budget's case), then 1,000 changed files.
        t.restart();
        watch::CatchUpResult r = watch::catchUp(root);
        std::printf("catch-up, new source folder (marks all): %.2f s, %llu files, %llu folders, "
                    "%llu marked\n",
                    seconds(t), (unsigned long long)r.files, (unsigned long long)r.folders,
                    (unsigned long long)r.marked);
        // The program marks everything "done" as its copy worker does: through the open file,
        // with a journal record per file.
        {
            watch::DoneJournal journal(root);
            for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
                if (!e.is_regular_file())
                    continue;
                const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
                const copy_engine::MarkResult m = copy_engine::markBackedUp("Linux", e.path(), fd);
                ::close(fd);
                journal.add(m.device, m.inode, m.ctimeSec * 1'000'000'000 + m.ctimeNsec);
            }
        }
        // The markings' inodes written out first: writeback is no part of a quiet tree.
        ::sync();
        QThread::sleep(3);
        watch::catchUp(root); // knows everything up to now
        ::sync();
        QThread::sleep(3);
        std::vector<std::pair<double, double>> unchanged; // wall, CPU
        for (int i = 0; i < 3; ++i) {
            const double cpu = cpuSeconds();
            t.restart();
            r = watch::catchUp(root);
            unchanged.emplace_back(seconds(t), cpuSeconds() - cpu);
            std::printf("  nothing changed, run %d: %.2f s wall, %.2f s CPU (load %.1f)\n", i + 1,
                        unchanged.back().first, unchanged.back().second, loadAverage());
        }
        std::sort(unchanged.begin(), unchanged.end());
        std::printf("catch-up, nothing changed: %.2f s (median of 3, %.2f s CPU; %llu files, "
                    "%llu marked)\n",
                    unchanged[1].first, unchanged[1].second, (unsigned long long)r.files,
                    (unsigned long long)r.marked);
        for (long i = 0; i < 1000; ++i) {
            const std::string f = root + "/d" + std::to_string(i % top) + "/e" +
                                  std::to_string((i / top) % top) + "/f" +
                                  std::to_string(i / (top * top)) + ".txt";
            const int fd = ::open(f.c_str(), O_WRONLY | O_APPEND);
            if (fd >= 0) {
                [[maybe_unused]] const ssize_t n = ::write(fd, "+", 1);
                ::close(fd);
            }
        }
        const double cpu = cpuSeconds();
        t.restart();
        r = watch::catchUp(root);
        std::printf("catch-up, 1000 files changed: %.2f s, %.2f s CPU (%llu marked)\n", seconds(t),
                    cpuSeconds() - cpu, (unsigned long long)r.marked);
    }

    // The watch limit, raised for this run only when the tree needs more.
    LimitGuard guard;
    const long limit = readLong(kLimitFile);
    const long wanted = folders + folders / 2 + 2048;
    if (limit < wanted + std::max(1024L, wanted / 10)) {
        if (::geteuid() == 0 && writeLong(kLimitFile, wanted * 2)) {
            guard.old = limit;
            std::printf("fs.inotify.max_user_watches raised from %ld to %ld for this run\n", limit,
                        wanted * 2);
        } else {
            std::printf("fs.inotify.max_user_watches is %ld: the watcher will be degraded\n",
                        limit);
        }
    }

    // Setting up the watches (in this process: start() walks and watches, then hands the
    // catch-up to its thread). Three times; the last one waits for its catch-up.
    if (parts.contains("setup")) {
        std::vector<double> setups;
        for (int i = 0; i < 3; ++i) {
            watch::ChangeWatcher watcher{watch::ChangeWatcher::Options{}};
            QSignalSpy caught(&watcher, &watch::ChangeWatcher::caughtUp);
            QString error;
            t.restart();
            if (!watcher.start(&error)) {
                std::printf("watcher failed: %s\n", qPrintable(error));
                return 1;
            }
            setups.push_back(seconds(t));
            std::printf("watch set-up %d: %.2f s for %llu folders (load %.1f)\n", i + 1,
                        setups.back(), (unsigned long long)watcher.watchedFolders(), loadAverage());
            if (i == 2) {
                caught.wait(300000);
                std::printf("  then its catch-up done after %.2f s\n", seconds(t));
            }
        }
        std::sort(setups.begin(), setups.end());
        std::printf("watch set-up: %.2f s (median of 3)\n", setups[1]);
    }
    // Too few watches for the tree: a flush (as before a run) scans the folders without a
    // watch only, against a catch-up of the whole tree.
    if (parts.contains("degraded")) {
        watch::ChangeWatcher::Options options;
        options.watchBudget = folders / 2;
        watch::ChangeWatcher watcher{options};
        QSignalSpy caught(&watcher, &watch::ChangeWatcher::caughtUp);
        QString error;
        if (!watcher.start(&error)) {
            std::printf("watcher failed: %s\n", qPrintable(error));
            return 1;
        }
        caught.wait(300000);
        for (int i = 0; i < 2; ++i) {
            bool done = false;
            t.restart();
            watcher.flush([&] { done = true; });
            while (!done)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
            std::printf("degraded (%llu folders watched, %lld not): flush %d %.2f s (load %.1f)\n",
                        (unsigned long long)watcher.watchedFolders(),
                        qint64(watcher.status().value("unwatched").toInteger()), i + 1, seconds(t),
                        loadAverage());
        }
        t.restart();
        watch::catchUp(root);
        std::printf("  a catch-up of the whole tree instead: %.2f s (load %.1f)\n", seconds(t),
                    loadAverage());
    }
    if (!parts.contains("companion"))
        return 0;

    // The companion program itself: memory, idle CPU and latency while it watches.
    QProcess proc;
    proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc.start(companion, {});
    if (!proc.waitForStarted()) {
        std::printf("cannot start %s\n", qPrintable(companion));
        return 1;
    }
    t.restart();
    for (;;) {
        const auto s = watch::askCompanion({{"request", "status"}}, 1000, watch::socketPath());
        if (s && s->value("state").toString() == "watching")
            break;
        if (t.elapsed() > 300000) {
            std::printf("companion did not settle\n");
            return 1;
        }
        QThread::msleep(100);
    }
    std::printf("companion watching after %.2f s (set-up and catch-up at its start)\n", seconds(t));
    const qint64 pid = proc.processId();
    std::printf("companion resident memory while watching: %.1f MiB (peak at its start %.1f MiB)\n",
                memoryKiB(pid) / 1024.0, memoryKiB(pid, "VmHWM:") / 1024.0);
    const long before = cpuTicks(pid);
    QThread::sleep(10);
    const long ticks = cpuTicks(pid) - before;
    std::printf("companion CPU over 10 s with nothing changing: %ld ticks (%.2f s)\n", ticks,
                double(ticks) / double(::sysconf(_SC_CLK_TCK)));
    std::vector<double> latencies;
    for (int i = 0; i < 20; ++i) {
        const std::string f = root + "/d" + std::to_string(i % top) + "/e" +
                              std::to_string((i * 7) % top) + "/f0.txt";
        ::setxattr(f.c_str(), "user.backup", "done", 4, 0);
        QElapsedTimer l;
        const int fd = ::open(f.c_str(), O_WRONLY | O_APPEND);
        [[maybe_unused]] const ssize_t n = ::write(fd, "+", 1);
        ::close(fd);
        l.start();
        while (!isPending(f) && l.elapsed() < 5000)
            ::usleep(200);
        latencies.push_back(double(l.nsecsElapsed()) / 1e6);
        QThread::msleep(50);
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("written file marked pending after close: median %.1f ms, max %.1f ms (20 files)\n",
                latencies[10], latencies.back());
    std::printf("companion resident memory after the writes: %.1f MiB\n", memoryKiB(pid) / 1024.0);
    proc.terminate();
    proc.waitForFinished(30000);
    return 0;
}
