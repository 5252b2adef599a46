// Per-user locations, the template database and the database access functions.

#include "app_paths.h"
#include "dbzugriff.h"
#include "mainwindow.h"
#include "testsupport.h"
#include "timefmt.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <optional>

using namespace app_paths;

// Each test starts from a new TempHome made in init. seed, insertSet and logPath are helpers
// shared by the database tests below.
class TestPathsDb : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> home;

    void seed() { ensure_database_exists(); }
    // Binds the four values to the placeholders in order. It returns dbspeichern's result: a
    // positive row id on success and -1 on failure, as the tests below expect.
    qint64 insertSet(const QString& name) {
        return dbspeichern(QStringLiteral("INSERT INTO tblBackups (b_bez, b_backuptyp, b_zielpfad, "
                                          "b_aenderungdat) VALUES (?, ?, ?, ?);"),
                           {name, QStringLiteral("Voll"), QString(), QStringLiteral("x")});
    }
    // Yields an empty array when the file cannot be opened. A missing template therefore fails the
    // non-empty check instead of comparing against nothing.
    static QByteArray readBytes(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // The error log lives in the logs folder under the per-user folder.
    QString logPath() const { return QDir(home->appDir()).filePath("logs/db_error.log"); }

private slots:
    void init() { home = std::make_unique<TempHome>(); }
    void cleanup() { home.reset(); }

    // choose_app_dir takes the system name, the optional LOCALAPPDATA value and the home folder,
    // and does not touch the disk. Windows falls back to the home folder when LOCALAPPDATA is
    // absent, and an unknown system gets a plain folder in home.
    void appDirChoice_data() {
        QTest::addColumn<QString>("os");
        QTest::addColumn<bool>("hasLocalAppData");
        QTest::addColumn<QString>("expected");
        QTest::newRow("Windows with LOCALAPPDATA") << "Windows" << true << "/lad/movra9";
        QTest::newRow("Windows without LOCALAPPDATA") << "Windows" << false << "/h/movra9";
        QTest::newRow("macOS") << "Darwin" << true << "/h/Library/Application Support/movra9";
        QTest::newRow("Linux") << "Linux" << true << "/h/.movra9";
        QTest::newRow("other") << "FreeBSD" << true << "/h/movra9";
    }
    void appDirChoice() {
        QFETCH(QString, os);
        QFETCH(bool, hasLocalAppData);
        QFETCH(QString, expected);
        const std::optional<QString> lad =
            hasLocalAppData ? std::optional<QString>(QStringLiteral("/lad")) : std::nullopt;
        QCOMPARE(choose_app_dir(os, lad, QStringLiteral("/h")), expected);
    }

    // Each getter creates the folder it returns. Calling it again after the folder was deleted
    // recreates it, while the database and config files themselves are left uncreated.
    void foldersAreCreatedAndRepaired() {
        QCOMPARE(get_app_dir(), home->appDir());
        QVERIFY(QFileInfo(home->appDir()).isDir());

        const QString db = get_db_path();
        QCOMPARE(db, home->dbPath());
        QVERIFY(QFileInfo(QFileInfo(db).path()).isDir());
        QVERIFY(!QFileInfo::exists(db)); // the file itself is never created here

        const QString logs = get_log_dir();
        QVERIFY(QDir(logs).removeRecursively());
        QVERIFY(QDir(QFileInfo(db).path()).removeRecursively());
        QCOMPARE(get_log_dir(), logs);
        QVERIFY(QFileInfo(logs).isDir());
        // The return value is ignored; the call is made only to recreate the data folder.
        get_db_path();
        QVERIFY(QFileInfo(QFileInfo(db).path()).isDir());

        QCOMPARE(get_config_path(), QDir(home->appDir()).filePath("config.json"));
        QVERIFY(!QFileInfo::exists(get_config_path()));
    }

    void folderThatCannotBeCreatedThrows() {
        // A file where the per-user folder should be.
        writeFile(home->appDir(), "not a folder");
        QVERIFY_THROWS_EXCEPTION(std::filesystem::filesystem_error, get_db_path());
    }

    // The first seed copies the template and traces the target path. The copy must be writable by
    // its owner but not by others, and a second seed must trace nothing and keep the inserted row.
    void seedingCopiesWritableTemplateOnce() {
        TraceCapture traces;
        seed();
        const QString db = home->dbPath();
        QVERIFY(traces.contains("Leere DB kopiert nach: " + db));
        const QFileDevice::Permissions perms = QFile::permissions(db);
        QVERIFY(perms & QFileDevice::ReadOwner);
        QVERIFY(perms & QFileDevice::WriteOwner);
        QVERIFY(!(perms & QFileDevice::WriteOther));
        QVERIFY(insertSet("A") > 0); // writable for real

        TraceCapture again;
        seed();
        QVERIFY(again.lines().isEmpty());
        QCOMPARE(dbstart("SELECT b_bez FROM tblBackups").size(), 1);
    }

    // Starts that seed at the same moment: none fails, and the file that ends up there is
    // the whole template. Each round races on a fresh per-user folder.
    void simultaneousSeedingIsAccepted() {
        const QByteArray templ = readBytes(get_resource_path("data/zevaviv.db3"));
        QVERIFY(!templ.isEmpty());
        for (int round = 0; round < 20; ++round) {
            TempHome fresh;
            get_db_path();
            // This is a spin barrier. Each thread decrements waiting and busy-waits until all
            // eight have arrived, so their ensure_database_exists calls begin almost together.
            std::atomic<int> waiting{8};
            std::atomic<int> failures{0};
            // Threads may fail concurrently, so appending to errors is guarded by errorsLock.
            QStringList errors;
            QMutex errorsLock;
            std::vector<std::unique_ptr<QThread>> starts;
            for (int i = 0; i < 8; ++i) {
                // The lambda captures locals by reference, which is why all threads are waited for
                // before those locals go out of scope.
                starts.emplace_back(QThread::create([&]() {
                    --waiting;
                    while (waiting > 0) {
                    }
                    try {
                        ensure_database_exists();
                    } catch (const std::exception& e) {
                        ++failures;
                        const QMutexLocker locked(&errorsLock);
                        errors << QString::fromUtf8(e.what());
                    }
                }));
                starts.back()->start();
            }
            for (auto& start : starts)
                QVERIFY(start->wait(60000));
            QVERIFY2(failures == 0, qPrintable(errors.join('\n')));
            // Whichever thread wins, the final file must equal the template byte for byte.
            QCOMPARE(readBytes(fresh.dbPath()), templ);
            // No seed is left behind under its temporary name.
            QCOMPARE(QDir(QFileInfo(fresh.dbPath()).path()).entryList(QDir::Files),
                     QStringList{"zevaviv.db3"});
        }
    }

    // Neither an empty file nor one that is not SQLite counts as missing, so seeding must leave
    // both untouched and silent.
    void existingFileIsNeverReplaced_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("zero bytes") << QByteArray();
        QTest::newRow("not a database") << QByteArray("hello, I am not SQLite");
    }
    void existingFileIsNeverReplaced() {
        QFETCH(QByteArray, content);
        // Called only so that the data folder exists before the file is written into it.
        get_db_path();
        writeFile(home->dbPath(), content);
        TraceCapture traces;
        seed();
        QVERIFY(traces.lines().isEmpty());
        QFile f(home->dbPath());
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), content);
    }

    void templateHoldsExactlyTheSchema() {
        // The schema as SQL, executed into a fresh database...
        const QString sqlText = readTextFile(MOVRA9_SOURCE_DIR "/data/zevaviv.sql");
        QVERIFY(!sqlText.isEmpty());
        sqlite3* mem = nullptr;
        QCOMPARE(sqlite3_open(":memory:", &mem), SQLITE_OK);
        QCOMPARE(sqlite3_exec(mem, sqlText.toUtf8().constData(), nullptr, nullptr, nullptr),
                 SQLITE_OK);
        QStringList expected;
        sqlite3_stmt* st = nullptr;
        // Ordering by name gives both lists the same sequence, so they can be compared entry by
        // entry.
        sqlite3_prepare_v2(mem, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name",
                           -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            QStringList cols;
            for (int c = 0; c < 4; ++c)
                cols << QString::fromUtf8(
                    reinterpret_cast<const char*>(sqlite3_column_text(st, c)));
            expected << cols.join('|');
        }
        sqlite3_finalize(st);
        sqlite3_close(mem);

        // ...and the shipped template as seeded.
        seed();
        QStringList actual;
        for (const DbRow& row :
             dbstart("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name")) {
            QStringList cols;
            for (const QVariant& v : row)
                cols << v.toString();
            actual << cols.join('|');
        }
        QCOMPARE(actual, expected);
        // The shipped template holds the schema and no backup sets.
        QVERIFY(dbstart("SELECT * FROM tblBackups").isEmpty());
    }

    // dbstart returns rows of QVariants typed by SQLite: an integer column arrives as LongLong and
    // a NULL as a null QVariant. An SQL error is thrown as DbError carrying SQLite's message.
    void dbstartReturnsTypedRowsAndPassesErrorsOn() {
        seed();
        insertSet("Bilder");
        const QList<DbRow> rows =
            dbstart("SELECT b_id, b_bez, b_aenderungdat, NULL FROM tblBackups");
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0][0].typeId(), int(QMetaType::LongLong));
        QCOMPARE(rows[0][1].toString(), QStringLiteral("Bilder"));
        QVERIFY(rows[0][3].isNull());

        try {
            dbstart("SELECT * FROM tblGibtEsNicht");
            // Reached only if the query did not throw.
            QFAIL("no error");
        } catch (const DbError& e) {
            QCOMPARE(e.message(), QStringLiteral("no such table: tblGibtEsNicht"));
        }
    }

    // After the file is deleted, dbstart fails on the missing table but leaves a database file
    // behind. That file then counts as existing, so seeding stays silent and does not copy the
    // template.
    void dbstartOnDeletedFileLeavesEmptyDatabase() {
        seed();
        QVERIFY(QFile::remove(home->dbPath()));
        QVERIFY_THROWS_EXCEPTION(DbError, dbstart("SELECT * FROM tblBackups"));
        QVERIFY(QFileInfo::exists(home->dbPath()));
        TraceCapture traces;
        seed(); // not seeded again
        QVERIFY(traces.lines().isEmpty());
    }

    // Values are bound rather than spliced into the SQL, so quotes and statement text are stored
    // verbatim. Success prints one trace line and writes no log.
    void dbspeichernStoresValuesUnchanged() {
        seed();
        TraceCapture traces;
        const QString tricky = QStringLiteral("a'b\"; DROP TABLE tblBackups; --");
        const qint64 id = insertSet(tricky);
        QVERIFY(id > 0);
        QCOMPARE(traces.lines(), QStringList{"Daten erfolgreich gespeichert!"});
        const auto rows =
            dbstart("SELECT b_bez FROM tblBackups WHERE b_id = " + QString::number(id));
        QCOMPARE(rows.value(0).value(0).toString(), tricky);
        QVERIFY(!QFileInfo::exists(logPath()));
    }

    // A foreign-key failure returns -1 and traces SQLite's message. It also appends one log entry
    // with a timestamp, the SQL and the quoted parameters, followed by a blank line.
    void dbspeichernForeignKeyFailureIsLoggedExactly() {
        seed();
        TraceCapture traces;
        const QString sql = QStringLiteral("INSERT INTO tblPfade(p_pfad, p_b_id) VALUES (?, ?);");
        QCOMPARE(dbspeichern(sql, {"/home/u/Bilder", "3"}), qint64(-1));
        QCOMPARE(traces.lines(),
                 QStringList{"Fehler beim Speichern: FOREIGN KEY constraint failed"});
        const QString log = readTextFile(logPath());
        // The fraction after the seconds is optional because formatStamp omits it when the
        // microseconds are zero, as timestampFormat shows.
        const QRegularExpression re(QStringLiteral(
            "^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?\\] SQL-Fehler: FOREIGN KEY "
            "constraint failed\\nSQL: INSERT INTO tblPfade\\(p_pfad, p_b_id\\) VALUES \\(\\?, "
            "\\?\\);\\nParams: \\('/home/u/Bilder', '3'\\)\\n\\n$"));
        QVERIFY2(re.match(log).hasMatch(), qPrintable(log));
        QVERIFY(dbstart("SELECT * FROM tblPfade").isEmpty());

        // A second failure appends.
        dbspeichern("INSERT INTO tblNichtDa(x) VALUES (?);", {"it's"});
        const QString log2 = readTextFile(logPath());
        QVERIFY(log2.startsWith(log));
        QVERIFY(log2.contains("SQL-Fehler: no such table: tblNichtDa\nSQL: INSERT INTO "
                              "tblNichtDa(x) VALUES (?);\nParams: (\"it's\")\n\n"));
    }

    // One value for two placeholders still fails with -1. The log shows only the value that was
    // given.
    void dbspeichernWrongNumberOfValuesFails() {
        seed();
        TraceCapture traces;
        QCOMPARE(dbspeichern("INSERT INTO tblPfade(p_pfad, p_b_id) VALUES (?, ?);", {"/x"}),
                 qint64(-1));
        QVERIFY(traces.lines().value(0).startsWith("Fehler beim Speichern: "));
        QVERIFY(readTextFile(logPath()).contains("Params: ('/x')"));
    }

    // With a folder standing in for the log file, the failed write adds a second trace line, and
    // dbspeichern still returns instead of throwing.
    void unwritableLogIsReportedAndAbsorbed() {
        seed();
        QVERIFY(QDir().mkpath(logPath())); // a folder in place of the log file
        TraceCapture traces;
        dbspeichern("INSERT INTO tblPfade(p_pfad, p_b_id) VALUES (?, ?);", {"/x", "99"});
        QCOMPARE(traces.lines().size(), 2);
        QCOMPARE(traces.lines()[0],
                 QStringLiteral("Fehler beim Speichern: FOREIGN KEY constraint failed"));
        QVERIFY(traces.lines()[1].startsWith("Fehler beim Schreiben ins Log: "));
    }

    // dbloeschen reports success or failure only as a trace line and never writes the error log.
    void dbloeschenTracesWithoutLog() {
        seed();
        const qint64 id = insertSet("weg");
        TraceCapture traces;
        dbloeschen("DELETE FROM tblBackups WHERE b_id = ?", {QString::number(id)});
        dbloeschen("DELETE FROM tblNichtDa WHERE x = ?", {"1"});
        QCOMPARE(traces.lines(), (QStringList{"Daten erfolgreich gelöscht!",
                                              "Fehler beim Löschen: no such table: tblNichtDa"}));
        QVERIFY(dbstart("SELECT * FROM tblBackups").isEmpty());
        QVERIFY(!QFileInfo::exists(logPath()));
    }

    void failedStatementRollsBack() {
        seed();
        const qint64 id = insertSet("behalten");
        const QString sid = QString::number(id);
        dbspeichern("INSERT INTO tblPfade(p_pfad, p_b_id) VALUES (?, ?);", {"/a", sid});
        {
            // Refuse the delete after the cascade has already removed the source folder.
            DbConnection conn(get_db_path());
            conn.exec("CREATE TRIGGER nein AFTER DELETE ON tblPfade "
                      "BEGIN SELECT RAISE(ABORT, 'gesperrt'); END");
        }
        TraceCapture traces;
        // The trigger aborts after the cascade has reached tblPfade, and the whole delete is
        // undone, so both rows remain.
        dbloeschen("DELETE FROM tblBackups WHERE b_id = ?", {sid});
        QCOMPARE(traces.lines(), QStringList{"Fehler beim Löschen: gesperrt"});
        QCOMPARE(dbstart("SELECT b_id FROM tblBackups").size(), 1);
        QCOMPARE(dbstart("SELECT p_id FROM tblPfade").size(), 1);
    }

    void deletingSetTakesItsRowsAlong() {
        seed();
        const qint64 id = insertSet("Set");
        const QString sid = QString::number(id);
        dbspeichern("INSERT INTO tblPfade(p_pfad, p_b_id) VALUES (?, ?);", {"/a", sid});
        dbspeichern(
            "INSERT INTO tblProtokoll (p_zielordner, p_anzahldateien, p_zeitstart, "
            "p_zeitstop, p_datum, p_bem, p_b_id) VALUES (?, ?, ?, ?, ?, ?, ?);",
            {"/t/x", "1", "2026-01-01 10:00:00", "2026-01-01 10:01:00", "2026-01-01", "ok", sid});
        // Ids bound as text are stored as integers.
        QCOMPARE(dbstart("SELECT typeof(p_b_id) FROM tblPfade").value(0).value(0).toString(),
                 QStringLiteral("integer"));
        // Deleting the set removes its rows in tblPfade and tblProtokoll as well.
        dbloeschen("DELETE FROM tblBackups WHERE b_id = ?", {sid});
        QVERIFY(dbstart("SELECT * FROM tblPfade").isEmpty());
        QVERIFY(dbstart("SELECT * FROM tblProtokoll").isEmpty());
    }

    // Plain values get single quotes. A value with only single quotes gets double quotes, and one
    // with both kinds keeps single quotes and escapes them as \'. Backslashes are doubled, control
    // characters become escapes such as \n or \x01, and non-ASCII text is kept.
    void logValueQuoting_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "/home/u/Bilder"
                               << "'/home/u/Bilder'";
        QTest::newRow("empty") << ""
                               << "''";
        QTest::newRow("single quote") << "it's"
                                      << "\"it's\"";
        QTest::newRow("double quote") << "say \"hi\""
                                      << "'say \"hi\"'";
        QTest::newRow("both quotes") << "it's \"x\""
                                     << "'it\\'s \"x\"'";
        QTest::newRow("backslash") << "C:\\Daten"
                                   << "'C:\\\\Daten'";
        QTest::newRow("controls") << "a\nb\tc\rd\x01"
                                  << "'a\\nb\\tc\\rd\\x01'";
        QTest::newRow("umlaut") << "Bücher"
                                << "'Bücher'";
    }
    void logValueQuoting() {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        QCOMPARE(quoteLogValue(value), expected);
    }

    // An empty list gives "()". Otherwise the quoted values are joined with a comma and a space.
    void logParamList() {
        QCOMPARE(formatLogParams({}), QStringLiteral("()"));
        QCOMPARE(formatLogParams({"a", "3"}), QStringLiteral("('a', '3')"));
    }

    void timestampFormat() {
        LocalTime t;
        // struct tm counts years from 1900 and months from 0, so 126 and 11 mean 2026 and
        // December.
        t.tm.tm_year = 126;
        t.tm.tm_mon = 11;
        t.tm.tm_mday = 5;
        t.tm.tm_hour = 7;
        t.tm.tm_min = 3;
        t.tm.tm_sec = 9;
        t.usec = 0;
        QCOMPARE(formatStamp(t), QStringLiteral("2026-12-05 07:03:09"));
        // 4500 microseconds are printed as six digits, .004500. With zero microseconds the
        // fraction is left out entirely.
        t.usec = 4500;
        QCOMPARE(formatStamp(t), QStringLiteral("2026-12-05 07:03:09.004500"));
    }
};

QTEST_GUILESS_MAIN(TestPathsDb)
#include "tst_paths_db.moc"
