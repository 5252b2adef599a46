// Source folders of the current set and its run protocol in the main window.

#include "config.h"
#include "folderchooser.h"
#include "setsfixture.h"
#include "trace.h"

#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMap>
#include <QScrollBar>
#include <QTabWidget>

// Each test seeds sets, source folders and protocol rows into a fresh temporary home before
// opening the main window, so every window starts from exactly the rows that test wrote. The
// window is opened only after seeding because its tables are filled when it opens.
class TestSourcesProtocol : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> home;
    // Destroyed first in cleanup(), while the temporary home it was opened over still exists.
    std::unique_ptr<MainWindow> w;

    // The id field of the form; tests treat it as the id of the set currently shown and convert it
    // to an integer when checking its rows.
    QString txtId() { return child<QLineEdit>(w.get(), "txtId")->text(); }

    // Keyed by path id, so checks do not depend on the table's row order; QMap sorts by key, so
    // values() lists paths in id order. With ids a < b < c, removing b gives values() as a, c.
    QMap<qint64, QString> storedPaths(qint64 setId) {
        QMap<qint64, QString> out;
        for (const DbRow& row :
             runSql("SELECT p_id, p_pfad FROM tblPfade WHERE p_b_id = ?", {setId}))
            out.insert(row.value(0).toLongLong(), row.value(1).toString());
        return out;
    }

    // Every row of the source table shows a path next to its own id and set id.
    void verifySourceRowsConsistent(qint64 setId) {
        // The row count must match the stored count, so an extra or missing row fails even when
        // every shown row is valid. Column 0 holds the path, column 1 the path id and column 2 the
        // set id.
        const QMap<qint64, QString> stored = storedPaths(setId);
        QTableWidget* table = sourceTable(w.get());
        QCOMPARE(table->rowCount(), stored.size());
        for (int r = 0; r < table->rowCount(); ++r) {
            const qint64 id = cellText(table, r, 1).toLongLong();
            // On failure, the message is the table row whose id is not stored for this set.
            QVERIFY2(stored.contains(id), qPrintable(QString::number(r)));
            QCOMPARE(cellText(table, r, 0), stored.value(id));
            QCOMPARE(cellText(table, r, 2), QString::number(setId));
        }
    }

