// Schedules of sets: stored in the database (also one made before schedules existed), and
// turned into units of the user's systemd through a stand-in `systemctl` that records what
// it is asked, never the real one.

#include "dbzugriff.h"
#include "mainwindow.h"
#include "schedule.h"
#include "testsupport.h"
#include "unprivileged.h"
#include "user_units.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimeEdit>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <sqlite3.h>

// Registers Schedule::Kind with Qt's meta-type system so that QTest::addColumn<Schedule::Kind> and
// QFETCH can carry the enum in the data-driven rows below.
Q_DECLARE_METATYPE(Schedule::Kind)

namespace {

// Builds a Schedule with only kind, time and weekday set. The defaults of 20:00 and weekday 1 fill
// in where a test does not care, as in schedule(Schedule::Kind::AtLogin).
Schedule schedule(Schedule::Kind kind, const QTime& time = QTime(20, 0), int weekday = 1) {
    Schedule s;
    s.kind = kind;
    s.time = time;
    s.weekday = weekday;
    return s;
}

// Reads the CREATE statement for tblZeitplan straight from the database file through SQLite, not
// through the program's own database layer, so tests can compare schema text exactly. No row is
// stepped when the table is absent, so the result is then an empty string.
QString tableSql(const QString& dbPath) {
    sqlite3* db = nullptr;
    sqlite3_open(QFile::encodeName(dbPath).constData(), &db);
    sqlite3_stmt* st = nullptr;
    // sqlite_master keeps the CREATE TABLE text as it was written. Comparing it byte for byte
    // therefore checks that a recreated table matches the template, not merely that some table of
    // that name exists.
    sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE name = 'tblZeitplan'", -1, &st,
                       nullptr);
    QString sql;
    if (sqlite3_step(st) == SQLITE_ROW)
        sql = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return sql;
}

} // namespace

