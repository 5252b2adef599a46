// The backup set list and its editor in the main window, driven by object names.

#include "config.h"
#include "folderchooser.h"
#include "setsfixture.h"
#include "trace.h"

#include <QButtonGroup>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>

namespace {
// The stamp format YYYY-MM-DD_HH:MM:SS used by the seed data, e.g. 2024-02-03_04:05:06. Every save
// must write a stamp matching it.
const QRegularExpression
    kStampFormat(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}_\\d{2}:\\d{2}:\\d{2}$"));
// An old fixed stamp. A stored stamp differing from it after an action proves that the action
// rewrote the row.
const QString kOldStamp = QStringLiteral("2001-02-03_04:05:06");
// The box of a save the database refused, as modalOpenedBy reports it, up to the error.
const QString kSaveFailedBox = QStringLiteral(
    "Fehler beim Speichern: Die Sicherungs-Einstellungen konnten nicht gespeichert werden:\n");

// Counts all sets directly in the database, independent of what the window shows.
int setCount() {
    return int(sqlValue(QStringLiteral("SELECT count(*) FROM tblBackups")).toLongLong());
}

// Returns name, type, target and stamp of one set, in that order. value(0) yields an empty list
// when no row matches, so comparisons then fail instead of crashing.
QVariantList setRow(qint64 id) {
    const QList<DbRow> rows =
        runSql(QStringLiteral("SELECT b_bez, b_backuptyp, b_zielpfad, "
                              "b_aenderungdat FROM tblBackups WHERE b_id = ?"),
               {id});
    return rows.value(0);
}

// Log files sit in the folder app_paths gives. The tests read db_error.log there and read or block
// backup_error.log.
QString logPath(const QString& name) {
    return QDir(app_paths::get_log_dir()).filePath(name);
}
} // namespace

// Each test opens its own window on a fresh temporary home. cleanup resets w before home, so the
// window is gone before its database folder is removed.
class TestSets : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> home;
    std::unique_ptr<MainWindow> w;
    // The seeded sets' ids, kept because the list shows sets in name order, not insertion order.
    qint64 idBilder = 0, idArchiv = 0, idDok = 0;

    // Finds a line edit in the window by its object name.
    QLineEdit* field(const char* name) { return child<QLineEdit>(w.get(), name); }

    // Three sets whose ids do not follow their names, with source folders and a protocol.
    void seedThreeSets() {
        // Inserted as Bilder, Archiv, Dokumente but listed as Archiv, Bilder, Dokumente, so a row
        // index and a set id never line up by accident. Archiv's sources go in b before a, so the
        // sorted display proves sorting; Dokumente gets no sources or protocol.
        idBilder = addSet("Bilder", "Voll", "/ziel/bilder", kOldStamp);
        idArchiv = addSet("Archiv", "Zuwachs", "/ziel/archiv", "2024-02-03_04:05:06");
        idDok = addSet("Dokumente", "Voll", "/ziel/dok", kOldStamp);
        addSource("/home/u/b", idArchiv);
        addSource("/home/u/a", idArchiv);
        addSource("/home/u/bilder", idBilder);
        addProtocol(idArchiv, "2024-05-01", "2024-05-01 10:00:00", "2024-05-01 10:30:00");
        addProtocol(idBilder, "2024-05-02", "2024-05-02 10:00:00", "2024-05-02 10:05:00");
    }

    // Re-reads which set the form and the list show after a save and checks they agree.
    void verifyFormShowsMarkedSet(qint64 id) {
        // Checks that the form's id is the given one and exactly one row is selected and current
        // at column 0. That row's Si-id cell (column 4) must hold the id, and its name, target and
        // stamp cells must match the form's fields.
        QTableWidget* table = setTable(w.get());
        QCOMPARE(field("txtId")->text(), QString::number(id));
        QCOMPARE(selectedRows(table).size(), 1);
        const int row = selectedRows(table).first();
        QCOMPARE(table->currentRow(), row);
        QCOMPARE(table->currentColumn(), 0);
        QCOMPARE(cellText(table, row, 4), QString::number(id));
        QCOMPARE(cellText(table, row, 0), field("txtBezeichnung")->text());
        QCOMPARE(cellText(table, row, 2), field("txtZielpfad")->text());
        QCOMPARE(cellText(table, row, 3), field("txtAenderung")->text());
    }

