/*
 * Shows the stored backup sets in a sorted table and edits one of them in the form beside it.
 * fillSetTable reads tblBackups, markSetRow selects a row, and readClickedRow copies a row into
 * the form and loads its source folders, protocol and schedule. Saving and deleting write the
 * database and then run the same refill. Column 4 of the table holds each set's id, and txtId is
 * what later steps read as the current set, an empty txtId meaning a new set. listErrorsPassedOn
 * decides whether read errors get their own message box or are thrown on to the caller.
 */
#include "app_paths.h"
#include "column_fit.h"
#include "config.h"
#include "dbzugriff.h"
#include "folderchooser.h"
#include "logfile.h"
#include "mainwindow.h"
#include "tablecells.h"
#include "timefmt.h"
#include "trace.h"
#include "ui_frm00start.h"

#include <QButtonGroup>
#include <QHeaderView>
#include <QMessageBox>

#include <stdexcept>

// Backup set list and editor.

namespace {
// The selected columns give the table's column order (name, type, target path, change stamp, id),
// and rows arrive sorted by name.
const char kListSql[] = "SELECT  b_bez, b_backuptyp, b_zielpfad, b_aenderungdat, b_id  FROM "
                        "tblBackups ORDER BY b_bez";
const char kInsertSql[] = "INSERT INTO tblBackups (b_bez, b_backuptyp, b_zielpfad, "
                          "b_aenderungdat) VALUES (?, ?, ?, ?);";
const char kUpdateSql[] = "UPDATE tblBackups SET b_bez = ?, b_backuptyp = ?, b_zielpfad = ?, "
                          "b_aenderungdat = ? WHERE b_id = ?;";
const char kDeleteSql[] = "DELETE FROM tblBackups WHERE b_id = ?";

// A database error gives its own message, anything else the text of what().
QString errorText(const std::exception& e) {
    if (const auto* db = dynamic_cast<const DbError*>(&e))
        return db->message();
    return QString::fromUtf8(e.what());
}

void appendBackupErrorLog(const QString& error) {
    appendLogRecord(QStringLiteral("backup_error.log"),
                    QStringLiteral("Fehler beim Speichern:\n%1\n\n").arg(error));
}

// While it lives, list errors inside a save reach the save instead of a box of their own.
class PassListErrorsOn {
public:
    // Counts rather than flags, so nested saves each add one and the count falls back to zero only
    // when the outermost one ends; the destructor also runs when an exception leaves the save.
    explicit PassListErrorsOn(int& depth) : m_depth(depth) { ++m_depth; }
    ~PassListErrorsOn() { --m_depth; }
    PassListErrorsOn(const PassListErrorsOn&) = delete;
    PassListErrorsOn& operator=(const PassListErrorsOn&) = delete;

private:
    int& m_depth;
};
} // namespace

void MainWindow::fctTabelleBackups_fuellen(int markiert) {
    fillSetTable();
    markSetRow(markiert);
    refillDetailsForForm();
}

void MainWindow::fillSetTable() {
    // Read first: a failed query leaves the table as it was.
    const QList<DbRow> rows = dbstart(QString::fromUtf8(kListSql));

    QTableWidget* table = ui->tableWidgetSicherungen;
    table->clear();
    // Sorting is off while cells go in, since a sorted table may move a row as soon as one of its
    // cells is set; switching it back on sorts by the header's current sort column.
    table->setSortingEnabled(false);
    table->setRowCount(int(rows.size()));
    table->setColumnCount(5);
    table->setHorizontalHeaderLabels({QStringLiteral("Bezeichnung"), QStringLiteral("Typ"),
                                      QStringLiteral("Zielpfad"), QStringLiteral("geändert"),
                                      QStringLiteral("Si-id")});
    ColumnFit::setWidths(table, {190, 90, 175, 180, 45});

    for (int r = 0; r < rows.size(); ++r) {
        const DbRow& row = rows.at(r);
        table->setItem(r, 0, textCell(row.value(0)));
        table->setItem(r, 1, textCell(row.value(1), Qt::AlignCenter));
        table->setItem(r, 2, textCell(row.value(2)));
        table->setItem(r, 3, textCell(row.value(3)));
        table->setItem(r, 4, numberCell(row.value(4), Qt::AlignRight | Qt::AlignVCenter));
    }
    table->setSortingEnabled(true);
}

void MainWindow::markSetRow(int row) {
    selectTableRow(ui->tableWidgetSicherungen, row);
}

void MainWindow::refillDetailsForForm() {
    fctDetaildaten_fuellen(ui->txtId->text());
    fctDetailProtokoll_fuellen(ui->txtId->text());
}

// A linear scan of column 4; cells whose text is no whole number never match.
int MainWindow::rowOfSet(qint64 id) const {
    const QTableWidget* table = ui->tableWidgetSicherungen;
    for (int r = 0; r < table->rowCount(); ++r) {
        const QTableWidgetItem* cell = table->item(r, 4);
        if (cell && parseWholeNumber(cell->text()) == id)
            return r;
    }
    return -1;
}

bool MainWindow::listErrorsReportedHere() const {
    // During start-up a list error must end the program; inside a save it belongs to the save.
    return isVisible() && listErrorsPassedOn == 0;
}