private slots:
    // Runs once before all tests.
    void initTestCase() { prepareGuiTests(); }
    // Each test gets a new temporary home and a reset config. The chooser hook is cleared so no
    // answer carries over from an earlier test.
    void init() {
        home = std::make_unique<TempHome>();
        config.reset();
        setFolderChooser({});
    }
    void cleanup() {
        // The order matters: the window goes first, then the chooser hook is cleared, and the home
        // it used is removed last.
        w.reset();
        setFolderChooser({});
        home.reset();
    }

    // The source of the second set must not appear, and rows come in path order rather than
    // insertion order.
    void sourceTableLayout() {
        const qint64 set = addSet("Bilder", "Voll");
        const qint64 other = addSet("Zweite", "Voll");
        addSource("/home/u/z", set);
        addSource("/home/u/a", set);
        addSource("/home/u/fremd", other);
        w = openWindow();
        QTableWidget* table = sourceTable(w.get());
        QCOMPARE(headerLabels(table),
                 QStringList({"Quellpfade für das Backup", "Pfad-id", "Si-id"}));
        QCOMPARE(columnWidths(table), QList<int>({700, 80, 80}));
        // z was added before a, yet a comes first: rows sort by path. The folder "fremd" belongs
        // to the other set and is absent.
        QCOMPARE(columnTexts(table, 0), QStringList({"/home/u/a", "/home/u/z"}));
        QCOMPARE(table->item(0, 0)->textAlignment(), int(Qt::AlignLeft | Qt::AlignVCenter));
        for (int c : {1, 2}) {
            QCOMPARE(table->item(0, c)->textAlignment(), int(Qt::AlignRight | Qt::AlignVCenter));
            // The id columns hold integers as display data, so sorting by them compares numbers
            // rather than text.
            QCOMPARE(table->item(0, c)->data(Qt::DisplayRole).typeId(), int(QMetaType::LongLong));
        }
        verifySourceRowsConsistent(set);
        // One single-entry list per shown row, holding its path, in table order.
        QCOMPARE(w->get_table_data(), QList<QStringList>({{"/home/u/a"}, {"/home/u/z"}}));
    }

    void addSourceFolder() {
        const qint64 set = addSet("Bilder", "Voll");
        w = openWindow();
        QStringList starts;
        // Semicolon and both kinds of quote must reach the database and the table unchanged.
        QString answer = QStringLiteral("/home/u/O'Neil; \"Fotos\"");
        // Records every start folder it is given. It answers only for the title "Ordner auswählen"
        // and returns an empty string, as a cancel does, for any other title. It captures answer
        // by reference, so the reassignment below changes what the second click adds.
        setFolderChooser([&](const QString& title, const QString& start) {
            starts << start;
            if (title != QStringLiteral("Ordner auswählen"))
                return QString();
            return answer;
        });
        clickButton(w.get(), "btnQuellpfadHinzu");
        answer = QStringLiteral("/home/u/Musik");
        clickButton(w.get(), "btnQuellpfadHinzu");

        // The chooser starts where the last folder was chosen.
        QCOMPARE(starts, QStringList({"", "/home/u/O'Neil; \"Fotos\""}));
        // The last chosen folder is kept in config.quellordner and becomes the next start folder.
        QCOMPARE(config.quellordner, QStringLiteral("/home/u/Musik"));
        // "/home/u/Musik" sorts before "/home/u/O'Neil..." because rows are ordered by path.
        QCOMPARE(columnTexts(sourceTable(w.get()), 0),
                 QStringList({"/home/u/Musik", "/home/u/O'Neil; \"Fotos\""}));
        verifySourceRowsConsistent(set);
        // The set id arrives as text and is stored as the integer it spells.
        QCOMPARE(sqlValue("SELECT count(*) FROM tblPfade WHERE typeof(p_b_id) = 'integer'").toInt(),
                 2);

        // A cancelled chooser adds nothing and keeps the start folder.
        setFolderChooser([](const QString&, const QString&) { return QString(); });
        // An empty answer means the dialog was cancelled: the count stays 2 and the start folder
        // is not overwritten.
        clickButton(w.get(), "btnQuellpfadHinzu");
        QCOMPARE(storedPaths(set).size(), 2);
        QCOMPARE(config.quellordner, QStringLiteral("/home/u/Musik"));
    }

    // The system's own chooser, answered for real, starts in the last chosen folder.
    void systemChooserStartsInLastFolder() {
        // No chooser hook is installed, so the click opens a real QFileDialog, which the callback
        // below drives.
        const qint64 set = addSet("Bilder", "Voll");
        QDir root(home->path());
        QVERIFY(root.mkpath("quellen/eins"));
        QVERIFY(root.mkpath("quellen/zwei"));
        // Set before the window opens, so the dialog must take its start directory from config.
        config.quellordner = root.filePath("quellen/eins");
        w = openWindow();
        QString startedIn;
        // Any modal other than a file dialog is closed, so an unexpected box cannot block the
        // test.
        handleNextModal([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            if (!dialog) {
                modal->close();
                return;
            }
            startedIn = dialog->directory().absolutePath();
            // Moves the dialog to the second folder before accepting, so the stored path proves
            // the dialog's answer was used.
            dialog->setDirectory(root.filePath("quellen/zwei"));
            static_cast<QDialog*>(dialog)->accept(); // QFileDialog::accept, which is protected
        });
        clickButton(w.get(), "btnQuellpfadHinzu");
        // The dialog opened in the folder preset in config, not in a default location.
        QCOMPARE(startedIn, root.filePath("quellen/eins"));
        QCOMPARE(storedPaths(set).values(), QStringList({root.filePath("quellen/zwei")}));
        QCOMPARE(config.quellordner, root.filePath("quellen/zwei"));
    }

    // After the new-set button the form refers to no saved set, so adding a folder must be refused
    // before the chooser opens.
    void addIsRefusedForAnUnsavedSet() {
        const qint64 set = addSet("Bilder", "Voll");
        addSource("/home/u/a", set);
        w = openWindow();
        clickButton(w.get(), "btnNeuesBackup");
        bool chooserOpened = false;
        setFolderChooser([&](const QString&, const QString&) {
            chooserOpened = true;
            return QStringLiteral("/home/u/b");
        });
        // Arranged before the click because the box is modal and would otherwise block
        // clickButton.
        auto box = answerNextBox(QMessageBox::Ok);
        clickButton(w.get(), "btnQuellpfadHinzu");
        QVERIFY(box->seen);
        QCOMPARE(box->title, QStringLiteral("Quellpfad..."));
        QCOMPARE(box->text, QStringLiteral("Es ist keine Sicherung markiert!"));
        QCOMPARE(box->icon, QMessageBox::Information);
        QVERIFY(!chooserOpened);
        // Only the source seeded above remains; nothing was inserted.
        QCOMPARE(sqlValue("SELECT count(*) FROM tblPfade").toInt(), 1);
    }

    // Removal deletes the marked row without a confirmation dialog, and the current row index
    // stays where it was.
    void removeMarkedSourceFolder() {
        const qint64 set = addSet("Bilder", "Voll");
        const qint64 a = addSource("/home/u/a", set);
        addSource("/home/u/b", set);
        addSource("/home/u/c", set);
        w = openWindow();
        // Marks row 1, the folder /home/u/b.
        clickCell(sourceTable(w.get()), 1);
        // Returns the title of any modal opened during the click; an empty result means none
        // appeared.
        const QString box = modalOpenedBy([&]() { clickButton(w.get(), "btnQuellpfadLoeschen"); });
        QVERIFY2(box.isEmpty(), qPrintable(box));
        QCOMPARE(storedPaths(set).values(), QStringList({"/home/u/a", "/home/u/c"}));
        QCOMPARE(columnTexts(sourceTable(w.get()), 0), QStringList({"/home/u/a", "/home/u/c"}));
        // The remembered row index now holds the folder that followed.
        QCOMPARE(sourceTable(w.get())->currentRow(), 1);
        QCOMPARE(selectedRows(sourceTable(w.get())), QList<int>({1}));
        verifySourceRowsConsistent(set);
        // The unmarked folder a keeps its id, so only the marked row was deleted.
        QVERIFY(storedPaths(set).contains(a));

        // Removing the last row leaves the index outside the table: nothing is current.
        clickButton(w.get(), "btnQuellpfadLoeschen");
        // Row 1 now held c, so the second click removes it and a is left alone.
        QCOMPARE(columnTexts(sourceTable(w.get()), 0), QStringList({"/home/u/a"}));
        // Index 1 is past the last row of a one-row table, so no row is current.
        QCOMPARE(sourceTable(w.get())->currentRow(), -1);
    }

    // Without a current row the delete button only warns; the database keeps its row.
    void removeWithoutCurrentRowIsRefused() {
        const qint64 set = addSet("Bilder", "Voll");
        addSource("/home/u/a", set);
        w = openWindow();
        QCOMPARE(sourceTable(w.get())->currentRow(), -1); // nothing was ever marked
        auto box = answerNextBox(QMessageBox::Ok);
        clickButton(w.get(), "btnQuellpfadLoeschen");
        QVERIFY(box->seen);
        QCOMPARE(box->title, QStringLiteral("kein Quellpfad markiert"));
        QCOMPARE(box->text,
                 QStringLiteral(
                     "Bitte wählen Sie einen gültigen Quellpfad\n für die Datensicherung aus!"));
        QCOMPARE(box->icon, QMessageBox::Warning);
        QCOMPARE(storedPaths(set).size(), 1);

        // The same after the new-set operation, which leaves no current row.
        clickCell(sourceTable(w.get()), 0);
        // Marking row 0 first shows that the new-set operation itself clears the current row, so
        // deletion is refused again.
        clickButton(w.get(), "btnNeuesBackup");
        auto again = answerNextBox(QMessageBox::Ok);
        clickButton(w.get(), "btnQuellpfadLoeschen");
        QVERIFY(again->seen);
        QCOMPARE(again->title, QStringLiteral("kein Quellpfad markiert"));
        // The source stays stored even though a row was marked before the new-set operation.
        QCOMPARE(storedPaths(set).size(), 1);
    }

    // A marked row whose cells were emptied by the new-set operation deletes nothing.
    void removeEmptyRowWarnsAndDeletesNothing() {
        // After the new-set operation the table keeps two rows with empty cells. A marked empty
        // row has no id to delete, so the user is warned.
        const qint64 set = addSet("Bilder", "Voll");
        addSource("/home/u/a", set);
        addSource("/home/u/b", set);
        w = openWindow();
        clickButton(w.get(), "btnNeuesBackup");
        clickCell(sourceTable(w.get()), 1);
        QCOMPARE(sourceTable(w.get())->currentRow(), 1);
        // Started after setup, so only traces from the delete click are captured.
        TraceCapture traces;
        auto box = answerNextBox(QMessageBox::Ok);
        clickButton(w.get(), "btnQuellpfadLoeschen");
        QVERIFY(box->seen);
        QCOMPARE(box->icon, QMessageBox::Warning);
        QVERIFY(!box->title.isEmpty());
        // Both stored paths survive the refused delete.
        QCOMPARE(storedPaths(set).size(), 2);
        // Refilled for the empty form id: rows stay, without contents.
        QVERIFY(traces.contains("Ungültige id"));
        QCOMPARE(sourceTable(w.get())->rowCount(), 2);
        QCOMPARE(columnTexts(sourceTable(w.get()), 0), QStringList({"", ""}));
    }

    // A change of the source folders that the database refuses is told; the refilled list
    // shows what is stored. Only the add leaves a record in the error log.
    void failedSourceChangeIsShown_data() {
        // The button pressed, the SQL trigger that makes it fail, the expected box title and text,
        // the trace line, and whether the error log records it.
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("trigger");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("trace");
        QTest::addColumn<bool>("logged");
        // The trigger aborts every insert with the message "Quellen gesperrt"; the box text ends
        // with that database message after a line break.
        QTest::newRow("add") << "btnQuellpfadHinzu"
                             << "CREATE TRIGGER gesperrt BEFORE INSERT ON tblPfade "
                                "BEGIN SELECT RAISE(ABORT, 'Quellen gesperrt'); END"
                             << "Fehler beim Speichern"
                             << "Der Quellpfad konnte nicht hinzugefügt werden:\nQuellen gesperrt"
                             << "Fehler beim Speichern: Quellen gesperrt" << true;
        // The same failure on delete. Unlike the add, it is expected to leave no line in the error
        // log.
        QTest::newRow("remove") << "btnQuellpfadLoeschen"
                                << "CREATE TRIGGER gesperrt BEFORE DELETE ON tblPfade "
                                   "BEGIN SELECT RAISE(ABORT, 'Quellen gesperrt'); END"
                                << "Fehler beim Löschen"
                                << "Der Quellpfad konnte nicht entfernt werden:\nQuellen gesperrt"
                                << "Fehler beim Löschen: Quellen gesperrt" << false;
    }
    void failedSourceChangeIsShown() {
        QFETCH(QString, button);
        QFETCH(QString, trigger);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(QString, trace);
        QFETCH(bool, logged);
        const qint64 set = addSet("Bilder", "Voll");
        addSource("/home/u/a", set);
        addSource("/home/u/b", set);
        // Installed after seeding, so the two sources exist, and before the window opens.
        runSql(trigger);
        setFolderChooser(
            [](const QString&, const QString&) { return QStringLiteral("/home/u/c"); });
        w = openWindow();
        // Row 1 is marked so the remove case has a current row to delete.
        clickCell(sourceTable(w.get()), 1);
        TraceCapture traces;
        auto box = answerNextBox(QMessageBox::Ok);
        clickButton(w.get(), qPrintable(button));
        QVERIFY(box->seen);
        QCOMPARE(box->title, title);
        QCOMPARE(box->text, text);
        QCOMPARE(box->icon, QMessageBox::Critical);
        // The critical box must have a parent widget.
        QVERIFY(box->hasParent);
        QVERIFY(traces.contains(trace));
        // The failed change leaves the stored rows untouched, and the refilled table shows exactly
        // those rows.
        QCOMPARE(storedPaths(set).values(), QStringList({"/home/u/a", "/home/u/b"}));
        QCOMPARE(columnTexts(sourceTable(w.get()), 0), QStringList({"/home/u/a", "/home/u/b"}));
        verifySourceRowsConsistent(set);
        // The error log is the file db_error.log in the application's log directory; only the add
        // case is expected to have written the SQL error there.
        const QString log =
            readTextFile(QDir(app_paths::get_log_dir()).filePath(QStringLiteral("db_error.log")));
        QCOMPARE(log.contains("SQL-Fehler: Quellen gesperrt"), logged);
    }

    // Ids that are not whole integers. "1; DROP TABLE tblPfade" must be rejected as a whole rather
    // than read as 1.
    void idThatIsNoNumberLeavesRowsEmpty_data() {
        QTest::addColumn<QString>("id");
        QTest::newRow("empty") << "";
        QTest::newRow("word") << "abc";
        QTest::newRow("fraction") << "1.5";
        // The count check at the end shows the tail was never run as SQL.
        QTest::newRow("number with tail") << "1; DROP TABLE tblPfade";
    }
    void idThatIsNoNumberLeavesRowsEmpty() {
        QFETCH(QString, id);
        const qint64 set = addSet("Bilder", "Voll");
        addSource("/home/u/a", set);
        addSource("/home/u/b", set);
        addProtocol(set, "2024-05-01", "2024-05-01 10:00:00", "2024-05-01 10:01:00");
        w = openWindow();
        clickCell(sourceTable(w.get()), 1);

        TraceCapture traces;
        // Both fill functions are called directly with the bad id, and each must emit exactly one
        // "Ungültige id" trace.
        w->fctDetaildaten_fuellen(id);
        w->fctDetailProtokoll_fuellen(id);
        QCOMPARE(traces.lines(), QStringList({"Ungültige id", "Ungültige id"}));
        for (QTableWidget* table : {sourceTable(w.get()), protocolTable(w.get())}) {
            // Row counts stay as they were (two sources, one protocol), but every cell item and
            // header item is removed and no row is current.
            QCOMPARE(table->rowCount(), table == sourceTable(w.get()) ? 2 : 1);
            for (int r = 0; r < table->rowCount(); ++r)
                for (int c = 0; c < table->columnCount(); ++c)
                    QVERIFY(!table->item(r, c));
            for (int c = 0; c < table->columnCount(); ++c)
                QVERIFY(!table->horizontalHeaderItem(c));
            QCOMPARE(table->currentRow(), -1);
        }
        // tblPfade still has both rows, so nothing in the id reached the database.
        QCOMPARE(sqlValue("SELECT count(*) FROM tblPfade").toInt(), 2);
    }

    // Protocol rows sort by date: first was inserted later but has the earlier date, so it is row
    // 0. Minutes are whole: 09:00:00 to 09:02:30 is 150 s, shown as 2.
    void protocolLayout() {
        const qint64 set = addSet("Bilder", "Voll");
        const qint64 other = addSet("Zweite", "Voll");
        addProtocol(set, "2024-05-03", "2024-05-03 10:00:00", "2024-05-03 10:10:00", 12,
                    "/ziel/2024-05-03_10-00-00_VollSicherung", "Voll-Sich. fertig");
        const qint64 first =
            addProtocol(set, "2024-05-01", "2024-05-01 09:00:00", "2024-05-01 09:02:30", 7);
        // A protocol of the other set, which must not be shown.
        addProtocol(other, "2024-05-02", "2024-05-02 10:00:00", "2024-05-02 10:01:00");
        w = openWindow();
        QTableWidget* table = protocolTable(w.get());
        QCOMPARE(headerLabels(table),
                 QStringList({"Datum", "Dateien", "Minuten", "Ziel", "Bem", "Si-id", "id"}));
        QCOMPARE(columnWidths(table), QList<int>({100, 70, 70, 380, 400, 50, 50}));
        QCOMPARE(columnTexts(table, 0), QStringList({"2024-05-01", "2024-05-03"}));
        QCOMPARE(columnTexts(table, 1), QStringList({"7", "12"}));
        QCOMPARE(columnTexts(table, 2), QStringList({"2", "10"}));
        QCOMPARE(cellText(table, 1, 3), QStringLiteral("/ziel/2024-05-03_10-00-00_VollSicherung"));
        QCOMPARE(cellText(table, 1, 4), QStringLiteral("Voll-Sich. fertig"));
        // Column 5 is the set id and column 6 the protocol row's own id.
        QCOMPARE(cellText(table, 0, 5), QString::number(set));
        QCOMPARE(cellText(table, 0, 6), QString::number(first));
        for (int c : {0, 1, 2})
            QCOMPARE(table->item(0, c)->textAlignment(), int(Qt::AlignCenter));
        for (int c : {5, 6})
            QCOMPARE(table->item(0, c)->textAlignment(), int(Qt::AlignRight | Qt::AlignVCenter));
        // File counts and minutes are stored as integers, so sorting compares numbers: 7 before
        // 12.
        for (int c : {1, 2})
            QCOMPARE(table->item(0, c)->data(Qt::DisplayRole).typeId(), int(QMetaType::LongLong));
    }

    // The minutes are whole minutes between the whole seconds of the two stamps.
    void protocolMinutes_data() {
        // The stamps are QVariant so that a missing stamp can be passed as a null value.
        QTest::addColumn<QVariant>("start");
        QTest::addColumn<QVariant>("stop");
        QTest::addColumn<QString>("minutes");
        // 59 s is under one minute and is shown as 0.
        QTest::newRow("59 seconds")
            << QVariant("2024-05-01 10:00:00") << QVariant("2024-05-01 10:00:59") << "0";
        // 3719 s divided by 60 rounds down to 61.
        QTest::newRow("61 min 59 s")
            << QVariant("2024-05-01 10:00:00") << QVariant("2024-05-01 11:01:59") << "61";
        // Truncating each stamp to whole seconds gives 10:00:00 to 10:01:00 = 60 s = 1;
        // subtracting the fractions first would give 59.2 s and 0.
        QTest::newRow("fractions dropped first") << QVariant("2024-05-01 10:00:00.900000")
                                                 << QVariant("2024-05-01 10:01:00.100000") << "1";
        // SQLite keeps stamps to the millisecond, so .999 is the finest fraction that stays.
        QTest::newRow("fraction only on stop")
            << QVariant("2024-05-01 10:00:00") << QVariant("2024-05-01 10:00:59.999000") << "0";
        // The date is part of the difference: 23:59 to 00:02 the next day is 180 s = 3.
        QTest::newRow("over midnight")
            << QVariant("2024-05-01 23:59:00") << QVariant("2024-05-02 00:02:00") << "3";
        // The clock was set back during the run: no negative length.
        QTest::newRow("stop 2 min before start")
            << QVariant("2024-05-01 10:02:00") << QVariant("2024-05-01 10:00:00") << "0";
        // A negative length of three hours is clamped to 0, like the two-minute case.
        QTest::newRow("stop 3 h before start")
            << QVariant("2024-05-01 13:00:00") << QVariant("2024-05-01 10:00:00") << "0";
        // A missing stamp leaves the minutes cell empty instead of showing a number.
        QTest::newRow("missing stop") << QVariant("2024-05-01 10:00:00") << QVariant() << "";
        QTest::newRow("missing start") << QVariant() << QVariant("2024-05-01 10:00:00") << "";
        // A stamp that does not parse as a date also leaves the cell empty.
        QTest::newRow("not a date") << QVariant("gestern") << QVariant("2024-05-01 10:00:00") << "";
    }
    void protocolMinutes() {
        QFETCH(QVariant, start);
        QFETCH(QVariant, stop);
        QFETCH(QString, minutes);
        const qint64 set = addSet("Bilder", "Voll");
        addProtocol(set, "2024-05-01", start, stop);
        w = openWindow();
        // The row is still shown when the length cannot be computed.
        QCOMPARE(protocolTable(w.get())->rowCount(), 1);
        QCOMPARE(cellText(protocolTable(w.get()), 0, 2), minutes);
    }

    // A wide window gives its extra width to the path column; the others keep their widths
    // and the columns end at the table's edge. A narrow one keeps all widths and scrolls.
    void columnsShareExtraWidth_data() {
        // The object name of the table, the index of the column that takes the extra width, and
        // the base widths of all columns.
        QTest::addColumn<QString>("table");
        QTest::addColumn<int>("pathColumn");
        QTest::addColumn<QList<int>>("widths");
        // In the set table, column 2 is the path column.
        QTest::newRow("sets") << "tableWidgetSicherungen" << 2
                              << QList<int>({190, 90, 175, 180, 45});
        QTest::newRow("source folders")
            << "tableWidgetSicherungenDetails" << 0 << QList<int>({700, 80, 80});
        QTest::newRow("protocol") << "tableWidgetSicherungenProtokoll" << 3
                                  << QList<int>({100, 70, 70, 380, 400, 50, 50});
    }
    void columnsShareExtraWidth() {
        QFETCH(QString, table);
        QFETCH(int, pathColumn);
        QFETCH(QList<int>, widths);
        const qint64 set = addSet("Bilder", "Voll", "/ziel");
        addSource("/home/u/a", set);
        addProtocol(set, "2024-05-01", "2024-05-01 10:00:00", "2024-05-01 10:30:00");
        w = openWindow();
        // The bool converts to 1 for the protocol table and 0 for the others, which makes that
        // table's tab the shown one.
        child<QTabWidget>(w.get(), "tabWidget")->setCurrentIndex(table.endsWith("Protokoll"));
        auto* view = child<QTableWidget>(w.get(), qPrintable(table));

        // QTRY_VERIFY waits until the resize has reached the viewport before widths are read.
        w->resize(3000, 900);
        QTRY_VERIFY(view->viewport()->width() > 1500);
        QList<int> wide = columnWidths(view);
        int total = 0;
        for (int c = 0; c < wide.size(); ++c) {
            total += wide[c];
            if (c != pathColumn)
                QCOMPARE(wide[c], widths[c]);
        }
        QVERIFY(wide[pathColumn] > widths[pathColumn]);
        // The columns sum to exactly the viewport width, so the path column took all the extra
        // space.
        QCOMPARE(total, view->viewport()->width());

        // At the minimum size every column returns to its base width, and the surplus width
        // scrolls instead.
        w->resize(w->minimumSizeHint());
        QTRY_VERIFY(view->viewport()->width() < 600);
        QCOMPARE(columnWidths(view), widths);
        QVERIFY(view->horizontalScrollBar()->maximum() > 0);
    }

    // With a sort column chosen, every refill keeps each row's cells together, and ids sort
    // as numbers.
    void rowsStayConsistentAcrossRefills() {
        // Ids 1..12 go in creation order; every fourth folder (i = 3, 7, 11) belongs to the other
        // set. The shown set then holds ids 1, 2, 3, 5, 6, 7, 9, 10, 11.
        const qint64 set = addSet("Bilder", "Voll");
        const qint64 other = addSet("Zweite", "Voll");
        // Ids 1..12 and paths in reverse order, so sorting by path and by id disagree.
        for (int i = 0; i < 12; ++i)
            addSource(QStringLiteral("/quelle/%1").arg(QChar('z' - i)), i % 4 == 3 ? other : set);
        w = openWindow();
        QTableWidget* table = sourceTable(w.get());

        // One click sorts ascending by path id.
        clickHeader(table, 1); // Pfad-id ascending
        QList<qint64> ids;
        for (int r = 0; r < table->rowCount(); ++r)
            ids << cellText(table, r, 1).toLongLong();
        QList<qint64> sortedIds = ids;
        std::sort(sortedIds.begin(), sortedIds.end());
        QCOMPARE(ids, sortedIds); // 10 and 11 after 9
        // With 10 present, a text sort would put "10" before "9"; the sorted comparison fails
        // unless ids sort as numbers.
        QVERIFY(ids.contains(10));

        setFolderChooser(
            [](const QString&, const QString&) { return QStringLiteral("/quelle/m"); });
        // Each round switches sets, adds /quelle/m, then deletes row 0. Consistency is checked
        // after every refill, and get_table_data must list paths in the table's shown order.
        for (int round = 0; round < 4; ++round) {
            clickCell(setTable(w.get()), round % 2); // switch between the two sets
            verifySourceRowsConsistent(txtId().toLongLong());
            clickButton(w.get(), "btnQuellpfadHinzu");
            verifySourceRowsConsistent(txtId().toLongLong());
            clickCell(table, 0);
            clickButton(w.get(), "btnQuellpfadLoeschen");
            verifySourceRowsConsistent(txtId().toLongLong());
            const QList<QStringList> sources = w->get_table_data();
            QCOMPARE(sources.size(), table->rowCount());
            for (int r = 0; r < table->rowCount(); ++r)
                QCOMPARE(sources.at(r), QStringList({cellText(table, r, 0)}));
        }
        // A second click on the same header reverses the order.
        clickHeader(table, 0); // by path
        clickHeader(table, 0); // descending
        // An explicit refill for the shown set checks that the descending path order survives it.
        w->fctDetaildaten_fuellen(txtId());
        verifySourceRowsConsistent(txtId().toLongLong());
        QStringList paths = columnTexts(table, 0);
        QStringList descending = paths;
        std::sort(descending.begin(), descending.end(), std::greater<QString>());
        QCOMPARE(paths, descending);
    }

    // Eleven sets named "Satz k" down to "Satz a", with types alternating between Voll and
    // Zuwachs.
    void setListSortedByColumnStaysConsistent() {
        for (int i = 0; i < 11; ++i)
            addSet(QStringLiteral("Satz %1").arg(QChar('k' - i)), i % 2 ? "Zuwachs" : "Voll");
        w = openWindow();
        QTableWidget* table = setTable(w.get());
        clickHeader(table, 4);
        // Descending 11, 10, 9 proves a numeric sort; a text sort would put "9" first.
        clickHeader(table, 4); // Si-id descending: 11, 10, 9 ...
        QCOMPARE(cellText(table, 0, 4), QStringLiteral("11"));
        QCOMPARE(cellText(table, 1, 4), QStringLiteral("10"));
        QCOMPARE(cellText(table, 2, 4), QStringLiteral("9"));
        // Each round marks a row, renames its set and saves. Every row's name and type must then
        // match the stored row for that row's id, so no cell is separated from its row during the
        // sorted refill.
        for (int round = 0; round < 3; ++round) {
            clickCell(table, round + 1);
            child<QLineEdit>(w.get(), "txtBezeichnung")
                ->setText(QStringLiteral("Umbenannt %1").arg(round));
            clickButton(w.get(), "btnBackupSpeichern");
            for (int r = 0; r < table->rowCount(); ++r) {
                const QList<DbRow> stored =
                    runSql("SELECT b_bez, b_backuptyp FROM tblBackups WHERE b_id = ?",
                           {cellText(table, r, 4).toLongLong()});
                QCOMPARE(stored.size(), 1);
                QCOMPARE(cellText(table, r, 0), stored.first().value(0).toString());
                QCOMPARE(cellText(table, r, 1), stored.first().value(1).toString());
            }
            QCOMPARE(child<QLineEdit>(w.get(), "txtBezeichnung")->text(),
                     QStringLiteral("Umbenannt %1").arg(round));
            // The current row is still the set just saved: its id equals the form's id.
            QCOMPARE(cellText(table, table->currentRow(), 4), txtId());
        }
    }
};

// Creates the application object and runs each private slot as a test, with init() and cleanup()
// around each one.
QTEST_MAIN(TestSourcesProtocol)
#include "tst_sources_protocol.moc"
