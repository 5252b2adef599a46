/*
 * Fills the main window's details table with the source folders of the set whose id stands in
 * txtId, and its protocol table with that set's runs, both read from the database. The add and
 * remove buttons change tblPfade and then refill the details table through fctDetaildaten_fuellen.
 * Each fill turns sorting off while it places items and back on afterwards.
 */
#include "column_fit.h"
#include "config.h"
#include "dbzugriff.h"
#include "folderchooser.h"
#include "mainwindow.h"
#include "tablecells.h"
#include "trace.h"
#include "ui_frm00start.h"

#include <QHeaderView>
#include <QMessageBox>

// Source folders of the current set and its run protocol.

namespace {
constexpr Qt::Alignment kRightMiddle = Qt::AlignRight | Qt::AlignVCenter;
constexpr Qt::Alignment kLeftMiddle = Qt::AlignLeft | Qt::AlignVCenter;

// The column count follows the label list; every call here passes one width per label to
// ColumnFit.
void setColumns(QTableWidget* table, const QStringList& labels, const QList<int>& widths) {
    table->setColumnCount(int(labels.size()));
    table->setHorizontalHeaderLabels(labels);
    ColumnFit::setWidths(table, widths);
}

// A clock set back during a run leaves its stop stamp before its start: that run took no
// time. A missing stamp stays without a value.
QVariant runMinutes(const QVariant& minutes) {
    // Example: a start stamp of 10:05 and a stop stamp of 10:00 give -5 minutes, shown as 0. Only
    // a whole-number value is clamped; NULL and any other type pass through unchanged.
    if (minutes.typeId() == QMetaType::LongLong && minutes.toLongLong() < 0)
        return QVariant(qint64(0));
    return minutes;
}
} // namespace

// The current row index is taken before clear(), which drops items and header labels but keeps the
// row count. The refilled table selects that same index again, so the position is kept, not the
// path.
void MainWindow::fctDetaildaten_fuellen(const QString& id) {
    QTableWidget* table = ui->tableWidgetSicherungenDetails;
    const int remembered = table->currentRow();
    table->clear();

    const std::optional<qint64> setId = parseWholeNumber(id);
    if (!setId) {
        trace(QStringLiteral("Ungültige id"));
        return;
    }
    // The id was parsed as a whole number, so writing it into the text is safe.
    const QList<DbRow> rows =
        dbstart(QStringLiteral(
                    "SELECT p_pfad, p_id, p_b_id FROM tblPfade WHERE p_b_id = %1 ORDER BY p_pfad")
                    .arg(*setId));

    // With sorting on, every setItem could move the row it lands in.
    table->setSortingEnabled(false);
    table->setRowCount(int(rows.size()));
    setColumns(table,
               {QStringLiteral("Quellpfade für das Backup"), QStringLiteral("Pfad-id"),
                QStringLiteral("Si-id")},
               {700, 80, 80});
    // The path goes in as text; the path id and the set id go in as numbers, so those columns sort
    // 9 before 10.
    for (int r = 0; r < rows.size(); ++r) {
        const DbRow& row = rows.at(r);
        table->setItem(r, 0, textCell(row.value(0), kLeftMiddle));
        table->setItem(r, 1, numberCell(row.value(1), kRightMiddle));
        table->setItem(r, 2, numberCell(row.value(2), kRightMiddle));
    }
    // Turning sorting back on reorders the rows by the header's current sort column, so the shown
    // order can differ from the query's ORDER BY p_pfad.
    table->setSortingEnabled(true);

    // If the remembered index no longer exists, nothing is selected. Example: index 4 after a
    // delete left 4 rows (0 to 3), or -1 when no row was current.
    if (table->rowCount() > 0)
        selectTableRow(table, remembered);
}