void MainWindow::reportListError(const std::exception& e) {
    const QString error = errorText(e);
    trace(QStringLiteral("Fehler beim Lesen der Daten: ") + error);
    QMessageBox::critical(this, QStringLiteral("Fehler beim Lesen der Daten"),
                          QStringLiteral("Die Daten konnten nicht aus der Datenbank gelesen "
                                         "werden:\n") +
                              error);
}

// When the window is not shown or a save has raised listErrorsPassedOn, exceptions leave this
// method for the caller; otherwise they end here in a message box.
void MainWindow::on_zeileGeklicktSicherungen(int row, int) {
    if (!listErrorsReportedHere()) {
        readClickedRow(row);
        return;
    }
    try {
        readClickedRow(row);
    } catch (const std::exception& e) {
        reportListError(e);
    }
}

void MainWindow::readClickedRow(int row) {
    QTableWidget* table = ui->tableWidgetSicherungen;
    // The current row is remembered before the reads and marked again after them. A row without an
    // id cell, as row -1, loads nothing, and the protocol then follows whatever txtId already
    // held.
    const int remembered = table->currentRow();
    if (const QTableWidgetItem* idCell = table->item(row, 4)) {
        fctDetaildaten_fuellen(idCell->text());
        fctBackupeintragAuslesen(row);
    }
    markSetRow(remembered);
    fctDetailProtokoll_fuellen(ui->txtId->text());
}

void MainWindow::fctBackupeintragAuslesen(int row_index) {
    const QTableWidget* table = ui->tableWidgetSicherungen;
    if (const QTableWidgetItem* cell = table->item(row_index, 0))
        ui->txtBezeichnung->setText(cell->text());
    if (const QTableWidgetItem* cell = table->item(row_index, 2)) {
        ui->txtZielpfad->setText(cell->text());
        ui->txtZielpfad->setCursorPosition(0); // a narrow field shows where the path begins
    }
    if (const QTableWidgetItem* cell = table->item(row_index, 3))
        ui->txtAenderung->setText(cell->text());
    if (const QTableWidgetItem* cell = table->item(row_index, 4))
        ui->txtId->setText(cell->text());
    // Any type text other than these two leaves the radio buttons and config.backup_mode as they
    // were.
    if (const QTableWidgetItem* cell = table->item(row_index, 1)) {
        // setChecked from code does not emit idClicked, so this does not save.
        if (cell->text() == QLatin1String("Voll")) {
            config.backup_mode = BackupMode::Voll;
            ui->radVoll->setChecked(true);
        } else if (cell->text() == QLatin1String("Zuwachs")) {
            ui->radZuw->setChecked(true);
            config.backup_mode = BackupMode::Zuwachs;
        }
    }
    // Reads by the id just copied, so storedSchedule matches what txtId now shows.
    fctZeitplan_lesen(ui->txtId->text());
}

void MainWindow::on_btnNeuesBackup_click() {
    ui->txtBezeichnung->clear();
    ui->radVoll->setChecked(true);
    ui->txtZielpfad->clear();
    ui->txtId->clear();
    ui->txtAenderung->clear();
    ui->tableWidgetSicherungen->clearSelection();
    ui->tableWidgetSicherungen->clearFocus();
    ui->txtBezeichnung->setFocus();
    ui->tableWidgetSicherungenDetails->clearContents();
    // With storedSchedule reset, a later save of this new set writes a schedule only if the user
    // chose one.
    storedSchedule = Schedule();
    showSchedule(Schedule());
}

