// The companion as a program and as a service: its command line, its socket, the run
// dialog that asks it first, and the window that switches it on and off (with a stand-in
// systemctl that records its calls; never the real one).

#include "companion_socket.h"
#include "config.h"
#include "count_words.h"
#include "dbzugriff.h"
#include "folder_copy_thread.h"
#include "frm01kopieren_code.h"
#include "mainwindow.h"
#include "run_preparation.h"
#include "service_control.h"
#include "testsupport.h"
#include "ueberwachung_dialog.h"
#include "ui_frm00start.h"
#include "ui_frm01kopieren.h"
#include "ui_frm02ueberwachung.h"
#include "watch_paths.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <sys/xattr.h>

namespace {

// Path of the built companion, fixed at build time through MOVRA9_WATCH_EXE; every child process
// and the recording systemctl script start this executable.
const QString kCompanion = QStringLiteral(MOVRA9_WATCH_EXE);

QString marker(const QString& path) {
    char buf[64];
    const ssize_t n =
        ::lgetxattr(QFile::encodeName(path).constData(), "user.backup", buf, sizeof buf);
    return n < 0 ? QStringLiteral("<none>") : QString::fromUtf8(buf, int(n));
}

// The value is written without its terminating NUL, so marker reads back exactly the given text; a
// failed QVERIFY here returns only from this helper and the caller continues.
void setMarker(const QString& path, const char* value) {
    QVERIFY(::setxattr(QFile::encodeName(path).constData(), "user.backup", value,
                       std::strlen(value), 0) == 0);
}

// Parent folders are created first so nested paths such as "c/d.txt" work; Truncate replaces old
// content, so rewriting a file makes it a change.
void write(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

// Returns file paths relative to root, sorted, so comparisons with expected lists do not depend on
// directory order.
QStringList filesBelow(const QString& root) {
    QStringList out;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(root).relativeFilePath(it.next());
    out.sort();
    return out;
}

struct Finished {
    // Stays -1 when the process crashed or did not end, so it never matches an expected exit code.
    int code = -1;
    QString out;
    QString err;
};

// Runs the companion to completion with a 60-second limit; a crash is reported as -1, and both
// output streams are decoded as UTF-8.
Finished runCompanion(const QStringList& args) {
    QProcess p;
    p.start(kCompanion, args);
    p.waitForFinished(60000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

} // namespace

// Each slot runs in a fresh temporary home and folder made by init and removed by cleanup, with
// PATH pointing first at bin so that the recording systemctl script is found before any system
// one.
class TestWatchCompanion : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> home;
    std::unique_ptr<QTemporaryDir> dir;
    // src and target are the backup set's source and destination; bin holds the systemctl script
    // and calls is the log it appends to.
    QString src, target, bin, calls;
    QByteArray oldPath;

    // Ensures the database, inserts one backup set whose destination is target, and links each
    // source folder to it through the returned id as p_b_id; the default type "Zuwachs" is what
    // the incremental-run slot relies on.
    qint64 makeSet(const QStringList& sources, const QString& typ = "Zuwachs") {
        ensure_database_exists();
        const qint64 id = dbspeichern("INSERT INTO tblBackups (b_bez, b_backuptyp, b_zielpfad, "
                                      "b_aenderungdat) VALUES (?, ?, ?, ?);",
                                      {"Set", typ, target, "2026-01-01_10:00:00"});
        for (const QString& s : sources)
            dbspeichern("INSERT INTO tblPfade(p_pfad, p_b_id) VALUES (?, ?);",
                        {s, QString::number(id)});
        return id;
    }

    // A systemctl on PATH that records each call and answers as a user service manager
    // that runs (`userSystemd`; it starts and stops the unit's program as the real one
    // would) or is not there.
    void standInSystemctl(bool userSystemd) {
        // In the script %1 is the call log, %2 the exit code for show-environment (0 when a user
        // service manager is there), %3 the companion; is-enabled answers from a flag file beside
        // the log, enable --now creates it and starts the companion in the background with its
        // streams detached so the script returns at once, and disable --now removes it.
        QDir().mkpath(bin);
        const QString script = bin + "/systemctl";
        write(script, QStringLiteral("#!/bin/sh\n"
                                     "echo \"$*\" >> '%1'\n"
                                     "case \"$*\" in\n"
                                     "  *show-environment*) exit %2 ;;\n"
                                     "  *is-enabled*) if [ -f '%1.enabled' ]; then echo enabled; "
                                     "exit 0; fi; echo disabled; exit 1 ;;\n"
                                     "  *'enable --now'*) touch '%1.enabled'; "
                                     "'%3' >/dev/null 2>&1 </dev/null & ;;\n"
                                     "  *'disable --now'*) rm -f '%1.enabled' ;;\n"
                                     "esac\n"
                                     "exit 0\n")
                          .arg(calls)
                          .arg(userSystemd ? 0 : 1)
                          .arg(kCompanion)
                          .toUtf8());
        // Without owner execute permission the shell would not run the script from PATH.
        QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::ExeOwner |
                                          QFileDevice::WriteOwner);
        // A running service manager keeps its socket in the runtime folder.
        const QString socket = qEnvironmentVariable("XDG_RUNTIME_DIR") + "/systemd/private";
        if (userSystemd) {
            QDir().mkpath(QFileInfo(socket).path());
            write(socket, QByteArray());
        } else {
            QFile::remove(socket);
        }
    }

    // One entry per call holding its arguments joined by blanks, for example "--user
    // daemon-reload".
    QStringList recordedCalls() const {
        return readTextFile(calls).split('\n', Qt::SkipEmptyParts);
    }

    // Parented to the test object so it is freed with it; returns nullptr if the process does not
    // start or if no settled state arrives within 300 polls, each up to 500 ms of waiting plus a
    // 100 ms pause.
    QProcess* startCompanionProcess() {
        auto* p = new QProcess(this);
        p->start(kCompanion, {});
        if (!p->waitForStarted())
            return nullptr;
        // Running once it answers on its socket.
        for (int i = 0; i < 300; ++i) {
            const auto s = watch::askCompanion({{"request", "status"}}, 500, watch::socketPath());
            // "starting" and "catching-up" are passing states; callers need the first scan
            // finished, for instance the pending markers already set.
            if (s && s->value("state").toString() != "starting" &&
                s->value("state").toString() != "catching-up")
                return p;
            QTest::qWait(100);
        }
        return nullptr;
    }

    // terminate sends a polite stop, and exit code 0 asserts the companion shut down cleanly
    // instead of being killed.
    void stopCompanionProcess(QProcess* p) {
        p->terminate();
        QVERIFY(p->waitForFinished(30000));
        QCOMPARE(p->exitCode(), 0);
    }

private slots:
    // Runs once: the run dialog is pointed at the built companion, and the original PATH is saved
    // so cleanup can restore it after each slot.
    void initTestCase() {
        prepareGuiTests();
        UeberwachungDialog::setCompanionExecutable(kCompanion);
        oldPath = qgetenv("PATH");
    }

    // All paths lie under a new temporary folder per slot, and config is reset so settings from an
    // earlier slot do not carry over.
    void init() {
        home = std::make_unique<TempHome>();
        dir = std::make_unique<QTemporaryDir>();
        src = dir->path() + "/Quelle";
        target = dir->path() + "/Ziel";
        bin = dir->path() + "/bin";
        calls = dir->path() + "/systemctl-calls";
        QDir().mkpath(src);
        QDir().mkpath(target);
        // Only the stand-in systemctl is found.
        qputenv("PATH", QFile::encodeName(bin) + ":" + oldPath);
        config.reset();
    }

    // PATH is restored first so no later code finds the script that is about to be deleted with
    // dir.
    void cleanup() {
        qputenv("PATH", oldPath);
        dir.reset();
        home.reset();
        config.reset();
    }

    // database selects the setup: "template" gives three files in two folders, "one file" a single
    // file, "broken" a database file that is not SQLite, "missing" none; exit codes seen are 0
    // success, 1 bad option, 2 database problem.
    void commandLine_data() {
        QTest::addColumn<QString>("database"); // "template", "missing", "broken"
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        QTest::addRow("help") << "missing" << QStringList{"--help"} << 0 << "Zeigt diese Hilfe an."
                              << "";
        QTest::addRow("help in German") << "missing" << QStringList{"-h"} << 0 << "Optionen:"
                                        << "";
        QTest::addRow("version") << "missing" << QStringList{"--version"} << 0
                                 << "movra9-watch 1.0.250429\n"
                                 << "";
        QTest::addRow("unknown option") << "template" << QStringList{"--bunt"} << 1 << ""
                                        << "movra9-watch --help";
        QTest::addRow("scan, missing database") << "missing" << QStringList{"--scan"} << 2 << ""
                                                << "fehlt";
        QTest::addRow("scan, broken database") << "broken" << QStringList{"--scan"} << 2 << ""
                                               << "kann nicht gelesen werden";
        QTest::addRow("watch, missing database") << "missing" << QStringList{} << 2 << ""
                                                 << "fehlt";
        // Traced from the template: a.txt, b.txt and c/d.txt are 3 files in src and src/c, 2
        // folders; output is matched with contains, so the duration after "Dauer " may be
        // anything.
        QTest::addRow("scan") << "template" << QStringList{"--scan"} << 0
                              << "1 Quellordner, 3 Dateien in 2 Ordnern geprüft, 3 als "
                                 "ausstehend markiert, Dauer "
                              << "";
        // With one of each, every count uses the singular form.
        QTest::addRow("scan of one file") << "one file" << QStringList{"--scan"} << 0
                                          << "1 Quellordner, 1 Datei in 1 Ordner geprüft, 1 als "
                                             "ausstehend markiert, Dauer "
                                          << "";
    }

    void commandLine() {
        QFETCH(QString, database);
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, out);
        QFETCH(QString, err);
        if (database == "template") {
            write(src + "/a.txt", "a");
            write(src + "/b.txt", "b");
            write(src + "/c/d.txt", "d");
            makeSet({src});
        } else if (database == "one file") {
            write(src + "/a.txt", "a");
            makeSet({src});
        } else if (database == "broken") {
            write(home->dbPath(), "kein SQLite");
        }
        const Finished f = runCompanion(args);
        QCOMPARE(f.code, code);
        QVERIFY2(f.out.contains(out), qPrintable(f.out));
        QVERIFY2(f.err.contains(err), qPrintable(f.err));
        if (database == "missing") // the companion never makes the database
            QVERIFY(!QFile::exists(home->dbPath()));
        // A successful scan sets each file's user.backup marker to "pending"; a.txt stands for all
        // of them.
        if (args == QStringList{"--scan"} && code == 0)
            QCOMPARE(marker(src + "/a.txt"), QStringLiteral("pending"));
    }