class TestSchedule : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> home;
    QString bin;
    QString calls;
    QByteArray oldPath;

    // Inserts a full backup set into tblBackups, with the temporary home as its target. The value
    // dbspeichern gives back is what the tests use as the set's id.
    qint64 makeSet(const QString& name) {
        return dbspeichern("INSERT INTO tblBackups (b_bez, b_backuptyp, b_zielpfad, "
                           "b_aenderungdat) VALUES (?, ?, ?, ?);",
                           {name, "Voll", home->path(), "2026-01-01_10:00:00"});
    }

    // A `systemctl` that writes each call as one line and answers `status`, and the socket a
    // running user service manager keeps in the runtime folder.
    void standInSystemctl(int status = 0) {
        // The empty systemd/private file stands for the manager's socket. Tests that delete it
        // (failuresAreReported, editorWithoutUserSystemd) expect user_units::available to fail
        // without any systemctl call being recorded.
        QDir().mkpath(home->runtimeDir() + QStringLiteral("/systemd"));
        writeFile(home->runtimeDir() + QStringLiteral("/systemd/private"), QByteArray());
        QDir().mkpath(bin);
        const QString script = bin + QStringLiteral("/systemctl");
        // The script appends "$*", its arguments joined by single spaces, as one line to the calls
        // file and exits with the given status. For example, "systemctl --user daemon-reload"
        // records the line "--user daemon-reload".
        writeFile(script, QStringLiteral("#!/bin/sh\necho \"$*\" >> '%1'\nexit %2\n")
                              .arg(calls)
                              .arg(status)
                              .toUtf8());
        // Owner-only read, write and execute. Without ExeOwner the shell would not run the script
        // when systemctl is looked up on PATH.
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QStringList recordedCalls() {
        // SkipEmptyParts drops the empty piece after the final newline, so two recorded calls give
        // exactly two entries. When the calls file has been removed and nothing was asked, the
        // list is empty, as the checks after remove and available rely on.
        return readTextFile(calls).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // Reads a unit file by name from the folder user_units writes to, so assertions see exactly
    // the text that was written.
    QString unit(const QString& name) {
        return readTextFile(QDir(user_units::unitFolder()).filePath(name));
    }

private slots:
    void init() {
        // Order matters: the home must exist first, because the database, bin and calls paths all
        // sit inside it.
        home = std::make_unique<TempHome>();
        ensure_database_exists();
        bin = home->path() + QStringLiteral("/bin");
        calls = home->path() + QStringLiteral("/systemctl-calls");
        oldPath = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin) + ":" + oldPath);
        // Points the user's configuration base into the temporary home, so units written during a
        // test stay out of the real user's configuration.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home->path() + QStringLiteral("/.config")));
    }

    void cleanup() {
        qputenv("PATH", oldPath);
        qunsetenv("XDG_CONFIG_HOME");
        home.reset();
    }

    // ---- Stored -----------------------------------------------------------------------

    void storedAndReadBack_data() {
        // Each row gives a schedule and the German text describeSchedule must produce for it. The
        // none row's time and weekday play no part in its text.
        QTest::addColumn<Schedule::Kind>("kind");
        QTest::addColumn<QTime>("time");
        QTest::addColumn<int>("weekday");
        QTest::addColumn<QString>("described");
        QTest::newRow("none") << Schedule::Kind::None << QTime(20, 0) << 1 << "keiner";
        QTest::newRow("daily") << Schedule::Kind::Daily << QTime(2, 30) << 1 << "täglich um 02:30";
        // Weekday 7 reads as Sonntag, so weekdays count from 1 for Monday to 7 for Sunday;
        // unitTexts uses the same numbering, with 3 for Wed and 7 for Sun.
        QTest::newRow("weekly") << Schedule::Kind::Weekly << QTime(18, 5) << 7
                                << "Sonntag um 18:05";
        QTest::newRow("at login") << Schedule::Kind::AtLogin << QTime(20, 0) << 1
                                  << "bei der Anmeldung";
    }

    void storedAndReadBack() {
        QFETCH(Schedule::Kind, kind);
        QFETCH(QTime, time);
        QFETCH(int, weekday);
        QFETCH(QString, described);
        const qint64 id = makeSet(QStringLiteral("Satz"));
        // Storing a daily 01:01 schedule first tests replacement. After the second store, the row
        // count must be 1, or 0 for none, never 2.
        storeSchedule(id, schedule(Schedule::Kind::Daily, QTime(1, 1)));
        const Schedule wanted = schedule(kind, time, weekday);
        storeSchedule(id, wanted); // replaces what was there
        QVERIFY(loadSchedule(id) == wanted);
        QCOMPARE(describeSchedule(loadSchedule(id)), described);
        // A none schedule leaves no row in tblZeitplan at all, rather than a row holding kind
        // None.
        QCOMPARE(dbstart("SELECT COUNT(*) FROM tblZeitplan").value(0).value(0).toInt(),
                 kind == Schedule::Kind::None ? 0 : 1);
    }

    void deletingTheSetDeletesItsSchedule() {
        const qint64 id = makeSet(QStringLiteral("Satz"));
        storeSchedule(id, schedule(Schedule::Kind::AtLogin));
        // Only the set's row is deleted here and no schedule function is called. The schedule row
        // vanishing therefore comes from the database itself.
        dbloeschen("DELETE FROM tblBackups WHERE b_id = ?", {QString::number(id)});
        QCOMPARE(dbstart("SELECT COUNT(*) FROM tblZeitplan").value(0).value(0).toInt(), 0);
    }

    // A database seeded before schedules existed gets the table as the template has it;
    // one that cannot be written to is reported, and nothing else fails.
    void olderDatabaseGetsTheTable() {
        // Captures the table exactly as the template created it, to compare against after it is
        // dropped and recreated.
        const QString templateSql = tableSql(home->dbPath());
        QVERIFY(templateSql.startsWith(QStringLiteral("CREATE TABLE tblZeitplan")));
        dbstart("DROP TABLE tblZeitplan");
        QVERIFY(tableSql(home->dbPath()).isEmpty());
        QString error;
        // ensureScheduleTable must report success and recreate the table with the identical CREATE
        // text.
        QVERIFY(ensureScheduleTable(&error));
        QCOMPARE(tableSql(home->dbPath()), templateSql);
        // A second call on an existing table must still return true.
        QVERIFY(ensureScheduleTable(&error)); // there already: nothing written

        // As an ordinary user, on a database of somebody else's that it may only read.
        dbstart("DROP TABLE tblZeitplan");
        // Folders get owner rwx plus read and execute for others, and the database file owner rw
        // plus read for others. Another user can open and read the file but can write neither to
        // it nor into its folder.
        for (const QString& folder : {home->path(), home->appDir(), home->appDir() + "/data"})
            QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner |
                                                      QFile::ExeOwner | QFile::ReadOther |
                                                      QFile::ExeOther));
        QVERIFY(QFile::setPermissions(home->dbPath(),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        // RUN_UNPRIVILEGED runs the lambda as another user. An empty returned string means the
        // check passed, and any other string is the failure message.
        RUN_UNPRIVILEGED(([]() -> QString {
            QString why;
            if (ensureScheduleTable(&why))
                return QStringLiteral("a read-only database was said to have the table");
            // Passing takes both a false return and a non-empty reason.
            return why.isEmpty() ? QStringLiteral("no reason given") : QString();
        }));
        // The table is still missing afterwards, so the refused attempt wrote nothing.
        QVERIFY(tableSql(home->dbPath()).isEmpty());
    }

    // ---- Units ------------------------------------------------------------------------

    void unitTexts_data() {
        // calendar is the expected OnCalendar line. It is empty for the at-login row, where no
        // timer text is checked.
        QTest::addColumn<Schedule::Kind>("kind");
        QTest::addColumn<int>("weekday");
        QTest::addColumn<QString>("calendar");
        QTest::newRow("daily") << Schedule::Kind::Daily << 1 << "OnCalendar=*-*-* 02:30:00";
        QTest::newRow("weekly on Wednesday")
            << Schedule::Kind::Weekly << 3 << "OnCalendar=Wed *-*-* 02:30:00";
        QTest::newRow("weekly on Sunday")
            << Schedule::Kind::Weekly << 7 << "OnCalendar=Sun *-*-* 02:30:00";
        // At login needs no timer, so this row checks only the service text.
        QTest::newRow("at login") << Schedule::Kind::AtLogin << 1 << "";
    }

    void unitTexts() {
        QFETCH(Schedule::Kind, kind);
        QFETCH(int, weekday);
        QFETCH(QString, calendar);
        const Schedule s = schedule(kind, QTime(2, 30), weekday);
        // A program path and a name with what unit files treat specially.
        const QString program = QStringLiteral("/opt/Mein Programm/100%$/movra9");
        const QString service =
            user_units::serviceText(12, QStringLiteral("Fotos 100%"), program, s);
        QVERIFY(service.contains(
            QStringLiteral("\nExecStart=\"/opt/Mein Programm/100%%$$/movra9\" --run 12\n")));
        // The percent in the set name is doubled in Description too, and the name sits between
        // German quotation marks.
        QVERIFY(service.contains(QStringLiteral("Description=Movra9-Sicherung „Fotos 100%%“\n")));
        QVERIFY(service.contains(QStringLiteral("Type=oneshot\n")));
        // Only an at-login service carries WantedBy=default.target, which ties it to the session's
        // start. Timed services are started by their timer instead.
        QCOMPARE(service.contains(QStringLiteral("WantedBy=default.target")),
                 kind == Schedule::Kind::AtLogin);
        if (!calendar.isEmpty()) {
            const QString timer = user_units::timerText(12, QStringLiteral("Fotos"), s);
            QVERIFY2(timer.contains(calendar + QLatin1Char('\n')), qPrintable(timer));
            // Persistent=true lets systemd catch up a timer run that was missed while the machine
            // was off.
            QVERIFY(timer.contains(QStringLiteral("Persistent=true\n")));
            QVERIFY(timer.contains(QStringLiteral("Unit=movra9-sicherung-12.service\n")));
        }
    }

    // Each kind of schedule writes and enables its units; "none" removes them again.
    void applyingWritesAndEnablesTheUnits() {
        standInSystemctl();
        // The test binary's own path gives ExecStart a program that really exists.
        const QString program = QCoreApplication::applicationFilePath();
        QString error;
        QVERIFY2(user_units::apply(5, QStringLiteral("Abends"), program,
                                   schedule(Schedule::Kind::Daily, QTime(21, 15)), &error),
                 qPrintable(error));
        QVERIFY(
            unit(QStringLiteral("movra9-sicherung-5.service"))
                .contains(QStringLiteral("ExecStart=\"") + program + QStringLiteral("\" --run 5")));
        QVERIFY(unit(QStringLiteral("movra9-sicherung-5.timer"))
                    .contains(QStringLiteral("OnCalendar=*-*-* 21:15:00")));
        // A timed schedule takes three calls in this order. First the old timer and service are
        // disabled and stopped, then daemon-reload makes systemd read the new files, then only the
        // timer is enabled and started.
        QCOMPARE(recordedCalls(), (QStringList{"--user disable --now movra9-sicherung-5.timer "
                                               "movra9-sicherung-5.service",
                                               "--user daemon-reload",
                                               "--user enable --now movra9-sicherung-5.timer"}));

        // At login: the service starts with the session; no timer stays behind.
        QFile::remove(calls);
        QVERIFY(user_units::apply(5, QStringLiteral("Abends"), program,
                                  schedule(Schedule::Kind::AtLogin), &error));
        QVERIFY(
            !QFile::exists(QDir(user_units::unitFolder()).filePath("movra9-sicherung-5.timer")));
        QVERIFY(unit(QStringLiteral("movra9-sicherung-5.service"))
                    .contains(QStringLiteral("WantedBy=default.target")));
        // mid(1) skips the first recorded call. What follows shows the service enabled without
        // --now, so it waits for the next login instead of running at once.
        QCOMPARE(recordedCalls().mid(1),
                 (QStringList{"--user daemon-reload", "--user enable movra9-sicherung-5.service"}));

        // No schedule: disabled and gone.
        QFile::remove(calls);
        // A default-constructed Schedule is applied like none: both units are disabled and both
        // files deleted.
        QVERIFY(user_units::apply(5, QStringLiteral("Abends"), program, Schedule(), &error));
        QVERIFY(QDir(user_units::unitFolder()).entryList(QDir::Files).isEmpty());
        QCOMPARE(recordedCalls(), (QStringList{"--user disable --now movra9-sicherung-5.timer "
                                               "movra9-sicherung-5.service",
                                               "--user daemon-reload"}));
        QFile::remove(calls);
        // With no unit files left, remove asks systemctl nothing and still returns true.
        QVERIFY(user_units::remove(5, &error)); // nothing there: nothing asked
        QVERIFY(recordedCalls().isEmpty());
    }

    void failuresAreReported() {
        standInSystemctl(1);
        QString why;
        QVERIFY(!user_units::available(&why));
        // available's reason names the failing call, show-environment, which is its probe of the
        // user manager.
        QVERIFY2(why.contains(QStringLiteral("show-environment")), qPrintable(why));
        QString error;
        QVERIFY(!user_units::apply(5, QStringLiteral("Abends"),
                                   QCoreApplication::applicationFilePath(),
                                   schedule(Schedule::Kind::Daily), &error));
        // apply's error names daemon-reload, not the disable that runs before it, so a failing
        // disable is not what apply reports.
        QVERIFY2(error.contains(QStringLiteral("daemon-reload")), qPrintable(error));

        QFile::remove(bin + QStringLiteral("/systemctl"));
        // PATH now holds only bin, which no longer contains systemctl, so none can be found.
        qputenv("PATH", QFile::encodeName(bin)); // no systemctl at all
        QVERIFY(!user_units::available(&why));

        // A session without a user service manager: nothing is even asked.
        standInSystemctl(0);
        qputenv("PATH", QFile::encodeName(bin) + ":" + oldPath);
        QFile::remove(home->runtimeDir() + QStringLiteral("/systemd/private"));
        QFile::remove(calls);
        QVERIFY(!user_units::available(&why));
        QVERIFY(recordedCalls().isEmpty());
    }

    // ---- The set editor ---------------------------------------------------------------

    // Choosing each option in the editor stores it and writes and enables its units;
    // "keiner" and deleting the set remove them.
    void editorSchedulesTheSet_data() {
        // option is the kind combo's index: 0 keiner, 1 täglich, 2 wöchentlich, 3 bei der
        // Anmeldung. It also equals int(Schedule::Kind), as the loadSchedule check below asserts.
        QTest::addColumn<int>("option");
        QTest::addColumn<QString>("unitLine");
        QTest::newRow("täglich") << 1 << "OnCalendar=*-*-* 21:30:00";
        // Friday, because the test presses Down four times from Monday in the weekday combo.
        QTest::newRow("wöchentlich") << 2 << "OnCalendar=Fri *-*-* 21:30:00";
        QTest::newRow("bei der Anmeldung") << 3 << "WantedBy=default.target";
    }

    void editorSchedulesTheSet() {
        QFETCH(int, option);
        QFETCH(QString, unitLine);
        standInSystemctl();
        const qint64 id = makeSet(QStringLiteral("Abends"));
        // The set exists before the window opens, so the window shows it as the current set and
        // the schedule editor is enabled, since the socket file exists.
        prepareGuiTests();
        MainWindow w;
        w.show();
        auto* kind = w.findChild<QComboBox*>(QStringLiteral("cmbZeitplan"));
        auto* day = w.findChild<QComboBox*>(QStringLiteral("cmbWochentag"));
        auto* time = w.findChild<QTimeEdit*>(QStringLiteral("timZeitplan"));
        // A set without a stored schedule opens on keiner with the time edit hidden.
        QVERIFY(kind->isEnabled());
        QCOMPARE(kind->currentText(), QStringLiteral("keiner"));
        QVERIFY(!time->isVisible());

        // As the user does it: the option by keyboard, then day and time.
        kind->setFocus();
        // Key presses on the focused combo change the option as a user would, one index per press.
        for (int i = 0; i < option; ++i)
            QTest::keyClick(kind, Qt::Key_Down);
        QCOMPARE(kind->currentIndex(), option);
        // The weekday combo shows only for weekly, and the time edit for every kind except at
        // login.
        QCOMPARE(day->isVisible(), option == 2);
        QCOMPARE(time->isVisible(), option != 3);
        if (option == 2) {
            day->setFocus();
            for (int i = 0; i < 4; ++i) // montags → freitags
                QTest::keyClick(day, Qt::Key_Down);
        }
        if (option != 3) {
            time->setTime(QTime(21, 30));
            // setTime does not emit editingFinished, so the signal is emitted here the way a
            // finished edit would emit it.
            emit time->editingFinished();
        }
        // At login writes only a service, so its unit line is looked for there; timed options are
        // checked in the timer file.
        const QString name = option == 3 ? user_units::serviceName(id) : user_units::timerName(id);
        QVERIFY2(unit(name).contains(unitLine + QLatin1Char('\n')), qPrintable(unit(name)));
        QVERIFY(unit(user_units::serviceName(id))
                    .contains(QStringLiteral("--run %1\n").arg(id)));
        QVERIFY(recordedCalls().contains(option == 3
                                             ? "--user enable " + user_units::serviceName(id)
                                             : "--user enable --now " + user_units::timerName(id)));
        // The stored kind's integer value must equal the chosen combo index.
        QCOMPARE(int(loadSchedule(id).kind), option);

        // The stored schedule comes back with the set.
        w.on_btnNeuesBackup_click();
        QCOMPARE(kind->currentIndex(), 0);
        w.on_zeileGeklicktSicherungen(0, 0);
        QCOMPARE(kind->currentIndex(), option);

        // "keiner" removes the units.
        kind->setFocus();
        // Up presses walk back to index 0, keiner.
        for (int i = 0; i < option; ++i)
            QTest::keyClick(kind, Qt::Key_Up);
        QVERIFY(QDir(user_units::unitFolder()).entryList(QDir::Files).isEmpty());
        QCOMPARE(int(loadSchedule(id).kind), 0);

        // So does deleting the set.
        QTest::keyClick(kind, Qt::Key_Down);
        QVERIFY(!QDir(user_units::unitFolder()).entryList(QDir::Files).isEmpty());
        // answerNextBox answers the delete confirmation with Yes.
        auto box = answerNextBox(QMessageBox::Yes);
        QTest::mouseClick(w.findChild<QPushButton*>(QStringLiteral("btnBackupLoeschen")),
                          Qt::LeftButton);
        QVERIFY(box->seen);
        QVERIFY(QDir(user_units::unitFolder()).entryList(QDir::Files).isEmpty());
        // Deleting the set removed both its unit files and its row in tblZeitplan.
        QCOMPARE(dbstart("SELECT COUNT(*) FROM tblZeitplan").value(0).value(0).toInt(), 0);
    }

    // A new set takes its schedule with the save that stores it.
    void newSetTakesItsScheduleWhenSaved() {
        standInSystemctl();
        prepareGuiTests();
        MainWindow w;
        w.show();
        w.findChild<QLineEdit*>(QStringLiteral("txtBezeichnung"))->setText(QStringLiteral("Neu"));
        auto* kind = w.findChild<QComboBox*>(QStringLiteral("cmbZeitplan"));
        kind->setFocus();
        // For a set not yet saved, picking täglich writes no unit and only shows the hint. The
        // save below creates the set and then applies the schedule.
        QTest::keyClick(kind, Qt::Key_Down);
        QVERIFY(QDir(user_units::unitFolder()).entryList(QDir::Files).isEmpty());
        QCOMPARE(w.findChild<QLabel*>(QStringLiteral("lblZeitplanHinweis"))->text(),
                 QStringLiteral("Gilt nach dem Speichern."));
        QTest::mouseClick(w.findChild<QPushButton*>(QStringLiteral("btnBackupSpeichern")),
                          Qt::LeftButton);
        const qint64 id = w.findChild<QLineEdit*>(QStringLiteral("txtId"))->text().toLongLong();
        QVERIFY(id > 0);
        QCOMPARE(loadSchedule(id).kind, Schedule::Kind::Daily);
        QVERIFY(QFile::exists(QDir(user_units::unitFolder()).filePath(user_units::timerName(id))));
        // After the save the combo still shows täglich for the now stored set.
        QCOMPARE(kind->currentIndex(), 1);
    }

    // Where no user systemd runs, the editor says so and offers no schedule.
    void editorWithoutUserSystemd() {
        standInSystemctl();
        // Without the socket file the editor disables the kind combo, shows a hint starting with
        // "Nicht verfügbar", and never runs systemctl.
        QFile::remove(home->runtimeDir() + QStringLiteral("/systemd/private"));
        makeSet(QStringLiteral("Abends"));
        prepareGuiTests();
        MainWindow w;
        w.show();
        QVERIFY(!w.findChild<QComboBox*>(QStringLiteral("cmbZeitplan"))->isEnabled());
        QVERIFY(w.findChild<QLabel*>(QStringLiteral("lblZeitplanHinweis"))
                    ->text()
                    .startsWith(QStringLiteral("Nicht verfügbar")));
        QVERIFY(recordedCalls().isEmpty());
    }

    // The units as systemd itself reads them, where its checker is installed.
    void systemdAcceptsTheUnits() {
        const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
        if (analyze.isEmpty())
            QSKIP("systemd-analyze is not installed here");
        standInSystemctl();
        QString error;
        // A weekly Tuesday 07:00 schedule writes a timer and a service, and at login writes only a
        // service. Each apply for set 9 replaces the previous files, so each verify sees only the
        // current units.
        for (const Schedule& s : {schedule(Schedule::Kind::Weekly, QTime(7, 0), 2),
                                  schedule(Schedule::Kind::AtLogin)}) {
            QVERIFY(user_units::apply(9, QStringLiteral("Prüfung"),
                                      QCoreApplication::applicationFilePath(), s, &error));
            QStringList files;
            for (const QString& name : QDir(user_units::unitFolder()).entryList(QDir::Files))
                files << QDir(user_units::unitFolder()).filePath(name);
            QProcess verify;
            // The manual page the service names is installed with the package, not here.
            verify.start(analyze,
                         QStringList{QStringLiteral("verify"), QStringLiteral("--man=no")} + files);
            // A verify that hangs fails the test after 60 seconds instead of blocking the run.
            QVERIFY(verify.waitForFinished(60000));
            const QString said = QString::fromUtf8(verify.readAllStandardError());
            // systemd-analyze's complaints on stderr become the failure message.
            QVERIFY2(verify.exitCode() == 0, qPrintable(said));
        }
    }
};

QTEST_MAIN(TestSchedule)
#include "tst_schedule.moc"