void MainWindow::on_btnBackupSpeichern_click() {
    try {
        QString type;
        // Button id 0 stores "Voll", id 1 "Zuwachs"; any other id, including -1 when no button is
        // checked, throws into the catch at the end, which logs it to backup_error.log and shows
        // it.
        switch (grpBackuptyp2->checkedId()) {
        case 0:
            type = QStringLiteral("Voll");
            break;
        case 1:
            type = QStringLiteral("Zuwachs");
            break;
        default:
            throw std::runtime_error("Kein gültiger Backup-Typ ausgewählt.");
        }

        const QString name = ui->txtBezeichnung->text().trimmed();
        if (name.isEmpty()) {
            QMessageBox::information(
                this, QStringLiteral("Eingabe fehlt"),
                QStringLiteral("Bitte eine Bezeichnung für die Sicherungs-Zusammenstellung "
                               "eintragen!"));
            return;
        }
        const QString target = ui->txtZielpfad->text().trimmed();
        const QString stamp = formatLocal(localNow(), "%Y-%m-%d_%H:%M:%S");
        const QString id = ui->txtId->text().trimmed();
        // Taken before the refill below reads the stored one back into the form.
        const Schedule schedule = scheduleInForm();

        // The saved set is marked wherever the sorted list puts it; a failed insert marks
        // nothing, so the typed values stay in the form as a new set.
        std::optional<qint64> savedId;
        QString dbError;
        bool saved = false;
        // An empty id inserts and takes the new id from dbspeichern, -1 meaning failure; otherwise
        // the row is updated and savedId is the typed id, which stays empty when the text is no
        // whole number.
        if (id.isEmpty()) {
            const qint64 newId =
                dbspeichern(QString::fromUtf8(kInsertSql), {name, type, target, stamp}, &dbError);
            saved = newId != -1;
            if (saved)
                savedId = newId;
        } else {
            saved = dbspeichern(QString::fromUtf8(kUpdateSql), {name, type, target, stamp, id},
                                &dbError) != -1;
            savedId = parseWholeNumber(id);
        }
        // Told while the form still shows what the user wanted to store; the refill below
        // then shows what the database holds.
        if (!saved)
            reportFailedChange(
                QStringLiteral("Fehler beim Speichern"),
                QStringLiteral("Die Sicherungs-Einstellungen konnten nicht gespeichert werden:"),
                dbError);
        // A new set takes the schedule chosen for it; a renamed one gets units that name it.
        if (saved && savedId &&
            (schedule.kind != Schedule::Kind::None || storedSchedule.kind != Schedule::Kind::None))
            fctZeitplan_speichern(*savedId, name, schedule);

        // From here to the end of the try, read errors are thrown to the catch below instead of
        // showing their own box, so a failed refill after saving is logged and shown as a save
        // error.
        PassListErrorsOn passOn(listErrorsPassedOn);
        fillSetTable();
        // Looked up after the refill because sorting by name can move the saved set, for example
        // after a rename.
        const int row = savedId ? rowOfSet(*savedId) : -1;
        markSetRow(row);
        refillDetailsForForm();
        // Reads the marked row back from the refilled table into the form.
        on_zeileGeklicktSicherungen(row, 0);
    } catch (const std::exception& e) {
        const QString error = errorText(e);
        appendBackupErrorLog(error);
        QMessageBox::critical(this, QStringLiteral("Fehler beim Speichern"),
                              QStringLiteral("Beim Speichern der Daten ist ein Fehler "
                                             "aufgetreten:\n") +
                                  error);
    }
}

// Every click on a type button saves at once; for a set without a name this only asks for one.
void MainWindow::on_backuptyp_clicked(int) {
    on_btnBackupSpeichern_click();
}

void MainWindow::on_btnZielpfadEdit_click() {
    const QString path = chooseFolder(QStringLiteral("Ordner auswählen"));
    // A cancelled chooser gives an empty path and changes nothing; a chosen folder is saved at
    // once, which for a named new set inserts it.
    if (path.isEmpty())
        return;
    ui->txtZielpfad->setText(path);
    on_btnBackupSpeichern_click();
}

void MainWindow::on_btnBackupLoeschen_click() {
    if (ui->txtId->text().trimmed().isEmpty()) {
        QMessageBox::information(this, QStringLiteral("Löschen nicht möglich"),
                                 QStringLiteral("Bitte eine Zeile markieren"));
        return;
    }
    // No is the default button, so pressing Enter deletes nothing.
    const auto answer = QMessageBox::question(
        this, QStringLiteral("Sicherungs-Einstellungen löschen..."),
        QStringLiteral("Sollen alle markierten Sicherungs-Einstellungen gelöscht werden?"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    const std::optional<qint64> id = parseWholeNumber(ui->txtId->text());
    if (!id) {
        const QString error = QStringLiteral("Ungültige id: ") + ui->txtId->text();
        trace(QStringLiteral("Fehler beim Löschen: ") + error);
        QMessageBox::critical(this, QStringLiteral("Datensicherung löschen..."),
                              QStringLiteral("Beim Löschen ist ein Fehler aufgetreten:\n ") +
                                  error);
        return;
    }
    fctTabelleBackups_Zeileloeschen(*id, ui->tableWidgetSicherungen->currentRow());
}

// The inner block ends conn's life before the list is read again. If any database step throws, the
// steps after it are skipped and the catch reports the error with the list untouched.
void MainWindow::fctTabelleBackups_Zeileloeschen(qint64 intId, int markiert) {
    try {
        {
            DbConnection conn(app_paths::get_db_path());
            conn.begin();
            conn.exec(QString::fromUtf8(kDeleteSql), {intId});
            conn.commit();
        }
        trace(QStringLiteral("Backup %1 erfolgreich gelöscht!").arg(intId));
        // Reached only after the commit, so a failed delete keeps the set's units.
        removeScheduleOf(intId); // its row went with the set

        // The selected index now holds the set that followed the deleted one. Without a
        // selection the list is refilled all the same, so the deleted set never stays visible.
        const QList<QTableWidgetItem*> selected = ui->tableWidgetSicherungen->selectedItems();
        fctTabelleBackups_fuellen(selected.isEmpty() ? markiert : selected.first()->row());
        // Clears the form after the refill, so no set stays in the editor even though a row is
        // marked.
        on_btnNeuesBackup_click();
    } catch (const std::exception& e) {
        const QString error = errorText(e);
        trace(QStringLiteral("Fehler beim Löschen: ") + error);
        QMessageBox::critical(this, QStringLiteral("Datensicherung löschen..."),
                              QStringLiteral("Beim Löschen ist ein Fehler aufgetreten:\n ") +
                                  error);
    }
}