private slots:
    void initTestCase() { prepareGuiTests(); }
    void init() {
        home = std::make_unique<TempHome>();
        config.reset();
        setFolderChooser({});
    }
    void cleanup() {
        w.reset();
        setFolderChooser({});
        home.reset();
    }

    void startupMakesFirstRowCurrent() {
        seedThreeSets();
        w = openWindow();
        QTableWidget* table = setTable(w.get());

        // The list has five fixed-width columns, sorted by name, with the type centred and the id
        // right-aligned. The id is kept as a LongLong, so sorting on that column compares numbers,
        // not text.
        QCOMPARE(headerLabels(table),
                 QStringList({"Bezeichnung", "Typ", "Zielpfad", "geändert", "Si-id"}));
        QCOMPARE(columnWidths(table), QList<int>({190, 90, 175, 180, 45}));
        QCOMPARE(columnTexts(table, 0), QStringList({"Archiv", "Bilder", "Dokumente"}));
        QCOMPARE(columnTexts(table, 1), QStringList({"Zuwachs", "Voll", "Voll"}));
        QCOMPARE(columnTexts(table, 4),
                 QStringList({QString::number(idArchiv), QString::number(idBilder),
                              QString::number(idDok)}));
        QCOMPARE(table->item(0, 1)->textAlignment(), int(Qt::AlignCenter));
        QCOMPARE(table->item(0, 4)->textAlignment(), int(Qt::AlignRight | Qt::AlignVCenter));
        QCOMPARE(table->item(0, 4)->data(Qt::DisplayRole).typeId(), int(QMetaType::LongLong));

        // At start-up row 0 (Archiv) is selected and loaded. Its type Zuwachs checks radZuw and
        // sets the global backup mode.
        QCOMPARE(selectedRows(table), QList<int>({0}));
        QCOMPARE(field("txtBezeichnung")->text(), QStringLiteral("Archiv"));
        QCOMPARE(field("txtZielpfad")->text(), QStringLiteral("/ziel/archiv"));
        QCOMPARE(field("txtAenderung")->text(), QStringLiteral("2024-02-03_04:05:06"));
        verifyFormShowsMarkedSet(idArchiv);
        QVERIFY(child<QRadioButton>(w.get(), "radZuw")->isChecked());
        QCOMPARE(config.backup_mode.load(), BackupMode::Zuwachs);

        // Archiv's sources come back as /home/u/a before /home/u/b, although they were inserted
        // the other way round.
        QCOMPARE(columnTexts(sourceTable(w.get()), 0), QStringList({"/home/u/a", "/home/u/b"}));
        QCOMPARE(protocolTable(w.get())->rowCount(), 1);
        QCOMPARE(cellText(protocolTable(w.get()), 0, 0), QStringLiteral("2024-05-01"));

        // The form's id and change stamp are the program's to write, not the user's.
        QVERIFY(field("txtId")->isReadOnly());
        QVERIFY(field("txtAenderung")->isReadOnly());
    }

    void clickingARowReadsItAndFollowsItsMode() {
        seedThreeSets();
        w = openWindow();
        QTableWidget* table = setTable(w.get());

        // A click in column 2 of row 1 still loads the whole set. Bilder is a full set, so radVoll
        // and the global mode follow it.
        clickCell(table, 1, 2);
        QCOMPARE(field("txtBezeichnung")->text(), QStringLiteral("Bilder"));
        QCOMPARE(field("txtId")->text(), QString::number(idBilder));
        QVERIFY(child<QRadioButton>(w.get(), "radVoll")->isChecked());
        QCOMPARE(config.backup_mode.load(), BackupMode::Voll);
        QCOMPARE(selectedRows(table), QList<int>({1}));
        QCOMPARE(columnTexts(sourceTable(w.get()), 0), QStringList({"/home/u/bilder"}));
        QCOMPARE(columnTexts(protocolTable(w.get()), 0), QStringList({"2024-05-02"}));

        // Dokumente has neither sources nor protocol entries, so both tables empty while the
        // protocol keeps its header.
        clickCell(table, 2);
        QCOMPARE(field("txtBezeichnung")->text(), QStringLiteral("Dokumente"));
        QCOMPARE(sourceTable(w.get())->rowCount(), 0);
        QCOMPARE(protocolTable(w.get())->rowCount(), 0);
        QCOMPARE(headerLabels(protocolTable(w.get())).value(0), QStringLiteral("Datum"));

        // Clicking Archiv again switches the mode back to Zuwachs.
        clickCell(table, 0);
        QCOMPARE(config.backup_mode.load(), BackupMode::Zuwachs);
        QVERIFY(child<QRadioButton>(w.get(), "radZuw")->isChecked());
    }

    void newSetEmptiesTheForm() {
        seedThreeSets();
        w = openWindow();
        QCOMPARE(config.backup_mode.load(), BackupMode::Zuwachs);
        QCOMPARE(sourceTable(w.get())->rowCount(), 2);

        // New clears the four fields, checks radVoll, clears the selection and puts focus in the
        // name field.
        clickButton(w.get(), "btnNeuesBackup");

        for (const char* name : {"txtBezeichnung", "txtZielpfad", "txtId", "txtAenderung"})
            QVERIFY2(field(name)->text().isEmpty(), name);
        QVERIFY(child<QRadioButton>(w.get(), "radVoll")->isChecked());
        QVERIFY(selectedRows(setTable(w.get())).isEmpty());
        QCOMPARE(w->focusWidget(), field("txtBezeichnung"));
        // The source table keeps its rows and header labels, without contents.
        QTableWidget* sources = sourceTable(w.get());
        QCOMPARE(sources->rowCount(), 2);
        QCOMPARE(columnTexts(sources, 0), QStringList({"", ""}));
        // Row 0 has no item in column 1 at all, so the cells are removed, not blanked, while the
        // two rows stay.
        QVERIFY(!sources->item(0, 1));
        QCOMPARE(headerLabels(sources).value(1), QStringLiteral("Pfad-id"));
        QCOMPARE(sources->currentRow(), -1);
        // The protocol still lists the set shown before; the run mode is untouched.
        QCOMPARE(protocolTable(w.get())->rowCount(), 1);
        QCOMPARE(config.backup_mode.load(), BackupMode::Zuwachs);
    }

    // A new set is marked and read back wherever the sorted list puts it.
    void saveNewSet_data() {
        // typed is what goes into the name field and stored is what the database must hold, which
        // shows that the name is trimmed.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("headerClicks"); // on the Si-id column: 1 ascending, 2 descending
        // Trimmed to "Beta", which sorts between Archiv and Bilder, so the new set lands in row 1
        // rather than at the end.
        QTest::newRow("between others, trimmed") << "  Beta  "
                                                 << "Beta" << 0;
        // Duplicate names are allowed: a second Archiv is stored as a fourth set.
        QTest::newRow("same name as another set") << "Archiv"
                                                  << "Archiv" << 0;
        // Two clicks on the Si-id header sort by id descending, so the new highest id must end up
        // in row 0, checked at the end.
        QTest::newRow("list sorted by id, descending") << "Beta"
                                                       << "Beta" << 2;
        // Quotes, semicolons and a comment marker must come back unchanged and leave tblBackups
        // intact, which holds only when values reach SQL as bound parameters.
        QTest::newRow("quotes and semicolons")
            << "O'Brien \"Fotos\"; DROP TABLE tblBackups;--"
            << "O'Brien \"Fotos\"; DROP TABLE tblBackups;--" << 0;
    }
    void saveNewSet() {
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        QFETCH(int, headerClicks);
        seedThreeSets();
        w = openWindow();
        for (int i = 0; i < headerClicks; ++i)
            clickHeader(setTable(w.get()), 4);

        clickButton(w.get(), "btnNeuesBackup");
        field("txtBezeichnung")->setText(typed);
        // The target is trimmed on save too, while its quote characters and semicolon are kept.
        field("txtZielpfad")->setText("  /srv/a'b;c\"d  ");
        // modalOpenedBy returns what a modal opened by the action showed, and an empty string when
        // none opened.
        const QString box = modalOpenedBy([&]() { clickButton(w.get(), "btnBackupSpeichern"); });
        QVERIFY2(box.isEmpty(), qPrintable(box));

        QCOMPARE(setCount(), 4);
        // The new set is the one with the highest id.
        const qint64 id = sqlValue("SELECT max(b_id) FROM tblBackups").toLongLong();
        const QVariantList row = setRow(id);
        QCOMPARE(row.value(0).toString(), stored);
        QCOMPARE(row.value(1).toString(), QStringLiteral("Voll"));
        QCOMPARE(row.value(2).toString(), QStringLiteral("/srv/a'b;c\"d"));
        QVERIFY(kStampFormat.match(row.value(3).toString()).hasMatch());

        verifyFormShowsMarkedSet(id);
        QCOMPARE(field("txtBezeichnung")->text(), stored);
        // A new set is saved with type Voll from radVoll, and the global mode follows it.
        QCOMPARE(config.backup_mode.load(), BackupMode::Voll);
        // The new set has no source folders yet; the table shows its (empty) list.
        QCOMPARE(sourceTable(w.get())->rowCount(), 0);
        QCOMPARE(headerLabels(sourceTable(w.get())).value(0),
                 QStringLiteral("Quellpfade für das Backup"));
        // With ids sorted descending, the newest set is the first row.
        if (headerClicks == 2)
            QCOMPARE(selectedRows(setTable(w.get())), QList<int>({0}));
    }

    void renameExistingSet() {
        seedThreeSets();
        w = openWindow();
        clickCell(setTable(w.get()), 1); // Bilder
        // The padded name is stored trimmed as "Zuletzt", which sorts last, so the marked row
        // moves.
        field("txtBezeichnung")->setText(" Zuletzt ");
        const QString box = modalOpenedBy([&]() { clickButton(w.get(), "btnBackupSpeichern"); });
        QVERIFY2(box.isEmpty(), qPrintable(box));

        QCOMPARE(setCount(), 3);
        const QVariantList row = setRow(idBilder);
        QCOMPARE(row.value(0).toString(), QStringLiteral("Zuletzt"));
        QCOMPARE(row.value(1).toString(), QStringLiteral("Voll"));
        // A rename rewrites the change stamp.
        QVERIFY(row.value(3).toString() != kOldStamp);
        QVERIFY(kStampFormat.match(row.value(3).toString()).hasMatch());
        // The renamed set moved to the end of the list and is still the marked one.
        QCOMPARE(columnTexts(setTable(w.get()), 0),
                 QStringList({"Archiv", "Dokumente", "Zuletzt"}));
        verifyFormShowsMarkedSet(idBilder);
        QCOMPARE(columnTexts(sourceTable(w.get()), 0), QStringList({"/home/u/bilder"}));
    }

    void blankNameIsRefused() {
        seedThreeSets();
        w = openWindow();
        clickButton(w.get(), "btnNeuesBackup");
        // A name of only spaces counts as missing. An Information box comes up and nothing is
        // inserted.
        field("txtBezeichnung")->setText("   ");
        // answerNextBox closes the next message box with the given button and records its title,
        // text, icon and buttons.
        auto box = answerNextBox(QMessageBox::Ok);
        clickButton(w.get(), "btnBackupSpeichern");
        QVERIFY(box->seen);
        QCOMPARE(box->title, QStringLiteral("Eingabe fehlt"));
        QCOMPARE(box->text,
                 QStringLiteral(
                     "Bitte eine Bezeichnung für die Sicherungs-Zusammenstellung eintragen!"));
        QCOMPARE(box->icon, QMessageBox::Information);
        QCOMPARE(setCount(), 3);
    }

    // A click on a type button stores the set at once with a new stamp.
    void typeClickSavesAtOnce_data() {
        QTest::addColumn<QString>("setName");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("storedType");
        QTest::addColumn<int>("mode");
        // Rows cover Voll to Zuwachs, Zuwachs to Voll, and a click on the button that is already
        // checked, which still saves with a new stamp.
        QTest::newRow("Zuwachs on a full set") << "Bilder"
                                               << "radZuw"
                                               << "Zuwachs" << int(BackupMode::Zuwachs);
        QTest::newRow("Voll on an incremental set") << "Archiv"
                                                    << "radVoll"
                                                    << "Voll" << int(BackupMode::Voll);
        QTest::newRow("the button already checked") << "Bilder"
                                                    << "radVoll"
                                                    << "Voll" << int(BackupMode::Voll);
    }
    void typeClickSavesAtOnce() {
        QFETCH(QString, setName);
        QFETCH(QString, button);
        QFETCH(QString, storedType);
        QFETCH(int, mode);
        seedThreeSets();
        // All stamps are set to the old one, so any save becomes visible.
        runSql("UPDATE tblBackups SET b_aenderungdat = ?", {kOldStamp});
        w = openWindow();
        // The row is found by name, since the list is ordered by name and not by id.
        const int row = columnTexts(setTable(w.get()), 0).indexOf(setName);
        clickCell(setTable(w.get()), row);
        const qint64 id = field("txtId")->text().toLongLong();

        const QString box = modalOpenedBy([&]() {
            QTest::mouseClick(child<QRadioButton>(w.get(), qPrintable(button)), Qt::LeftButton);
        });
        QVERIFY2(box.isEmpty(), qPrintable(box));

        const QVariantList stored = setRow(id);
        QCOMPARE(stored.value(1).toString(), storedType);
        QVERIFY(stored.value(3).toString() != kOldStamp);
        QVERIFY(kStampFormat.match(stored.value(3).toString()).hasMatch());
        QCOMPARE(int(config.backup_mode.load()), mode);
        QVERIFY(child<QRadioButton>(w.get(), qPrintable(button))->isChecked());
        verifyFormShowsMarkedSet(id);
        // The list's type column for the marked row shows the new type as well.
        QCOMPARE(cellText(setTable(w.get()), selectedRows(setTable(w.get())).first(), 1),
                 storedType);
    }

    // On an unnamed new set a type click asks for a name and stores nothing. The clicked button
    // nevertheless stays checked.
    void typeClickOnUnnamedNewSetStoresNothing() {
        seedThreeSets();
        w = openWindow();
        clickButton(w.get(), "btnNeuesBackup");
        auto box = answerNextBox(QMessageBox::Ok);
        QTest::mouseClick(child<QRadioButton>(w.get(), "radZuw"), Qt::LeftButton);
        QVERIFY(box->seen);
        QCOMPARE(box->title, QStringLiteral("Eingabe fehlt"));
        QCOMPARE(setCount(), 3);
        QVERIFY(child<QRadioButton>(w.get(), "radZuw")->isChecked());
        QVERIFY(field("txtId")->text().isEmpty());
    }

    void typeClickCreatesANamedNewSet() {
        seedThreeSets();
        w = openWindow();
        // Bilder is loaded first so the mode starts at Voll and the switch to Zuwachs can be seen.
        clickCell(setTable(w.get()), 1); // a full set: mode "voll"
        clickButton(w.get(), "btnNeuesBackup");
        field("txtBezeichnung")->setText("Neu");
        // With a name typed, a type click alone creates the set, without a press on Speichern.
        QTest::mouseClick(child<QRadioButton>(w.get(), "radZuw"), Qt::LeftButton);
        QCOMPARE(setCount(), 4);
        const qint64 id = sqlValue("SELECT b_id FROM tblBackups WHERE b_bez = 'Neu'").toLongLong();
        QCOMPARE(setRow(id).value(1).toString(), QStringLiteral("Zuwachs"));
        verifyFormShowsMarkedSet(id);
        QCOMPARE(config.backup_mode.load(), BackupMode::Zuwachs);
    }

    void targetChosenIsSavedAtOnce() {
        seedThreeSets();
        w = openWindow();
        clickCell(setTable(w.get()), 1); // Bilder
        QStringList asked;
        setFolderChooser([&](const QString& title, const QString& start) {
            asked << title << start;
            return QStringLiteral("/mnt/platte/Sicherung; \"neu\"");
        });
        clickButton(w.get(), "btnZielpfadEdit");
        // The chooser is titled "Ordner auswählen" and opens with an empty start folder.
        QCOMPARE(asked, QStringList({"Ordner auswählen", ""}));
        QCOMPARE(setRow(idBilder).value(2).toString(),
                 QStringLiteral("/mnt/platte/Sicherung; \"neu\""));
        // The chosen target is saved at once, with a new stamp.
        QVERIFY(setRow(idBilder).value(3).toString() != kOldStamp);
        verifyFormShowsMarkedSet(idBilder);
    }

    void cancelledTargetChooserChangesNothing() {
        seedThreeSets();
        w = openWindow();
        clickCell(setTable(w.get()), 1);
        // An empty string stands for a cancelled chooser: the field and the stored stamp stay as
        // they were.
        setFolderChooser([](const QString&, const QString&) { return QString(); });
        clickButton(w.get(), "btnZielpfadEdit");
        QCOMPARE(field("txtZielpfad")->text(), QStringLiteral("/ziel/bilder"));
        QCOMPARE(setRow(idBilder).value(3).toString(), kOldStamp);
    }

    void targetForUnnamedSetKeepsThePath() {
        seedThreeSets();
        w = openWindow();
        clickButton(w.get(), "btnNeuesBackup");
        // The chooser's path is kept in the field even though the save is refused for want of a
        // name.
        setFolderChooser([](const QString&, const QString&) { return QStringLiteral("/mnt/x"); });
        auto box = answerNextBox(QMessageBox::Ok);
        clickButton(w.get(), "btnZielpfadEdit");
        QVERIFY(box->seen);
        QCOMPARE(box->title, QStringLiteral("Eingabe fehlt"));
        QCOMPARE(field("txtZielpfad")->text(), QStringLiteral("/mnt/x"));
        QCOMPARE(setCount(), 3);
    }

    void deleteAfterYesRemovesTheSetWithItsRows() {
        seedThreeSets();
        w = openWindow();
        clickCell(setTable(w.get()), 1); // Bilder
        // TraceCapture collects the program's trace lines while it lives.
        TraceCapture traces;
        auto box = answerNextBox(QMessageBox::Yes);
        clickButton(w.get(), "btnBackupLoeschen");
        QVERIFY(box->seen);
        QCOMPARE(box->title, QStringLiteral("Sicherungs-Einstellungen löschen..."));
        QCOMPARE(
            box->text,
            QStringLiteral("Sollen alle markierten Sicherungs-Einstellungen gelöscht werden?"));
        QCOMPARE(box->icon, QMessageBox::Question);
        QCOMPARE(box->buttons, QMessageBox::Yes | QMessageBox::No);
        // Yes and No with No as the default, so pressing Enter alone deletes nothing.
        QCOMPARE(box->defaultButton, QMessageBox::No);

        QVERIFY(traces.contains(QStringLiteral("Backup %1 erfolgreich gelöscht!").arg(idBilder)));
        QCOMPARE(setCount(), 2);
        // The set's source and protocol rows are removed with it.
        QCOMPARE(sqlValue("SELECT count(*) FROM tblPfade WHERE p_b_id = ?", {idBilder}).toInt(), 0);
        QCOMPARE(sqlValue("SELECT count(*) FROM tblProtokoll WHERE p_b_id = ?", {idBilder}).toInt(),
                 0);
        QCOMPARE(sqlValue("SELECT count(*) FROM tblPfade").toInt(), 2); // Archiv's stay
        QCOMPARE(columnTexts(setTable(w.get()), 0), QStringList({"Archiv", "Dokumente"}));
        // After the delete the form is empty and no row is selected.
        for (const char* name : {"txtBezeichnung", "txtZielpfad", "txtId", "txtAenderung"})
            QVERIFY2(field(name)->text().isEmpty(), name);
        QVERIFY(selectedRows(setTable(w.get())).isEmpty());
    }

    void deleteAfterNoKeepsEverything() {
        seedThreeSets();
        w = openWindow();
        clickCell(setTable(w.get()), 1);
        // Answering No leaves the database, the list and the form unchanged.
        auto box = answerNextBox(QMessageBox::No);
        clickButton(w.get(), "btnBackupLoeschen");
        QVERIFY(box->seen);
        QCOMPARE(setCount(), 3);
        QCOMPARE(columnTexts(setTable(w.get()), 0), QStringList({"Archiv", "Bilder", "Dokumente"}));
        QCOMPARE(field("txtId")->text(), QString::number(idBilder));
    }

    void deleteWithoutCurrentSetIsRefused() {
        seedThreeSets();
        w = openWindow();
        // After New, txtId is empty, so deletion is refused with an Information box and no
        // confirmation.
        clickButton(w.get(), "btnNeuesBackup");
        auto box = answerNextBox(QMessageBox::Ok);
        clickButton(w.get(), "btnBackupLoeschen");
        QVERIFY(box->seen);
        QCOMPARE(box->title, QStringLiteral("Löschen nicht möglich"));
        QCOMPARE(box->text, QStringLiteral("Bitte eine Zeile markieren"));
        QCOMPARE(box->icon, QMessageBox::Information);
        QCOMPARE(setCount(), 3);
    }

    // Without a selected row the list is refilled all the same: the deleted set is gone.
    void deleteWithoutSelectionRefillsTheList() {
        seedThreeSets();
        w = openWindow();
        // Dokumente is loaded and then unselected. The delete still acts on the id in the form,
        // and the refilled list no longer shows the set.
        clickCell(setTable(w.get()), 2); // Dokumente
        setTable(w.get())->clearSelection();
        auto box = answerNextBox(QMessageBox::Yes);
        clickButton(w.get(), "btnBackupLoeschen");
        QVERIFY(box->seen);
        QCOMPARE(setCount(), 2);
        QCOMPARE(columnTexts(setTable(w.get()), 0), QStringList({"Archiv", "Bilder"}));
        QVERIFY(field("txtId")->text().isEmpty());
    }

    void failedDeleteIsShownAndChangesNothing() {
        seedThreeSets();
        // A trigger that aborts every DELETE with its own message. That message must reach the
        // error box and the trace.
        runSql("CREATE TRIGGER keinLoeschen BEFORE DELETE ON tblBackups "
               "BEGIN SELECT RAISE(ABORT, 'Löschen gesperrt'); END");
        w = openWindow();
        clickCell(setTable(w.get()), 1);
        TraceCapture traces;
        // Answers Yes to the confirmation and Ok to the error box, recording both.
        auto boxes = answerBoxesInTurn({QMessageBox::Yes, QMessageBox::Ok});
        clickButton(w.get(), "btnBackupLoeschen");
        QCOMPARE(boxes->size(), 2);
        const SeenBox error = boxes->at(1);
        QCOMPARE(error.title, QStringLiteral("Datensicherung löschen..."));
        QCOMPARE(error.text,
                 QStringLiteral("Beim Löschen ist ein Fehler aufgetreten:\n Löschen gesperrt"));
        QCOMPARE(error.icon, QMessageBox::Critical);
        QVERIFY(traces.contains(QStringLiteral("Fehler beim Löschen: Löschen gesperrt")));
        QCOMPARE(setCount(), 3);
        QCOMPARE(columnTexts(setTable(w.get()), 0), QStringList({"Archiv", "Bilder", "Dokumente"}));
        QCOMPARE(field("txtId")->text(), QString::number(idBilder));
        // After the failure the form and the selection still show Bilder.
        QCOMPARE(selectedRows(setTable(w.get())), QList<int>({1}));
    }

    void deleteWithIdThatIsNoNumberDeletesNothing() {
        seedThreeSets();
        w = openWindow();
        // An id field that is not a number must not widen the DELETE: an error box follows and all
        // three sets remain.
        field("txtId")->setText("1 OR 1=1");
        auto boxes = answerBoxesInTurn({QMessageBox::Yes, QMessageBox::Ok});
        clickButton(w.get(), "btnBackupLoeschen");
        QCOMPARE(boxes->size(), 2);
        QCOMPARE(boxes->at(1).title, QStringLiteral("Datensicherung löschen..."));
        QVERIFY(boxes->at(1).text.startsWith(
            QStringLiteral("Beim Löschen ist ein Fehler aufgetreten:\n ")));
        QCOMPARE(setCount(), 3);
        QVERIFY(w->isVisible());
    }

    // A failed insert is shown; nothing is marked, and the typed values stay in the form as
    // a new set.
    void failedInsertKeepsTheTypedValues() {
        seedThreeSets();
        // A trigger that aborts every INSERT, so saving a new set fails with this message.
        runSql("CREATE TRIGGER keinNeues BEFORE INSERT ON tblBackups "
               "BEGIN SELECT RAISE(ABORT, 'Einfügen gesperrt'); END");
        w = openWindow();
        clickButton(w.get(), "btnNeuesBackup");
        field("txtBezeichnung")->setText("Neu");
        field("txtZielpfad")->setText("/mnt/neu");
        const QString box = modalOpenedBy([&]() { clickButton(w.get(), "btnBackupSpeichern"); });
        QCOMPARE(box, kSaveFailedBox + "Einfügen gesperrt");
        QCOMPARE(setCount(), 3);
        QCOMPARE(field("txtBezeichnung")->text(), QStringLiteral("Neu"));
        QCOMPARE(field("txtZielpfad")->text(), QStringLiteral("/mnt/neu"));
        QVERIFY(field("txtId")->text().isEmpty());
        QVERIFY(selectedRows(setTable(w.get())).isEmpty());
        // The SQL error is written to db_error.log. backup_error.log, which the refill-failure
        // test writes, stays absent here.
        QVERIFY(readTextFile(logPath("db_error.log")).contains("SQL-Fehler: Einfügen gesperrt"));
        QVERIFY(!QFileInfo::exists(logPath("backup_error.log")));
    }

    void failedUpdateReadsTheStoredValuesBack() {
        seedThreeSets();
        // A trigger that aborts every UPDATE. After the failure the form re-reads the stored name
        // "Bilder".
        runSql("CREATE TRIGGER keineAenderung BEFORE UPDATE ON tblBackups "
               "BEGIN SELECT RAISE(ABORT, 'Ändern gesperrt'); END");
        w = openWindow();
        clickCell(setTable(w.get()), 1);
        field("txtBezeichnung")->setText("Anders");
        const QString box = modalOpenedBy([&]() { clickButton(w.get(), "btnBackupSpeichern"); });
        QCOMPARE(box, kSaveFailedBox + "Ändern gesperrt");
        QCOMPARE(setRow(idBilder).value(0).toString(), QStringLiteral("Bilder"));
        QCOMPARE(field("txtBezeichnung")->text(), QStringLiteral("Bilder"));
        verifyFormShowsMarkedSet(idBilder);
    }

    // A type click and a target choice save through the same path, and are told the same.
    void failedSaveByTypeOrTargetIsShown_data() {
        QTest::addColumn<QString>("via");
        QTest::newRow("type click") << "radZuw";
        QTest::newRow("target choice") << "btnZielpfadEdit";
    }
    void failedSaveByTypeOrTargetIsShown() {
        QFETCH(QString, via);
        seedThreeSets();
        runSql("CREATE TRIGGER keineAenderung BEFORE UPDATE ON tblBackups "
               "BEGIN SELECT RAISE(ABORT, 'Ändern gesperrt'); END");
        // The chooser returns a path, so the target button leads to a save just as the type click
        // does.
        setFolderChooser([](const QString&, const QString&) { return QStringLiteral("/mnt/x"); });
        w = openWindow();
        clickCell(setTable(w.get()), 1); // Bilder, a full set
        TraceCapture traces;
        const QString box = modalOpenedBy([&]() {
            QTest::mouseClick(child<QAbstractButton>(w.get(), qPrintable(via)), Qt::LeftButton);
        });
        QCOMPARE(box, kSaveFailedBox + "Ändern gesperrt");
        QVERIFY(traces.contains("Fehler beim Speichern: Ändern gesperrt"));
        QVERIFY(readTextFile(logPath("db_error.log")).contains("SQL-Fehler: Ändern gesperrt"));
        // The stored row, stamp included, is exactly as seeded.
        QCOMPARE(setRow(idBilder), QVariantList({"Bilder", "Voll", "/ziel/bilder", kOldStamp}));
        // The re-read shows what the database holds.
        QVERIFY(child<QRadioButton>(w.get(), "radVoll")->isChecked());
        QCOMPARE(field("txtZielpfad")->text(), QStringLiteral("/ziel/bilder"));
        verifyFormShowsMarkedSet(idBilder);
    }

    // Another program holds the database: the save waits, fails, and says so. The user
    // closes the other program before answering, so the refill then reads again.
    void saveAgainstLockedDatabaseIsShown() {
        seedThreeSets();
        w = openWindow();
        clickCell(setTable(w.get()), 1);
        field("txtBezeichnung")->setText("Anders");
        // A second connection holds an exclusive transaction, so the window's update finds the
        // database locked.
        auto holder = std::make_unique<DbConnection>(app_paths::get_db_path());
        holder->exec("BEGIN EXCLUSIVE");
        TraceCapture traces;
        SeenBox seen;
        handleNextModal(
            [&](QWidget* modal) {
                auto* box = qobject_cast<QMessageBox*>(modal);
                seen.seen = box != nullptr;
                seen.title = modal->windowTitle();
                seen.text = box ? box->text() : QString();
                seen.icon = box ? box->icon() : QMessageBox::NoIcon;
                // Releasing the lock before closing the box lets the refill that follows read the
                // stored values.
                holder.reset();
                modal->close();
            },
            30000);
        clickButton(w.get(), "btnBackupSpeichern");

        QVERIFY(seen.seen);
        QCOMPARE(seen.title, QStringLiteral("Fehler beim Speichern"));
        QCOMPARE(seen.text, QStringLiteral("Die Sicherungs-Einstellungen konnten nicht "
                                           "gespeichert werden:\ndatabase is locked"));
        QCOMPARE(seen.icon, QMessageBox::Critical);
        QVERIFY(traces.contains("Fehler beim Speichern: database is locked"));
        QVERIFY(readTextFile(logPath("db_error.log")).contains("SQL-Fehler: database is locked"));
        QVERIFY(!QFileInfo::exists(logPath("backup_error.log")));
        QCOMPARE(setCount(), 3);
        QCOMPARE(setRow(idBilder), QVariantList({"Bilder", "Voll", "/ziel/bilder", kOldStamp}));
        QCOMPARE(field("txtBezeichnung")->text(), QStringLiteral("Bilder"));
        verifyFormShowsMarkedSet(idBilder);
    }

    // An error while the save refills the lists is logged and shown; the program goes on.
    void saveWithFailingRefillIsLoggedAndShown_data() {
        QTest::addColumn<bool>("logWritable");
        QTest::newRow("log written") << true;
        QTest::newRow("log not writable") << false;
    }
    void saveWithFailingRefillIsLoggedAndShown() {
        QFETCH(bool, logWritable);
        seedThreeSets();
        // A folder at the log file's path keeps the log from being written as a file, forcing the
        // trace fallback checked below.
        if (!logWritable)
            QVERIFY(QDir().mkpath(logPath("backup_error.log")));
        w = openWindow();
        clickCell(setTable(w.get()), 1);
        // tblProtokoll is dropped only after the window opens. The update succeeds, and the refill
        // then fails on the protocol query.
        runSql("DROP TABLE tblProtokoll");
        TraceCapture traces;
        auto box = answerNextBox(QMessageBox::Ok);
        clickButton(w.get(), "btnBackupSpeichern");
        QVERIFY(box->seen);
        QCOMPARE(box->title, QStringLiteral("Fehler beim Speichern"));
        QCOMPARE(box->text, QStringLiteral("Beim Speichern der Daten ist ein Fehler aufgetreten:\n"
                                           "no such table: tblProtokoll"));
        QCOMPARE(box->icon, QMessageBox::Critical);
        // The update itself went through before the refill failed.
        QVERIFY(setRow(idBilder).value(3).toString() != kOldStamp);
        if (logWritable) {
            // One record: a bracketed timestamp with optional microseconds, the heading, the error
            // and a blank line. The anchors allow nothing else in the file.
            const QRegularExpression record(
                "^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?\\] Fehler beim "
                "Speichern:\n"
                "no such table: tblProtokoll\n\n$");
            const QString log = readTextFile(logPath("backup_error.log"));
            QVERIFY2(record.match(log).hasMatch(), qPrintable(log));
        } else {
            bool traced = false;
            // Without a writable log, the failure to write it must show up as a trace line.
            for (const QString& line : traces.lines())
                traced = traced || line.startsWith("Fehler beim Schreiben ins Log: ");
            QVERIFY(traced);
        }
        QVERIFY(w->isVisible());
    }

    // Once the window is shown, a failing list query is reported and the program goes on.
    void failingQueryAfterStartIsReported() {
        seedThreeSets();
        w = openWindow();
        // tblPfade is dropped after start-up, so loading a row's sources fails. The box and trace
        // report it, and the window stays usable for New.
        runSql("DROP TABLE tblPfade");
        TraceCapture traces;
        auto box = answerNextBox(QMessageBox::Ok);
        clickCell(setTable(w.get()), 1);
        QVERIFY(box->seen);
        QCOMPARE(box->icon, QMessageBox::Critical);
        QVERIFY(box->text.endsWith(QStringLiteral("\nno such table: tblPfade")));
        QVERIFY(!traces.lines().filter("no such table: tblPfade").isEmpty());
        QVERIFY(w->isVisible());
        clickButton(w.get(), "btnNeuesBackup");
        QVERIFY(field("txtId")->text().isEmpty());
    }

    // During start-up the same errors end the construction of the window.
    void brokenDatabaseEndsConstruction_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("error");
        // SQLite treats a zero-byte file as an empty database, so the first query fails on the
        // missing tblBackups.
        QTest::newRow("zero bytes") << "empty"
                                    << "no such table: tblBackups";
        QTest::newRow("not SQLite") << "text"
                                    << "file is not a database";
        QTest::newRow("sets without source table") << "noPfade"
                                                   << "no such table: tblPfade";
    }
    void brokenDatabaseEndsConstruction() {
        QFETCH(QString, kind);
        QFETCH(QString, error);
        const QString db = app_paths::get_db_path();
        if (kind == "empty") {
            writeFile(db, QByteArray());
        } else if (kind == "text") {
            // A text file is rejected by SQLite as not being a database.
            writeFile(db,
                      QByteArray("Dies ist keine Datenbank, sondern eine Notiz.\n").repeated(40));
        } else {
            addSet("Bilder", "Voll");
            runSql("DROP TABLE tblPfade");
        }
        QString thrown;
        // The constructor throws DbError during start-up. No modal may appear, and the message
        // must match the SQLite error.
        const QString box = modalOpenedBy([&]() {
            try {
                MainWindow window;
            } catch (const DbError& e) {
                thrown = e.message();
            }
        });
        QVERIFY2(box.isEmpty(), qPrintable(box));
        QCOMPARE(thrown, error);
    }

    void programEndsOnBrokenDatabase_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("error");
        QTest::newRow("zero bytes") << QByteArray() << "no such table: tblBackups";
        QTest::newRow("not SQLite")
            << QByteArray("kein SQLite\n").repeated(100) << "file is not a database";
    }
    void programEndsOnBrokenDatabase() {
        QFETCH(QByteArray, content);
        QFETCH(QString, error);
        const QString db = app_paths::get_db_path();
        writeFile(db, content);
        // Without a screen: the error box cannot come up (the window start tests show it).
        QProcess p;
        // The program runs without a screen, and the host variables point its network lookups at
        // the local machine.
        QProcessEnvironment env = programEnvironment(home->path(), false);
        env.insert("MOVRA9_PROBE_HOST", "127.0.0.1");
        env.insert("MOVRA9_UPDATE_HOST", "127.0.0.1:9");
        p.setProcessEnvironment(env);
        // The real program must end normally, with a non-zero exit code and the SQLite error on
        // stderr.
        p.start(MOVRA9_EXE, {});
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QVERIFY(p.exitCode() != 0);
        QVERIFY2(QString::fromUtf8(p.readAllStandardError()).contains(error), qPrintable(error));
        // The file belongs to the user: it is neither replaced nor repaired.
        QFile f(db);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The database file must be byte for byte the content written before the run.
        QCOMPARE(f.readAll(), content);
    }
};

QTEST_MAIN(TestSets)
#include "tst_sets.moc"