    // One is singular, every other count plural (zero included).
    void countsAreWordedInTheirNumber_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // zustandText words a status map as the companion reports it; large counts use a dot
        // between thousands, so 100318 becomes "100.318".
        const auto state = [](const char* s, qint64 folders, qint64 roots, qint64 unwatched) {
            return UeberwachungDialog::zustandText(
                {{"state", s}, {"folders", folders}, {"roots", roots}, {"unwatched", unwatched}});
        };
        QTest::addRow("one folder in one source folder")
            << state("watching", 1, 1, 0) << "Läuft: überwacht 1 Ordner in 1 Quellordner.";
        QTest::addRow("many folders in two source folders")
            << state("watching", 100318, 2, 0)
            << "Läuft: überwacht 100.318 Ordner in 2 Quellordnern.";
        // With no source folders a separate sentence replaces "0 Ordner in 0 Quellordnern".
        QTest::addRow("no source folder")
            << state("watching", 0, 0, 0)
            << "Läuft: Noch hat keine Datensicherung einen Quellordner, den sie überwachen "
               "könnte.";
        // In the degraded state the unwatched folders are searched regularly instead, and that
        // count chooses its own singular or plural.
        QTest::addRow("one folder without a watch")
            << state("degraded", 5, 1, 1)
            << "Läuft eingeschränkt: überwacht 5 Ordner, 1 weiterer Ordner wird regelmäßig "
               "durchsucht.";
        QTest::addRow("two folders without a watch")
            << state("degraded", 5, 1, 2)
            << "Läuft eingeschränkt: überwacht 5 Ordner, 2 weitere Ordner werden regelmäßig "
               "durchsucht.";
        // Only the part after " – " is compared; the prefix before it is what
        // runWithoutCompanionSaysSo matches.
        QTest::addRow("run's catch-up, one file")
            << watch::catchUpStatus(1).section(QStringLiteral(" – "), 1)
            << "Änderungen werden gesucht: 1 Datei geprüft";
        QTest::addRow("run's catch-up, no file yet")
            << watch::catchUpStatus(0).section(QStringLiteral(" – "), 1)
            << "Änderungen werden gesucht: 0 Dateien geprüft";
        // everyInterval takes milliseconds: 600000 gives 10 minutes, 60000 the singular minute,
        // 90000 stays in seconds because it is not whole minutes, and 300 is shown as every
        // second.
        QTest::addRow("every ten minutes") << watch::everyInterval(600000) << "alle 10 Minuten";
        QTest::addRow("every minute") << watch::everyInterval(60000) << "jede Minute";
        QTest::addRow("every 90 seconds") << watch::everyInterval(90000) << "alle 90 Sekunden";
        QTest::addRow("under a second") << watch::everyInterval(300) << "jede Sekunde";
    }

    void countsAreWordedInTheirNumber() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(text, expected);
    }

    // While the first companion holds the socket, a second start exits with code 3 and says on
    // stderr that it already runs for this user.
    void oneInstancePerUser() {
        makeSet({src});
        QProcess* first = startCompanionProcess();
        QVERIFY(first);
        const Finished second = runCompanion({});
        QCOMPARE(second.code, 3);
        QVERIFY2(second.err.contains("läuft für diesen Benutzer bereits"), qPrintable(second.err));
        stopCompanionProcess(first);
    }

    // Companion running, files changed, the real run dialog's incremental run: exactly the
    // changed files are copied.
    void incrementalRunWithCompanionCopiesExactlyTheChanges() {
        write(src + "/alt.txt", "alt");
        write(src + "/tief/bleibt.txt", "bleibt");
        write(src + "/tief/geaendert.txt", "vorher");
        // Marking every file "done" makes them look backed up by an earlier full run.
        for (const QString& f : filesBelow(src))
            setMarker(src + "/" + f, "done");
        makeSet({src});
        // Its first start takes the new folder as changed as a whole; the program's full
        // run marks everything "done" again.
        QProcess* companion = startCompanionProcess();
        QVERIFY(companion);
        // Finding "pending" proves the companion has marked the new set's folder.
        QCOMPARE(marker(src + "/alt.txt"), QStringLiteral("pending"));
        for (const QString& f : filesBelow(src))
            setMarker(src + "/" + f, "done");

        // After settling, one file changes and one appears in a new folder; alt.txt and bleibt.txt
        // stay "done", so exactly 2 files should be copied.
        write(src + "/tief/geaendert.txt", "nachher");
        write(src + "/neu/neu.txt", "neu");

        MainWindow win;
        win.show();
        // Incremental mode follows from the set's type "Zuwachs" and is the precondition for
        // copying only changes.
        QCOMPARE(config.backup_mode.load(), BackupMode::Zuwachs);
        QStringList statusLines;
        bool opened = false;
        // The dialog opens modally inside the click on btnSicherungStart, so this handler runs,
        // and finishes the run, before that click returns.
        handleNextModal([&](QWidget* modal) {
            auto* d = qobject_cast<ModalDialog*>(modal);
            QVERIFY(d);
            opened = true;
            // The copy worker exists only once a run starts, so its label signal is connected from
            // workerStarted to collect every status line.
            connect(d, &ModalDialog::workerStarted, d, [&](FolderCopyThread* w) {
                connect(w, &FolderCopyThread::label, d,
                        [&](const QString& t) { statusLines << t; });
            });
            QTest::mouseClick(d->ui->btnStart, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(!d->runInProgress(), 60000);
            QCOMPARE(d->ui->lblDateienKopiert->text(),
                     QStringLiteral("Datensicherung abgeschlossen! 2 Dateien wurden insgesamt "
                                    "kopiert"));
            d->close();
        });
        QTest::mouseClick(win.ui->btnSicherungStart, Qt::LeftButton);
        QVERIFY(opened);
        // Each run makes one subfolder in target, so exactly one must exist.
        const QStringList runs = QDir(target).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(runs.size(), 1);
        QCOMPARE(filesBelow(target + "/" + runs[0]),
                 (QStringList{"Quelle/neu/neu.txt", "Quelle/tief/geaendert.txt"}));
        // The companion answered: the run did not catch up itself.
        for (const QString& line : statusLines)
            QVERIFY2(!line.startsWith(watch::catchUpStatus(0).section(':', 0, 0)),
                     qPrintable(line));
        stopCompanionProcess(companion);
    }

    // Without a companion the run dialog says so in its status line, naming the menu entry,
    // and the run still copies the change made meanwhile.
    void runWithoutCompanionSaysSo() {
        write(src + "/a.txt", "a");
        makeSet({src});
        MainWindow win;
        win.show();
        QStringList statusLines;
        handleNextModal([&](QWidget* modal) {
            auto* d = qobject_cast<ModalDialog*>(modal);
            QVERIFY(d);
            connect(d, &ModalDialog::workerStarted, d, [&](FolderCopyThread* w) {
                connect(w, &FolderCopyThread::label, d,
                        [&](const QString& t) { statusLines << t; });
            });
            QTest::mouseClick(d->ui->btnStart, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(!d->runInProgress(), 60000);
            QCOMPARE(d->ui->lblDateienKopiert->text(),
                     QStringLiteral("Datensicherung abgeschlossen! 1 Dateien wurden insgesamt "
                                    "kopiert"));
            d->close();
        });
        QTest::mouseClick(win.ui->btnSicherungStart, Qt::LeftButton);
        // Without a companion the run shows the catch-up status line, and its text contains
        // "Änderungsüberwachung ist aus", the menu entry's name.
        QVERIFY(statusLines.contains(watch::catchUpStatus(0)));
        QVERIFY(watch::catchUpStatus(1).contains("Änderungsüberwachung ist aus"));
    }

    // Two cases: a reachable user service manager, or none, where switching on must start the
    // companion from a desktop autostart entry.
    void switchingOnAndOff_data() {
        QTest::addColumn<bool>("userSystemd");
        QTest::addRow("user systemd") << true;
        QTest::addRow("no user systemd: autostart entry") << false;
    }

    void switchingOnAndOff() {
        QFETCH(bool, userSystemd);
        standInSystemctl(userSystemd);
        makeSet({src});
        MainWindow win;
        win.show();
        QStringList seen;
        QString unitWhileOn;
        // Any other modal dialog is closed so the action can go on.
        handleNextModal([&](QWidget* modal) {
            auto* d = qobject_cast<UeberwachungDialog*>(modal);
            if (!d) {
                modal->close();
                return;
            }
            // seen collects five texts in order: state and switch before, state and switch while
            // on, and switch after off.
            seen << d->ui->lblZustand->text() << d->ui->lblEinschaltung->text();
            QTest::mouseClick(d->ui->btnEinschalten, Qt::LeftButton);
            QElapsedTimer clock;
            clock.start();
            // Polls for up to 30 seconds, clicking refresh every 200 ms so the state label is
            // asked again.
            while (!d->ui->lblZustand->text().startsWith("Läuft: überwacht") &&
                   clock.elapsed() < 30000) {
                QTest::qWait(200);
                QTest::mouseClick(d->ui->btnAktualisieren, Qt::LeftButton);
            }
            seen << d->ui->lblZustand->text() << d->ui->lblEinschaltung->text();
            // Read while switched on; the systemd case checks it holds this companion, the other
            // expects it empty.
            unitWhileOn = readTextFile(watch::userUnitPath());
            // Setting MOVRA9_SHOT to a file path saves a picture of the dialog in its switched-on
            // state.
            if (qEnvironmentVariableIsSet("MOVRA9_SHOT"))
                d->grab().save(qEnvironmentVariable("MOVRA9_SHOT"));
            QTest::mouseClick(d->ui->btnAusschalten, Qt::LeftButton);
            seen << d->ui->lblEinschaltung->text();
            d->accept();
        });
        QAction* action = win.findChild<QAction*>("actionAenderungsueberwachung");
        QVERIFY(action && action->isVisible());
        QCOMPARE(action->text(), QStringLiteral("Ä&nderungsüberwachung…"));
        action->trigger();
        QCOMPARE(seen.size(), 5);
        QVERIFY2(seen[0].startsWith("Läuft nicht."), qPrintable(seen[0]));
        QCOMPARE(seen[1], QStringLiteral("Ausgeschaltet: startet nicht mit der Anmeldung."));
        QVERIFY2(seen[2].startsWith("Läuft: überwacht 1 Ordner in 1 Quellordner."),
                 qPrintable(seen[2]));
        QCOMPARE(seen[3], userSystemd ? QStringLiteral("Eingeschaltet für diesen Benutzer "
                                                       "(systemd-Benutzerdienst "
                                                       "movra9-watch.service).")
                                      : QStringLiteral("Eingeschaltet für diesen Benutzer "
                                                       "(startet mit der Anmeldung am Desktop)."));
        QCOMPARE(seen[4], QStringLiteral("Ausgeschaltet: startet nicht mit der Anmeldung."));

        const QStringList made = recordedCalls();
        if (userSystemd) {
            // Run from a build folder: a user unit that starts exactly this companion.
            QVERIFY2(unitWhileOn.contains("ExecStart=\"" + kCompanion + "\""),
                     qPrintable(unitWhileOn));
            // Both calls must be present in this order, and on > 0 leaves room for the call before
            // it, which must be daemon-reload so the newly written unit is loaded first.
            const qsizetype on = made.indexOf("--user enable --now movra9-watch.service");
            const qsizetype off = made.indexOf("--user disable --now movra9-watch.service");
            QVERIFY2(on > 0 && off > on, qPrintable(made.join(" | ")));
            QCOMPARE(made.value(on - 1), QStringLiteral("--user daemon-reload"));
            QVERIFY(!QFile::exists(watch::userUnitPath())); // ours: gone again
        } else {
            // Without user systemd no enable call may be made, and no unit file is written.
            QVERIFY2(!made.join(' ').contains("enable"), qPrintable(made.join(" | ")));
            QVERIFY(unitWhileOn.isEmpty());
        }
        // In both cases the autostart entry is gone once switched off.
        QVERIFY(!QFile::exists(watch::autostartPath()));
        // Switched off: the companion has ended.
        QTRY_VERIFY_WITH_TIMEOUT(
            !watch::askCompanion({{"request", "status"}}, 300, watch::socketPath()), 30000);
    }

    // userUnitText puts the path in quotes and doubles each %, because systemd reads % as the
    // start of a specifier.
    void userUnitStartsThisProgram() {
        const QString exe = dir->path() + "/mit Leer%zeichen/movra9-watch";
        const QString unit = watch::userUnitText(exe);
        QVERIFY2(unit.contains("ExecStart=\"" + dir->path() + "/mit Leer%%zeichen/movra9-watch\""),
                 qPrintable(unit));
        QVERIFY(unit.contains("WantedBy=default.target"));
        // The installed unit is used only where it starts exactly this program.
        QTemporaryDir system;
        write(system.path() + "/movra9-watch.service",
              "[Service]\nExecStart=" + QFile::encodeName(kCompanion) + "\n");
        QVERIFY(watch::packagedUnitFits(kCompanion, {system.path()}));
        QVERIFY(!watch::packagedUnitFits(exe, {system.path()}));
        // Exec is quoted, and a quote inside the path is written as \\" (backslash, backslash,
        // quote), as the expected text checks.
        const QString entry = watch::autostartText("/opt/a \"b\"/movra9-watch");
        QVERIFY2(entry.contains("Exec=\"/opt/a \\\\\"b\\\\\"/movra9-watch\""), qPrintable(entry));
    }

    // Checks the shipped unit under dist for the installed program path, lowered CPU and disk
    // priority, and start with the user's default target.
    void installedUnitFile() {
        const QString text =
            readTextFile(QStringLiteral(MOVRA9_SOURCE_DIR) + "/dist/movra9-watch.service");
        for (const char* line : {"ExecStart=/usr/bin/movra9-watch", "Nice=10",
                                 "IOSchedulingClass=best-effort", "WantedBy=default.target"})
            QVERIFY2(text.contains(line), line);
    }
};

QTEST_MAIN(TestWatchCompanion)
#include "tst_watch_companion.moc"
