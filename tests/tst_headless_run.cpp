// Runs of a set without the window: the real program on the command line on real folders,
// its exit statuses, its protocol entries, the lock that keeps one run per set, and a stop
// by SIGTERM in the middle of a run.

#include "config.h"
#include "dbzugriff.h"
#include "file_copier.h"
#include "headless_run.h"
#include "mainwindow.h"
#include "set_lock.h"
#include "setsfixture.h"
#include "testsupport.h"

#include <QDBusConnection>
#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTest>
#include <QTimer>

#include <csignal>

#include <sys/xattr.h>
#include <unistd.h>

namespace {

// A desktop's notification service, on a session bus of the test's own.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Notice {
        QString summary;
        QString body;
        int urgency = -1;
    };
    QList<Notice> notices;

public slots:
    // Takes the arguments of the Notifications interface's Notify call in its order (application
    // name, replaced id, icon, summary, body, actions, hints, timeout) and keeps only summary,
    // body and the urgency hint; a missing hint reads as 0. The returned id is the running count,
    // so the first notice gets 1.
    uint Notify(const QString&, uint, const QString&, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap& hints, int) {
        notices.append({summary, body, hints.value(QStringLiteral("urgency")).toInt()});
        return uint(notices.size());
    }
};

// A status of -1 means the program did not end within the wait or did not exit normally, and then
// the two outputs are empty.
struct Outcome {
    int status = -1;
    QString out;
    QString err;
};

} // namespace

class TestHeadlessRun : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> home;
    QString root;

    QString path(const QString& rel) const { return QDir(root).filePath(rel); }

    void makeFile(const QString& rel, const QByteArray& content, const char* marker = nullptr) {
        makeFileBelow(root, rel, content, marker);
    }

    qint64 makeSet(const QString& name, const QString& typ, const QString& target,
                   const QStringList& sources) {
        return addSetWithSources(name, typ, target, sources);
    }

    // The real program, without a display, as a script or a timer starts it.
    Outcome movra9(const QStringList& arguments) {
        // Removing the display, the platform plugin and the session bus makes the child start as
        // it would under a timer or a script with no desktop around it.
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        // The child's home is the test's temporary one, so it uses the sets and the protocol this
        // test has written there.
        env.insert(QStringLiteral("HOME"), home->path());
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(MOVRA9_EXE), arguments);
        // After two minutes the default Outcome is returned, so a hung run fails the status
        // comparison instead of stalling the test.
        if (!process.waitForFinished(120000))
            return {};
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }

    // Columns in the order the tests index them: run folder, file count, remark and set id; rows
    // come in the order they were written, so rows[0] is the first run.
    QList<DbRow> protocol() {
        return dbstart("SELECT p_zielordner, p_anzahldateien, p_bem, p_b_id FROM tblProtokoll "
                       "ORDER BY p_id");
    }

    // Hidden and system files are included so a leftover dot-named temporary file would show up;
    // sorting makes the list comparable with a literal one.
    static QStringList filesBelow(const QString& dir) {
        QStringList out;
        QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            out << QDir(dir).relativeFilePath(it.next());
        out.sort();
        return out;
    }

    // Returns an empty string unless the target holds exactly one folder, so a run that made none
    // or several fails the comparison that follows.
    QString onlyRunFolder(const QString& target) {
        const QStringList runs = QDir(target).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        return runs.size() == 1 ? QDir(target).filePath(runs.first()) : QString();
    }

