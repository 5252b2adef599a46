#include "config.h"
#include "frm01kopieren_code.h"
#include "mainwindow.h"
#include "set_lock.h"
#include "tablecells.h"
#include "trace.h"
#include "ui_frm00start.h"

#include <QFileInfo>
#include <QMessageBox>

#include <memory>
#include <optional>

// Opening a backup run.

void MainWindow::on_btnSicherungStart_open_modal() {
    // The run state serves one run at a time: a stopped run whose worker still finishes
    // its file must end before a new dialog resets that state.
    if (dialog && dialog->runInProgress()) {
        QMessageBox::information(
            this, QStringLiteral("Datensicherung läuft noch"),
            QStringLiteral("Die vorige Datensicherung wird gerade beendet.\nBitte starten Sie "
                           "die neue Sicherung, sobald sie abgeschlossen ist."));
        return;
    }
    if (ui->txtBezeichnung->text().isEmpty()) {
        QMessageBox::warning(this, QStringLiteral("keine Datensicherung ausgewählt"),
                             QStringLiteral("Bitte wählen Sie eine gespeicherte \nDatensicherung "
                                            "aus oder legen Sie eine neue an!"));
        return;
    }
    if (!QFileInfo(ui->txtZielpfad->text()).isDir()) {
        QMessageBox::warning(this, QStringLiteral("kein gültiger Zielpfad"),
                             QStringLiteral("Bitte wählen Sie einen gültigen Zielpfad\n für die "
                                            "Datensicherung aus!"));
        on_btnZielpfadEdit_click();
        return;
    }

    // One run of a set at a time, also against the command line and the timers.
    std::unique_ptr<SetLock> lock;
    if (const std::optional<qint64> id = parseWholeNumber(ui->txtId->text())) {
        lock = std::make_unique<SetLock>(*id);
        switch (lock->tryLock()) {
        case SetLock::Result::Locked:
            break;
        case SetLock::Result::HeldElsewhere:
            QMessageBox::information(
                this, QStringLiteral("Datensicherung läuft bereits"),
                QStringLiteral("Die Sicherung „%1“ läuft gerade an anderer Stelle (Befehlszeile "
                               "oder Zeitplan).\nBitte starten Sie sie, sobald sie beendet ist.")
                    .arg(ui->txtBezeichnung->text()));
            return;
        case SetLock::Result::Unavailable:
            // No lock can be made: the run goes on unguarded rather than not at all.
            trace(QStringLiteral("Sperre der Sicherung nicht möglich, sie läuft ungeschützt."));
            break;
        }
    }

    config.quelltabelle = get_table_data();
    config.zielpfad = ui->txtZielpfad->text();
    config.ziellaufwerk = config.zielpfad;
    config.backupid = ui->txtId->text();
    config.backup_zeile = ui->tableWidgetSicherungen->currentRow();

    delete dialog; // the previous run has ended
    dialog = new ModalDialog(this, std::move(lock));
    dialog->setWindowTitle(QStringLiteral("Datensicherung - ") + ui->txtBezeichnung->text());
    dialog->exec();
}