void MainWindow::fctDetailProtokoll_fuellen(const QString& id) {
    QTableWidget* table = ui->tableWidgetSicherungenProtokoll;
    table->clear();

    const std::optional<qint64> setId = parseWholeNumber(id);
    if (!setId) {
        trace(QStringLiteral("Ungültige id"));
        return;
    }
    // strftime('%s') gives seconds, and SQLite divides integers without a remainder: 10:00:00 to
    // 10:02:59 is 179 seconds, which gives 2 minutes. A missing stamp yields NULL.
    const QList<DbRow> rows =
        dbstart(QStringLiteral("SELECT p_datum, p_anzahldateien, "
                               "(strftime('%s', p_zeitstop) - strftime('%s', p_zeitstart))/60 "
                               "AS diff_min, p_zielordner, p_bem, p_b_id, p_id "
                               "FROM tblProtokoll WHERE p_b_id = %1 ORDER BY p_datum")
                    .arg(*setId));

    table->setSortingEnabled(false);
    table->setRowCount(int(rows.size()));
    setColumns(table,
               {QStringLiteral("Datum"), QStringLiteral("Dateien"), QStringLiteral("Minuten"),
                QStringLiteral("Ziel"), QStringLiteral("Bem"), QStringLiteral("Si-id"),
                QStringLiteral("id")},
               {100, 70, 70, 380, 400, 50, 50});
    for (int r = 0; r < rows.size(); ++r) {
        const DbRow& row = rows.at(r);
        table->setItem(r, 0, textCell(row.value(0), Qt::AlignCenter));
        table->setItem(r, 1, numberCell(row.value(1), Qt::AlignCenter));
        table->setItem(r, 2, numberCell(runMinutes(row.value(2)), Qt::AlignCenter));
        table->setItem(r, 3, textCell(row.value(3)));
        table->setItem(r, 4, textCell(row.value(4)));
        table->setItem(r, 5, textCell(row.value(5), kRightMiddle));
        table->setItem(r, 6, textCell(row.value(6), kRightMiddle));
    }
    table->setSortingEnabled(true);
}

// A set id must stand in txtId. The folder chooser opens at the folder added last, and an empty
// path means the choice was cancelled. The path is bound together with the txtId text as p_b_id.
void MainWindow::on_btnQuellpfadHinzu_click() {
    if (ui->txtId->text().trimmed().isEmpty()) {
        QMessageBox::information(this, QStringLiteral("Quellpfad..."),
                                 QStringLiteral("Es ist keine Sicherung markiert!"));
        return;
    }
    const QString path = chooseFolder(QStringLiteral("Ordner auswählen"), config.quellordner);
    if (path.isEmpty())
        return;
    try {
        QString dbError;
        if (dbspeichern(QStringLiteral("INSERT INTO tblPfade(p_pfad, p_b_id) VALUES (?, ?);"),
                        {path, ui->txtId->text()}, &dbError) == -1)
            reportFailedChange(QStringLiteral("Fehler beim Speichern"),
                               QStringLiteral("Der Quellpfad konnte nicht hinzugefügt werden:"),
                               dbError);
        // The chosen folder becomes the starting folder of the next choice, and the table is
        // refilled from the database.
        config.quellordner = path;
        fctDetaildaten_fuellen(ui->txtId->text());
    } catch (const std::exception& e) {
        reportListError(e);
    }
}

void MainWindow::on_btnQuellpfadLoeschen_click() {
    QTableWidget* table = ui->tableWidgetSicherungenDetails;
    // Only the row index is needed: column 1 of that row holds the path id the delete uses,
    // whatever order the sort put the rows in.
    const int row = table->currentRow();
    if (row < 0) {
        QMessageBox::warning(this, QStringLiteral("kein Quellpfad markiert"),
                             QStringLiteral("Bitte wählen Sie einen gültigen Quellpfad\n für die "
                                            "Datensicherung aus!"));
        return;
    }
    try {
        if (const QTableWidgetItem* idCell = table->item(row, 1)) {
            QString dbError;
            if (!dbloeschen(QStringLiteral("DELETE FROM tblPfade WHERE p_id = ?"), {idCell->text()},
                            &dbError))
                reportFailedChange(QStringLiteral("Fehler beim Löschen"),
                                   QStringLiteral("Der Quellpfad konnte nicht entfernt werden:"),
                                   dbError);
        } else {
            QMessageBox::warning(this, QStringLiteral("Quellpfad entfernen"),
                                 QStringLiteral("Die markierte Zeile enthält keinen gespeicherten "
                                                "Quellpfad.\nEs wurde nichts entfernt."));
        }
        fctDetaildaten_fuellen(ui->txtId->text());
    } catch (const std::exception& e) {
        reportListError(e);
    }
}

// Returns one single-element list per row, holding the path from column 0, in the table's current
// display order. A row without an item there gives an empty string.
QList<QStringList> MainWindow::get_table_data() const {
    const QTableWidget* table = ui->tableWidgetSicherungenDetails;
    QList<QStringList> rows;
    rows.reserve(table->rowCount());
    for (int r = 0; r < table->rowCount(); ++r) {
        const QTableWidgetItem* cell = table->item(r, 0);
        rows.append(QStringList{cell ? cell->text() : QString()});
    }
    return rows;
}