private slots:
    void initTestCase() { prepareGuiTests(); }

    void init() {
        // A fresh home per test, so sets, protocol and lock files never carry over from one test
        // to the next.
        home = std::make_unique<TempHome>();
        root = home->path() + QStringLiteral("/files");
        // The shared configuration is reset so a stop flag set by one test cannot reach the next.
        config.reset();
    }

    void cleanup() {
        // The hook's lambda captures locals of the test that set it, so it must be cleared before
        // those go out of scope.
        copy_engine::FileCopier::setAfterContentHook({});
        home.reset();
        config.reset();
    }

    void fullRunByNameRecordsItsEntry() {
        makeFile("Bilder/a.jpg", "a");
        makeFile("Bilder/2026/b.jpg", "b");
        makeFile("Texte/c.txt", "c");
        QDir().mkpath(path("Ziel"));
        const qint64 id =
            makeSet("Meine Sicherung", "Voll", path("Ziel"), {path("Bilder"), path("Texte")});
        const Outcome run = movra9({QStringLiteral("--run"), QStringLiteral("Meine Sicherung")});
        QCOMPARE(run.status, 0);
        QVERIFY2(run.out.contains(QStringLiteral(
                     "Datensicherung abgeschlossen! 3 Dateien wurden insgesamt kopiert\n")),
                 qPrintable(run.out));
        QVERIFY(run.out.contains(path("Bilder") + QStringLiteral(": 2 Dateien kopiert\n")));
        QVERIFY(run.err.isEmpty());
        const QString runFolder = onlyRunFolder(path("Ziel"));
        // A full run puts everything into one new folder whose name ends in the set type's suffix.
        QVERIFY(runFolder.endsWith(QStringLiteral("_VollSicherung")));
        QCOMPARE(filesBelow(runFolder),
                 (QStringList{"Bilder/2026/b.jpg", "Bilder/a.jpg", "Texte/c.txt"}));
        const QList<DbRow> rows = protocol();
        QCOMPARE(rows.size(), 1);
        // The entry records the full path of the run folder, not the set's target.
        QCOMPARE(rows[0][0].toString(), path("Ziel") + "/" + QFileInfo(runFolder).fileName());
        // 3 is a.jpg, b.jpg and c.txt together.
        QCOMPARE(rows[0][1].toLongLong(), 3LL);
        QCOMPARE(rows[0][2].toString(),
                 QStringLiteral("Voll-Sich. ok-3 Dateien wurden insgesamt kopiert"));
        QCOMPARE(rows[0][3].toLongLong(), id);
    }

    // Without the companion the run catches up itself: a folder it has never seen is copied
    // whole, and afterwards only what changed.
    void incrementalRunByIdCopiesWhatChanged() {
        makeFile("Daten/neu.txt", "n");
        makeFile("Daten/alt.txt", "a");
        QDir().mkpath(path("Ziel1"));
        const qint64 id = makeSet("Zuwachs", "Zuwachs", path("Ziel1"), {path("Daten")});
        Outcome run = movra9({QStringLiteral("--run"), QString::number(id)});
        QCOMPARE(run.status, 0);
        QCOMPARE(filesBelow(onlyRunFolder(path("Ziel1"))),
                 (QStringList{"Daten/alt.txt", "Daten/neu.txt"}));

        // Only neu.txt changes content; alt.txt stays as the first run copied it.
        makeFile("Daten/neu.txt", "neuer");
        QDir().mkpath(path("Ziel2"));
        // Pointing the set at a new, empty target means the second run's folder holds only what
        // that run copied.
        dbspeichern("UPDATE tblBackups SET b_zielpfad = ? WHERE b_id = ?",
                    {path("Ziel2"), QString::number(id)});
        run = movra9({QStringLiteral("--run"), QString::number(id)});
        QCOMPARE(run.status, 0);
        QCOMPARE(filesBelow(onlyRunFolder(path("Ziel2"))), QStringList{"Daten/neu.txt"});
        // value() returns an empty value when there is no second row, so a missing entry fails the
        // comparison instead of indexing out of range.
        QCOMPARE(protocol().value(1).value(2).toString(),
                 QStringLiteral("Zuwachs-Sich. ok-1 Dateien wurden insgesamt kopiert"));
    }

    void exitStatuses_data() {
        // Status 1 is a run that went through with problems and writes its message to standard
        // output; status 2 is a run that could not start and writes to standard error.
        QTest::addColumn<QString>("situation");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::newRow("a source folder is missing")
            << "missing source" << 1 << "Quellordner nicht gefunden";
        QTest::newRow("entries not backed up") << "entry problem" << 1 << "1 nicht gesichert";
        QTest::newRow("unknown set") << "unknown" << 2 << "Keine Sicherung mit der Si-id";
        QTest::newRow("two sets of that name") << "ambiguous" << 2 << "Mehrere Sicherungen";
        QTest::newRow("no target folder") << "no target" << 2 << "Kein gültiger Zielpfad";
        QTest::newRow("the set runs already") << "locked" << 2 << "läuft bereits";
    }

    void exitStatuses() {
        QFETCH(QString, situation);
        QFETCH(int, status);
        QFETCH(QString, message);
        makeFile("Eins/1.txt", "1");
        QDir().mkpath(path("Ziel"));
        QStringList sources{path("Eins")};
        QString target = path("Ziel");
        if (situation == QLatin1String("missing source"))
            sources << path("Zwei");
        if (situation == QLatin1String("entry problem")) {
            // Two sources of the same last name: a file of the first stands where the
            // second has a folder.
            makeFile("A/Daten/sub", "a file");
            makeFile("B/Daten/sub/x.txt", "x");
            sources = {path("A/Daten"), path("B/Daten")};
        }
        // This folder is never created.
        if (situation == QLatin1String("no target"))
            target = path("gibt-es-nicht");
        const qint64 id = makeSet("Satz", "Voll", target, sources);
        // A second set with the same name makes the name given to --run ambiguous.
        if (situation == QLatin1String("ambiguous"))
            makeSet("Satz", "Voll", target, sources);
        std::unique_ptr<SetLock> held;
        if (situation == QLatin1String("locked")) {
            // The test process holds the set's lock, so the child finds it taken.
            held = std::make_unique<SetLock>(id);
            QCOMPARE(held->tryLock(), SetLock::Result::Locked);
        }
        const QString idOrName =
            situation == QLatin1String("unknown") ? QStringLiteral("Unbekannt") : "Satz";
        const Outcome run = movra9({QStringLiteral("--run"), idOrName});
        QCOMPARE(run.status, status);
        QVERIFY2((status == 2 ? run.err : run.out).contains(message),
                 qPrintable(run.out + run.err));
        // A run that could not start records nothing; one that ran records its entry.
        QCOMPARE(protocol().size(), status == 2 ? 0 : 1);
    }

    void listShowsTheLastRun() {
        makeFile("Eins/1.txt", "1");
        QDir().mkpath(path("Ziel"));
        // B-Satz is created first and never run; A-Satz is created second and run once.
        makeSet("B-Satz", "Zuwachs", path("Ziel"), {path("Eins")});
        const qint64 first = makeSet("A-Satz", "Voll", path("Ziel"), {path("Eins")});
        QCOMPARE(movra9({QStringLiteral("--run"), QString::number(first)}).status, 0);
        const Outcome list = movra9({QStringLiteral("--list")});
        QCOMPARE(list.status, 0);
        const QStringList lines = list.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // One header line and one line per set.
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[0], QStringLiteral("Si-id\tTyp\tBezeichnung\tZielpfad\tLetzte Sicherung\t"
                                          "Bemerkung"));
        const QStringList a = lines[1].split(QLatin1Char('\t'));
        QCOMPARE(a.size(), 6);
        QCOMPARE(a.mid(0, 4),
                 (QStringList{QString::number(first), "Voll", "A-Satz", path("Ziel")}));
        // The last-run column starts with today's date in ISO form; what follows it is not
        // checked.
        QVERIFY(a[4].startsWith(QDate::currentDate().toString(Qt::ISODate)));
        QCOMPARE(a[5], QStringLiteral("Voll-Sich. ok-1 Dateien wurden insgesamt kopiert"));
        // The id is skipped because B-Satz's id was not kept; a set that never ran shows "-" for
        // its last run and its remark.
        QCOMPARE(lines[2].split(QLatin1Char('\t')).mid(1),
                 (QStringList{"Zuwachs", "B-Satz", path("Ziel"), "-", "-"}));
    }

    // SIGTERM stops the run after the file in progress, exactly as the Stop button does:
    // the stop's protocol entry is written and nothing is left half-written.
    void sigtermStopsAfterTheFileInProgress() {
        // Fifty files of 20000 bytes each, with contents that cycle through the letters.
        for (int i = 0; i < 50; ++i)
            makeFile(QStringLiteral("Viele/%1.bin").arg(i), QByteArray(20000, char('a' + i % 26)));
        QDir().mkpath(path("Ziel"));
        makeSet("Viele", "Voll", path("Ziel"), {path("Viele")});
        // The third file waits in its copy until the signal has stopped the run.
        QSemaphore stopped;
        QTimer watch;
        // Polls the stop flag every 5 ms and releases the semaphore once it reads 1, which is what
        // lets the waiting hook go on.
        connect(&watch, &QTimer::timeout, &watch, [&] {
            if (config.abbruch == 1) {
                stopped.release();
                watch.stop();
            }
        });
        watch.start(5);
        int files = 0;
        // Called after each file's content is written; on the third file it sends SIGTERM to this
        // process and then waits up to 30 seconds until the stop has been seen.
        copy_engine::FileCopier::setAfterContentHook([&] {
            if (++files == 3) {
                ::kill(::getpid(), SIGTERM);
                QVERIFY(stopped.tryAcquire(1, 30000));
            }
        });
        // One temporary file takes both outputs of the run; nothing in it is checked.
        std::FILE* sink = std::tmpfile();
        const HeadlessRunResult result = runSetHeadless(QStringLiteral("Viele"), sink, sink, false);
        std::fclose(sink);
        QCOMPARE(result.status, RUN_INTERRUPTED);
        QCOMPARE(result.outcome,
                 QStringLiteral("Datensicherung abgebrochen! Es konnten nur 3 Dateien kopiert "
                                "werden."));
        const QList<DbRow> rows = protocol();
        QCOMPARE(rows.size(), 1);
        // The stop's entry records 0 in the count column while its remark says 3 files were
        // copied.
        QCOMPARE(rows[0][1].toLongLong(), 0LL);
        QCOMPARE(rows[0][2].toString(), QStringLiteral("Voll-Sich. Abbruch-3 Dateien kopiert"));
        const QString runFolder = onlyRunFolder(path("Ziel"));
        const QStringList copied = filesBelow(runFolder);
        // Exactly the three files whose content was finished before the stop.
        QCOMPARE(copied.size(), 3);
        for (const QString& rel : copied) {
            QVERIFY2(!QFileInfo(rel).fileName().startsWith(QStringLiteral(".movra9-")),
                     "a temporary file was left behind");
            // Each copied file has its full 20000 bytes.
            QCOMPARE(QFileInfo(runFolder + "/" + rel).size(), 20000);
        }
        // The lock is gone with the run: the set runs again.
        SetLock again(rows[0][3].toLongLong());
        QCOMPARE(again.tryLock(), SetLock::Result::Locked);
    }

    // A run from a timer or a script ends with a desktop notice: the set's name and the
    // outcome, marked as an error when a folder failed.
    void endOfARunIsToldToTheDesktop() {
        QProcess daemon;
        // A private session bus whose first output line is its address.
        daemon.start(QStringLiteral("dbus-daemon"),
                     {QStringLiteral("--session"), QStringLiteral("--nofork"),
                      QStringLiteral("--print-address"),
                      // Its socket in the test's own folder, gone with it.
                      QStringLiteral("--address=unix:dir=") + home->path()});
        if (!daemon.waitForStarted(10000))
            QSKIP("no dbus-daemon here");
        QVERIFY(daemon.waitForReadyRead(10000));
        const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
        // Kills the bus on every way out of the test, a failed check or a skip included.
        const auto stopDaemon = qScopeGuard([&] {
            daemon.kill();
            daemon.waitForFinished();
        });
        // A named connection, so it can be disconnected by that name at the end.
        QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("notices"));
        QVERIFY(bus.isConnected());
        FakeNotifications service;
        QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.Notifications")));
        QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                                   QDBusConnection::ExportAllSlots));

        makeFile("Eins/1.txt", "1");
        QDir().mkpath(path("Ziel"));
        // Fehlt is never created, so one of the two sources fails and the run ends with status 1.
        makeSet("Abends", "Voll", path("Ziel"), {path("Eins"), path("Fehlt")});
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.insert(QStringLiteral("HOME"), home->path());
        // The child reaches the private bus and only the fake service on it.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(MOVRA9_EXE),
                      {QStringLiteral("--run"), QStringLiteral("Abends")});
        // The test answers the program's call on the bus while it waits.
        QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 60000);
        QCOMPARE(process.exitCode(), 1);
        QCOMPARE(service.notices.size(), 1);
        QCOMPARE(service.notices[0].summary, QStringLiteral("Sicherung „Abends“"));
        QCOMPARE(service.notices[0].body,
                 QStringLiteral("Datensicherung abgeschlossen! 1 Dateien wurden insgesamt kopiert "
                                "– 1 Quellordner mit Fehler"));
        // Urgency 2 is the critical level of the notification standard, used because a folder
        // failed.
        QCOMPARE(service.notices[0].urgency, 2);
        // The service and the named connection are released before the daemon is killed by the
        // guard.
        bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        QDBusConnection::disconnectFromBus(QStringLiteral("notices"));
    }

    void lockOfACrashedRunIsTakenOver() {
        ensure_database_exists();
        SetLock probe(7);
        QCOMPARE(probe.tryLock(), SetLock::Result::Locked);
        // The lock is a file named after the set's id in a locks folder below the application's
        // folder.
        const QString lockFile = home->appDir() + QStringLiteral("/locks/sicherung-7.lock");
        QVERIFY(QFile::exists(lockFile));
        probe.unlock();
        // What a run that died left: its process id, which no process has now.
        writeFile(lockFile, "999999\nmovra9\n" + QSysInfo::machineHostName().toUtf8() + "\n");
        SetLock next(7);
        // The lock is taken even though the file is still there.
        QCOMPARE(next.tryLock(), SetLock::Result::Locked);
    }
};

QTEST_MAIN(TestHeadlessRun)
#include "tst_headless_run.moc"
