// Change marking on real folders with real inotify: the companion's watcher, the catch-up,
// the journal of the program's own "done" markings, and the run that catches up itself.

#include "catch_up.h"
#include "change_watcher.h"
#include "clock.h"
#include "config.h"
#include "copy_engine.h"
#include "dbzugriff.h"
#include "done_journal.h"
#include "folder_copy_thread.h"
#include "mainwindow.h"
#include "marker_io.h"
#include "root_state.h"
#include "run_preparation.h"
#include "testsupport.h"
#include "trace.h"
#include "unprivileged.h"
#include "watch_paths.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <functional>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

std::string raw(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

QString marker(const QString& path) {
    char buf[64];
    const ssize_t n = ::lgetxattr(raw(path).c_str(), "user.backup", buf, sizeof buf);
    return n < 0 ? QStringLiteral("<none>") : QString::fromUtf8(buf, int(n));
}

void write(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

void append(const QString& path, const QByteArray& content) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::Append));
    f.write(content);
}

// Marks a file "done" the way the copy worker does: through the open file, and with the
// record the worker adds to the journal.
void markDoneLikeTheProgram(const QString& path, watch::DoneJournal& journal) {
    const int fd = ::open(raw(path).c_str(), O_RDONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    const copy_engine::MarkResult r = copy_engine::markBackedUp("Linux", raw(path), fd);
    ::close(fd);
    QCOMPARE(r.status, copy_engine::MarkResult::Status::Marked);
    QVERIFY(r.inode != 0);
    journal.add(r.device, r.inode, r.ctimeSec * 1'000'000'000 + r.ctimeNsec);
}

QStringList filesBelow(const QString& root) {
    QStringList out;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(root).relativeFilePath(it.next());
    out.sort();
    return out;
}

// Runs one incremental worker over `source` into `destination` as a run without a
// companion does (catching up first); returns the files it copied.
long long incrementalWorkerRun(const QString& source, const QString& destination,
                               QStringList* labels = nullptr) {
    config.backup_mode = BackupMode::Zuwachs;
    config.dateienkopiertgesamt = 0;
    QDir().mkpath(destination);
    FolderCopyThread worker(source, destination);
    worker.setCatchUpFirst(true);
    bool finished = false;
    QObject::connect(&worker, &FolderCopyThread::finished,
                     [&](const QString&) { finished = true; });
    if (labels)
        QObject::connect(&worker, &FolderCopyThread::label,
                         [labels](const QString& t) { labels->append(t); });
    worker.start();
    QElapsedTimer clock;
    clock.start();
    while (!finished && clock.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    worker.wait();
    QCoreApplication::processEvents();
    return config.dateienkopiertgesamt.load();
}

using Change = std::function<void(const QString& src, const QString& outside)>;

} // namespace

class TestChangeMarking : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> home;
    std::unique_ptr<QTemporaryDir> dir;
    QString src, outside, target;

    void makeSet(const QStringList& sources) {
        ensure_database_exists();
        const qint64 id = dbspeichern("INSERT INTO tblBackups (b_bez, b_backuptyp, b_zielpfad, "
                                      "b_aenderungdat) VALUES (?, ?, ?, ?);",
                                      {"Zuwachs", "Zuwachs", target, "2026-01-01_10:00:00"});
        for (const QString& s : sources)
            dbspeichern("INSERT INTO tblPfade(p_pfad, p_b_id) VALUES (?, ?);",
                        {s, QString::number(id)});
    }

    // A source folder whose every file the program has backed up: a first catch-up (the
    // folder is new), then every file marked "done" with its journal record.
    void backedUpBaseline() {
        write(src + "/alt.txt", "alt");
        write(src + "/unten/tief.txt", "tief");
        write(src + "/unten/bleibt.txt", "bleibt");
        write(src + "/nur-lesbar.txt", "ro");
        QVERIFY(::chmod(raw(src + "/nur-lesbar.txt").c_str(), 0444) == 0);
        const watch::CatchUpResult first = watch::catchUp(watch::normalizedRoot(src));
        QVERIFY(first.complete && first.newRoot);
        QCOMPARE(first.marked, quint64(4));
        watch::DoneJournal journal(watch::normalizedRoot(src));
        for (const QString& f : filesBelow(src))
            markDoneLikeTheProgram(src + "/" + f, journal);
        journal.flush();
        QCOMPARE(marker(src + "/alt.txt"), QStringLiteral("done"));
    }

    std::unique_ptr<watch::ChangeWatcher> startWatcher(watch::ChangeWatcher::Options options = {}) {
        auto w = std::make_unique<watch::ChangeWatcher>(options);
        QSignalSpy caught(w.get(), &watch::ChangeWatcher::caughtUp);
        QString error;
        if (!w->start(&error)) {
            qWarning() << error;
            return nullptr;
        }
        if (!caught.wait(30000))
            return nullptr;
        return w;
    }

    static void flush(watch::ChangeWatcher& w) {
        bool done = false;
        w.flush([&] { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, 30000);
    }

private slots:
    void init() {
        home = std::make_unique<TempHome>();
        dir = std::make_unique<QTemporaryDir>();
        src = dir->path() + "/Quelle";
        outside = dir->path() + "/Woanders";
        target = dir->path() + "/Ziel";
        QDir().mkpath(src);
        QDir().mkpath(outside);
        QDir().mkpath(target);
        config.reset();
    }

    void cleanup() {
        dir.reset();
        home.reset();
        config.reset();
    }

    // Every kind of change is marked, whether the companion watched it happen (live) or
    // found it at its start (downtime); what did not change keeps "done".
    void changesAreMarkedPending_data() {
        QTest::addColumn<bool>("live");
        QTest::addColumn<Change>("change");
        QTest::addColumn<QStringList>("pending");

        const QList<std::tuple<const char*, Change, QStringList>> changes{
            {"a write",
             [](const QString& s, const QString&) { append(s + "/unten/tief.txt", "+"); },
             {"unten/tief.txt"}},
            {"a new file",
             [](const QString& s, const QString&) { write(s + "/neu.txt", "n"); },
             {"neu.txt"}},
            {"a file moved in",
             [](const QString& s, const QString& o) {
                 write(o + "/herein.txt", "h");
                 QVERIFY(::rename(raw(o + "/herein.txt").c_str(), raw(s + "/herein.txt").c_str()) ==
                         0);
             },
             {"herein.txt"}},
            {"a new folder filled at once",
             [](const QString& s, const QString&) {
                 QVERIFY(QDir().mkpath(s + "/frisch/a/b"));
                 write(s + "/frisch/1.txt", "1");
                 write(s + "/frisch/a/b/2.txt", "2");
             },
             {"frisch/1.txt", "frisch/a/b/2.txt"}},
            {"a folder made in a folder that held none",
             [](const QString& s, const QString&) {
                 // "unten" held files only: watched without being listed.
                 QVERIFY(QDir().mkpath(s + "/unten/neu"));
                 write(s + "/unten/neu/datei.txt", "d");
             },
             {"unten/neu/datei.txt"}},
            {"a folder renamed into the source",
             [](const QString& s, const QString& o) {
                 write(o + "/mappe/x.txt", "x");
                 write(o + "/mappe/innen/y.txt", "y");
                 // Backed up elsewhere before: its files carry "done".
                 setxattr(raw(o + "/mappe/x.txt").c_str(), "user.backup", "done", 4, 0);
                 setxattr(raw(o + "/mappe/innen/y.txt").c_str(), "user.backup", "done", 4, 0);
                 QVERIFY(::rename(raw(o + "/mappe").c_str(), raw(s + "/mappe").c_str()) == 0);
             },
             {"mappe/innen/y.txt", "mappe/x.txt"}},
            {"a folder renamed inside the source",
             [](const QString& s, const QString&) {
                 QVERIFY(::rename(raw(s + "/unten").c_str(), raw(s + "/umbenannt").c_str()) == 0);
             },
             {"umbenannt/bleibt.txt", "umbenannt/tief.txt"}},
            {"an old mtime restored",
             [](const QString& s, const QString&) {
                 write(s + "/alt.txt", "vom Archiv");
                 const timespec times[2] = {{978307200, 0}, {978307200, 0}}; // 2001
                 QVERIFY(::utimensat(AT_FDCWD, raw(s + "/alt.txt").c_str(), times, 0) == 0);
             },
             {"alt.txt"}},
            {"a read-only file replaced",
             [](const QString& s, const QString&) {
                 const QString p = s + "/nur-lesbar.txt";
                 QVERIFY(::unlink(raw(p).c_str()) == 0);
                 write(p, "neu");
                 QVERIFY(::chmod(raw(p).c_str(), 0444) == 0);
             },
             {"nur-lesbar.txt"}},
        };
        for (const bool live : {true, false})
            for (const auto& [name, change, pending] : changes)
                QTest::addRow("%s, %s", name, live ? "live" : "downtime")
                    << live << change << pending;
    }

    void changesAreMarkedPending() {
        QFETCH(bool, live);
        QFETCH(Change, change);
        QFETCH(QStringList, pending);
        makeSet({src});
        backedUpBaseline();

        std::unique_ptr<watch::ChangeWatcher> w;
        if (live) {
            w = startWatcher();
            QVERIFY(w);
            // Its start found nothing: the program's own markings are no changes.
            for (const QString& f : filesBelow(src))
                QCOMPARE(marker(src + "/" + f), QStringLiteral("done"));
        }
        change(src, outside);
        if (live) {
            for (const QString& f : pending)
                QTRY_COMPARE_WITH_TIMEOUT(marker(src + "/" + f), QStringLiteral("pending"), 10000);
            flush(*w);
        } else {
            w = startWatcher(); // the catch-up at its start
            QVERIFY(w);
        }
        for (const QString& f : filesBelow(src)) {
            QCOMPARE(marker(src + "/" + f),
                     pending.contains(f) ? QStringLiteral("pending") : QStringLiteral("done"));
        }
        struct stat st;
        if (::stat(raw(src + "/nur-lesbar.txt").c_str(), &st) == 0)
            QCOMPARE(st.st_mode & 07777, mode_t(0444)); // the exact mode stays
    }

    void ownDoneMarkingIsLeftAlone() {
        write(src + "/a.txt", "a");
        makeSet({src});
        auto w = startWatcher();
        QVERIFY(w);
        QCOMPARE(marker(src + "/a.txt"), QStringLiteral("pending")); // new source folder
        {
            watch::DoneJournal journal(watch::normalizedRoot(src));
            markDoneLikeTheProgram(src + "/a.txt", journal);
        }
        flush(*w);
        QCOMPARE(marker(src + "/a.txt"), QStringLiteral("done"));
        // Nor after a restart, when the catch-up compares the ctime the marking changed.
        w->saveStates();
        w.reset();
        w = startWatcher();
        QVERIFY(w);
        QCOMPARE(marker(src + "/a.txt"), QStringLiteral("done"));
    }

    void targetFolderIsLeftOut() {
        target = src + "/Sicherungen";
        QDir().mkpath(target);
        makeSet({src});
        auto w = startWatcher();
        QVERIFY(w);
        write(target + "/kopie.txt", "k");
        write(src + "/echt.txt", "e");
        QTRY_COMPARE_WITH_TIMEOUT(marker(src + "/echt.txt"), QStringLiteral("pending"), 10000);
        flush(*w);
        QCOMPARE(marker(target + "/kopie.txt"), QStringLiteral("<none>"));
    }

    void queueOverflowEndsInCatchUp() {
        makeSet({src});
        backedUpBaseline();
        auto w = startWatcher();
        QVERIFY(w);
        TraceCapture traces;
        // No event is read while the files are made: the kernel's queue overflows.
        bool ok = false;
        QFile limitFile("/proc/sys/fs/inotify/max_queued_events");
        QVERIFY(limitFile.open(QIODevice::ReadOnly));
        const int queued = limitFile.readAll().trimmed().toInt(&ok);
        QVERIFY(ok);
        const int files = queued / 2 + 100; // each raises at least two events
        for (int i = 0; i < files; ++i)     // in a watched folder, so each raises its events
            write(QStringLiteral("%1/unten/flut-%2.txt").arg(src).arg(i), "f");
        append(src + "/alt.txt", "+");
        QTRY_VERIFY_WITH_TIMEOUT(
            traces.lines().contains(
                "Ereignis-Warteschlange übergelaufen: Nachholen über alle Quellordner"),
            30000);
        flush(*w);
        QCOMPARE(marker(src + "/alt.txt"), QStringLiteral("pending"));
        QCOMPARE(marker(QStringLiteral("%1/unten/flut-%2.txt").arg(src).arg(files - 1)),
                 QStringLiteral("pending"));
        QCOMPARE(marker(src + "/unten/bleibt.txt"), QStringLiteral("done"));
        // The watches were kept: a later write is seen live again.
        append(src + "/unten/bleibt.txt", "+");
        QTRY_COMPARE_WITH_TIMEOUT(marker(src + "/unten/bleibt.txt"), QStringLiteral("pending"),
                                  10000);
    }

    void watchLimitEndsInPeriodicScansWithOneNotice() {
        for (const char* f : {"a/1.txt", "b/2.txt", "c/3.txt", "d/e/4.txt"})
            write(src + "/" + f, "x");
        makeSet({src});
        watch::ChangeWatcher::Options options;
        options.watchBudget = 3; // of the 6 folders
        options.periodicScanMs = 300;
        auto w = std::make_unique<watch::ChangeWatcher>(options);
        QSignalSpy notices(w.get(), &watch::ChangeWatcher::notice);
        QSignalSpy caught(w.get(), &watch::ChangeWatcher::caughtUp);
        QString error;
        QVERIFY2(w->start(&error), qPrintable(error));
        QVERIFY(caught.wait(30000));
        QCOMPARE(notices.count(), 1);
        const QString text = notices.first().first().toString();
        QVERIFY2(text.contains("6 Ordner brauchen je eine Überwachung"), qPrintable(text));
        QVERIFY2(text.contains("fs.inotify.max_user_watches"), qPrintable(text));
        QCOMPARE(w->status().value("state").toString(), QStringLiteral("degraded"));
        QCOMPARE(w->status().value("folders").toInt(), 3);
        QCOMPARE(w->status().value("unwatched").toInt(), 3);

        // Nothing watches the last folders, yet a periodic scan finds their changes.
        for (const QString& f : filesBelow(src))
            QVERIFY(::setxattr(raw(src + "/" + f).c_str(), "user.backup", "done", 4, 0) == 0);
        // Backdate nothing: the scan must see the write by its ctime.
        QTest::qWait(50);
        append(src + "/d/e/4.txt", "+");
        QDir().mkpath(src + "/f");
        write(src + "/f/5.txt", "neu");
        QTRY_COMPARE_WITH_TIMEOUT(marker(src + "/d/e/4.txt"), QStringLiteral("pending"), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(marker(src + "/f/5.txt"), QStringLiteral("pending"), 15000);
        QCOMPARE(notices.count(), 1); // told once
    }

    // Not even the source folder gets a watch: all of it is scanned, and the notice speaks
    // of the one folder in the singular.
    void watchLimitOnTheSourceFolderItself() {
        write(src + "/a.txt", "a");
        makeSet({src});
        watch::ChangeWatcher::Options options;
        options.watchBudget = 0;
        options.periodicScanMs = 300;
        auto w = std::make_unique<watch::ChangeWatcher>(options);
        QSignalSpy notices(w.get(), &watch::ChangeWatcher::notice);
        QSignalSpy caught(w.get(), &watch::ChangeWatcher::caughtUp);
        QString error;
        QVERIFY2(w->start(&error), qPrintable(error));
        QVERIFY(caught.wait(30000));
        QCOMPARE(notices.count(), 1);
        const QString text = notices.first().first().toString();
        QVERIFY2(text.contains("1 Ordner braucht eine Überwachung, erlaubt sind"),
                 qPrintable(text));
        QVERIFY2(text.contains("1 Ordner wird jede Sekunde durchsucht."), qPrintable(text));
        QCOMPARE(w->status().value("folders").toInt(), 0);
        QVERIFY(::setxattr(raw(src + "/a.txt").c_str(), "user.backup", "done", 4, 0) == 0);
        QTest::qWait(50);
        append(src + "/a.txt", "+");
        QTRY_COMPARE_WITH_TIMEOUT(marker(src + "/a.txt"), QStringLiteral("pending"), 15000);
    }

    void sourceFoldersFollowTheDatabase() {
        makeSet({src});
        watch::ChangeWatcher::Options options;
        options.dbSettleMs = 50;
        auto w = std::make_unique<watch::ChangeWatcher>(options);
        QSignalSpy caught(w.get(), &watch::ChangeWatcher::caughtUp);
        QString error;
        QVERIFY2(w->start(&error), qPrintable(error));
        QVERIFY(caught.wait(30000));
        write(outside + "/vorher.txt", "v");
        QTest::qWait(100);
        QCOMPARE(marker(outside + "/vorher.txt"), QStringLiteral("<none>"));
        // A second source folder added by the program: new as a whole, then watched.
        dbspeichern("INSERT INTO tblPfade(p_pfad, p_b_id) VALUES (?, ?);",
                    {outside, QStringLiteral("1")});
        QTRY_COMPARE_WITH_TIMEOUT(marker(outside + "/vorher.txt"), QStringLiteral("pending"),
                                  10000);
        write(outside + "/nachher.txt", "n");
        QTRY_COMPARE_WITH_TIMEOUT(marker(outside + "/nachher.txt"), QStringLiteral("pending"),
                                  10000);
    }

    void clockSetBackIsNotTrusted_data() {
        QTest::addColumn<qint64>("savedAheadNs");
        QTest::addColumn<qint64>("bootAheadNs");
        QTest::addColumn<bool>("trusted");
        const qint64 s = 1'000'000'000;
        QTest::addRow("clock as it was") << -60 * s << -60 * s << true;
        QTest::addRow("now before the saved moment") << 60 * s << 0LL << false;
        QTest::addRow("less wall time than time since boot") << -60 * s << -3600 * s << false;
    }

    void clockSetBackIsNotTrusted() {
        QFETCH(qint64, savedAheadNs);
        QFETCH(qint64, bootAheadNs);
        QFETCH(bool, trusted);
        const qint64 now = watch::realtimeNs();
        const qint64 boot = watch::boottimeNs();
        watch::RootState state;
        state.knownUntilNs = now + savedAheadNs - watch::kCtimeMarginNs;
        state.savedBoottimeNs = boot + bootAheadNs;
        state.bootId = watch::bootId();
        QCOMPARE(watch::trustedKnownUntil(state, now, boot, watch::bootId()) != 0, trusted);
    }

    // Without a companion the run catches up itself: after changes made meanwhile the first
    // run copies exactly them, the second nothing.
    void twoIncrementalRunsAfterDowntime() {
        backedUpBaseline();
        append(src + "/unten/tief.txt", "+");
        write(src + "/neu.txt", "n");
        QStringList labels;
        QCOMPARE(incrementalWorkerRun(src, target + "/1", &labels), 2LL);
        QCOMPARE(filesBelow(target + "/1"), (QStringList{"neu.txt", "unten/tief.txt"}));
        QVERIFY(labels.contains(watch::catchUpStatus(0)));
        QVERIFY2(watch::catchUpStatus(0).contains("„Änderungsüberwachung…“"),
                 qPrintable(watch::catchUpStatus(0)));
        QCOMPARE(incrementalWorkerRun(src, target + "/2"), 0LL);
        QCOMPARE(filesBelow(target + "/2"), QStringList());
        append(src + "/alt.txt", "+");
        QCOMPARE(incrementalWorkerRun(src, target + "/3"), 1LL);
    }

    // A catch-up reads no marker where the ctime shows it unchanged since the last walk met
    // it. What changed a marker moved the ctime too, and is read again.
    void changedMarkerIsReadAgain_data() {
        QTest::addColumn<QByteArray>("value"); // empty: removed
        QTest::addColumn<QString>("expected");
        QTest::addRow("removed") << QByteArray() << "pending";
        QTest::addRow("set to another value") << QByteArray("kopiert") << "pending";
        QTest::addRow("set to pending by hand") << QByteArray("pending") << "pending";
    }

    void changedMarkerIsReadAgain() {
        QFETCH(QByteArray, value);
        QFETCH(QString, expected);
        backedUpBaseline();
        const std::string root = watch::normalizedRoot(src);
        // A walk that starts later than the markings (by the margin for the coarse clock):
        // the next one may leave every file alone that did not change since.
        QTest::qWait(int(watch::kCtimeMarginNs / 1'000'000) + 100);
        QCOMPARE(watch::catchUp(root).marked, quint64(0));
        const std::string file = raw(src + "/unten/tief.txt");
        if (value.isEmpty())
            QVERIFY(::removexattr(file.c_str(), "user.backup") == 0);
        else
            QVERIFY(::setxattr(file.c_str(), "user.backup", value.constData(),
                               std::size_t(value.size()), 0) == 0);
        const watch::CatchUpResult r = watch::catchUp(root);
        QCOMPARE(marker(src + "/unten/tief.txt"), expected);
        QCOMPARE(r.marked, quint64(expected == "pending" && value != "pending" ? 1 : 0));
        for (const QString& f : filesBelow(src))
            if (f != "unten/tief.txt")
                QCOMPARE(marker(src + "/" + f), QStringLiteral("done"));
    }

    // Watching sees no attribute change: a marker removed while the companion ran is found
    // by the catch-up after its restart, although a later save knew the moment after it.
    void markerRemovedWhileWatchingIsFoundAfterRestart() {
        makeSet({src});
        backedUpBaseline();
        QTest::qWait(int(watch::kCtimeMarginNs / 1'000'000) + 100);
        auto w = startWatcher();
        QVERIFY(w);
        QVERIFY(::removexattr(raw(src + "/alt.txt").c_str(), "user.backup") == 0);
        QTest::qWait(int(watch::kCtimeMarginNs / 1'000'000) + 100);
        w->saveStates();
        QCOMPARE(marker(src + "/alt.txt"), QStringLiteral("<none>"));
        w.reset();
        w = startWatcher();
        QVERIFY(w);
        QCOMPARE(marker(src + "/alt.txt"), QStringLiteral("pending"));
        QCOMPARE(marker(src + "/unten/bleibt.txt"), QStringLiteral("done"));
    }

    // A file that could not be marked keeps no marker and an old ctime: the next catch-up
    // must try again rather than take it for one the last walk left marked.
    void unmarkableFileIsTriedAgain() {
        QTemporaryDir own;
        const QString folder = own.path();
        write(folder + "/Quelle/innen/eigen.txt", "e");
        QVERIFY(unprivileged::handOver(folder));
        // Root's own file in the user's folder: readable, but not the user's to mark.
        write(folder + "/Quelle/innen/fremd.txt", "f");
        RUN_UNPRIVILEGED([folder]() -> QString {
            qputenv("HOME", QFile::encodeName(folder));
            const std::string root = watch::normalizedRoot(folder + "/Quelle");
            // Both walks start well after the folder and its files were made.
            QThread::msleep(watch::kCtimeMarginNs / 1'000'000 + 100);
            const watch::CatchUpResult first = watch::catchUp(root);
            const watch::CatchUpResult second = watch::catchUp(root);
            if (first.failed != 1 || second.failed != 1)
                return QStringLiteral("failed %1, then %2").arg(first.failed).arg(second.failed);
            if (marker(folder + "/Quelle/innen/eigen.txt") != "pending")
                return "own file: " + marker(folder + "/Quelle/innen/eigen.txt");
            return QString();
        });
    }

    // With too few watches, periodic scans look at the folders without one, and save a
    // state that a restart builds on: nothing found twice, nothing taken for new.
    void periodicScansLookOnlyAtFoldersWithoutWatch() {
        makeSet({src});
        backedUpBaseline(); // alt.txt, nur-lesbar.txt; unten/tief.txt, unten/bleibt.txt
        watch::ChangeWatcher::Options options;
        options.watchBudget = 1; // the source folder itself, not "unten"
        options.periodicScanMs = 200;
        auto w = startWatcher(options);
        QVERIFY(w);
        QCOMPARE(w->status().value("unwatched").toInt(), 1);
        TraceCapture traces;
        append(src + "/unten/tief.txt", "+");
        QTRY_COMPARE_WITH_TIMEOUT(marker(src + "/unten/tief.txt"), QStringLiteral("pending"),
                                  15000);
        // Of the four files only the two below "unten" were looked at.
        QTRY_VERIFY_WITH_TIMEOUT(
            traces.lines().filter(" — 2 Dateien geprüft, 1 als ausstehend markiert").size() == 1,
            15000);
        QVERIFY2(traces.lines().filter(" — 4 Dateien geprüft").isEmpty(),
                 qPrintable(traces.lines().join('\n')));
        flush(*w); // the scan has saved its state
        w.reset();
        w = startWatcher(options);
        QVERIFY(w);
        for (const QString& f : filesBelow(src))
            QCOMPARE(marker(src + "/" + f),
                     f == "unten/tief.txt" ? QStringLiteral("pending") : QStringLiteral("done"));
    }

    void journalIsCompactedOnceKnown() {
        backedUpBaseline();
        const QDir journal(watch::journalDir());
        QCOMPARE(journal.entryList({"*.done"}, QDir::Files).size(), 1);
        // A catch-up after the marking knows everything up to its start (less the margin for
        // the coarse clock): the records go.
        QTest::qWait(int(watch::kCtimeMarginNs / 1'000'000) + 100);
        watch::catchUp(watch::normalizedRoot(src));
        watch::compactJournal();
        QCOMPARE(journal.entryList({"*.done"}, QDir::Files).size(), 0);
        for (const QString& f : filesBelow(src))
            QCOMPARE(marker(src + "/" + f), QStringLiteral("done"));
    }

    // As an ordinary user: a read-only file of the user's own is marked and keeps its mode.
    void readOnlyFileOfTheUserIsMarked() {
        QTemporaryDir own;
        QVERIFY(unprivileged::handOver(own.path()));
        const QString folder = own.path();
        RUN_UNPRIVILEGED([folder]() -> QString {
            qputenv("HOME", QFile::encodeName(folder));
            const QString file = folder + "/Quelle/nur-lesbar.txt";
            QDir().mkpath(folder + "/Quelle");
            {
                QFile f(file);
                if (!f.open(QIODevice::WriteOnly))
                    return "cannot write " + file;
                f.write("ro");
            }
            ::chmod(raw(file).c_str(), 0440);
            if (::setxattr(raw(file).c_str(), "user.backup", "done", 4, 0) == 0)
                return "a read-only file took a marker without its write bit";
            const watch::CatchUpResult r =
                watch::catchUp(watch::normalizedRoot(folder + "/Quelle"));
            if (r.marked != 1 || r.failed != 0)
                return QStringLiteral("marked %1, failed %2").arg(r.marked).arg(r.failed);
            if (marker(file) != "pending")
                return "marker " + marker(file);
            struct stat st;
            if (::stat(raw(file).c_str(), &st) != 0 || (st.st_mode & 07777) != 0440)
                return QStringLiteral("mode %1").arg(st.st_mode & 07777, 0, 8);
            return QString();
        });
    }
};

QTEST_MAIN(TestChangeMarking)
#include "tst_change_marking.moc"
