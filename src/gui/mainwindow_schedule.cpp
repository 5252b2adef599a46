/*
 * Keeps the schedule part of the form in step with the current set's stored schedule and with the
 * units of the user's systemd. fctZeitplan_lesen loads a schedule into storedSchedule and shows it
 * through showSchedule, which sets the controls with their signals blocked. A user change reaches
 * on_zeitplan_changed, which stores it through fctZeitplan_speichern only when the set has a valid
 * id and the choice differs from storedSchedule. schedulesOffered, set in fctZeitplan_einrichten,
 * decides whether units are applied or removed at all.
 */
#include "mainwindow.h"

#include "dbzugriff.h"
#include "schedule.h"
#include "tablecells.h"
#include "trace.h"
#include "ui_frm00start.h"
#include "user_units.h"

#include <QCoreApplication>
#include <QSignalBlocker>

#include <exception>
#include <optional>

// The schedule of the current set: when it runs by itself, as units of the user's systemd.

namespace {

// Maps a position of cmbZeitplan to a kind: 1 daily, 2 weekly, 3 at login. Position 0 and any
// other index, including -1 for an empty combo, read as none.
Schedule::Kind kindAt(int index) {
    switch (index) {
    case 1:
        return Schedule::Kind::Daily;
    case 2:
        return Schedule::Kind::Weekly;
    case 3:
        return Schedule::Kind::AtLogin;
    default:
        return Schedule::Kind::None;
    }
}

// Inverse of kindAt, so showSchedule picks the position that kindAt reads back; none lands on
// position 0.
int indexOf(Schedule::Kind kind) {
    switch (kind) {
    case Schedule::Kind::Daily:
        return 1;
    case Schedule::Kind::Weekly:
        return 2;
    case Schedule::Kind::AtLogin:
        return 3;
    case Schedule::Kind::None:
        break;
    }
    return 0;
}

} // namespace

void MainWindow::fctZeitplan_einrichten() {
    // A database from before schedules gets its table; where that fails, the schedule of a
    // set reads as none and storing one tells why.
    QString error;
    if (!ensureScheduleTable(&error))
        trace(QStringLiteral("Tabelle der Zeitpläne fehlt: ") + error);

    QString why;
    schedulesOffered = user_units::available(&why);
    if (!schedulesOffered) {
        // Not offered where nothing would run it.
        ui->cmbZeitplan->setEnabled(false);
        // Short enough for the editor's column; the whole story in the tooltip.
        ui->lblZeitplanHinweis->setText(QStringLiteral("Nicht verfügbar ohne systemd."));
        ui->lblZeitplanHinweis->setToolTip(
            QStringLiteral("Zeitpläne laufen über den systemd-Benutzerdienst. ") + why);
    }
    // activated fires only on a choice by the user, not on setCurrentIndex, so filling the combos
    // stores nothing; the time edit reports once its editing ends, not on each keystroke.
    connect(ui->cmbZeitplan, qOverload<int>(&QComboBox::activated), this,
            &MainWindow::on_zeitplan_changed);
    connect(ui->cmbWochentag, qOverload<int>(&QComboBox::activated), this,
            &MainWindow::on_zeitplan_changed);
    connect(ui->timZeitplan, &QTimeEdit::editingFinished, this, &MainWindow::on_zeitplan_changed);
    showSchedule(Schedule());
}

Schedule MainWindow::scheduleInForm() const {
    Schedule schedule;
    schedule.kind = kindAt(ui->cmbZeitplan->currentIndex());
    schedule.time = ui->timZeitplan->time();
    // The weekday combo counts from one: position 0 gives weekday 1, and showSchedule subtracts
    // the one again.
    schedule.weekday = ui->cmbWochentag->currentIndex() + 1;
    return schedule;
}

void MainWindow::showSchedule(const Schedule& schedule) {
    // The blockers hold until return, so whatever the widgets emit while they are being set
    // reaches no slot.
    const QSignalBlocker kind(ui->cmbZeitplan);
    const QSignalBlocker day(ui->cmbWochentag);
    const QSignalBlocker time(ui->timZeitplan);
    ui->cmbZeitplan->setCurrentIndex(indexOf(schedule.kind));
    ui->cmbWochentag->setCurrentIndex(schedule.weekday - 1);
    ui->timZeitplan->setTime(schedule.time);
    updateScheduleControls();
}

void MainWindow::updateScheduleControls() {
    const Schedule::Kind kind = kindAt(ui->cmbZeitplan->currentIndex());
    const bool timed = kind == Schedule::Kind::Daily || kind == Schedule::Kind::Weekly;
    ui->cmbWochentag->setVisible(kind == Schedule::Kind::Weekly);
    ui->lblZeitplanUm->setVisible(timed);
    ui->timZeitplan->setVisible(timed);
    // Without schedules the controls stay visible but locked, and the early return keeps the hint
    // set in fctZeitplan_einrichten.
    ui->timZeitplan->setEnabled(schedulesOffered);
    ui->cmbWochentag->setEnabled(schedulesOffered);
    if (!schedulesOffered)
        return;
    QString hint;
    QString more;
    // For example, daily on a set whose txtId is still empty says the schedule applies after
    // saving; on a saved set it tells about missed runs being caught up. None on a saved set
    // leaves both texts empty and hides the label.
    if (kind != Schedule::Kind::None && !parseWholeNumber(ui->txtId->text())) {
        hint = QStringLiteral("Gilt nach dem Speichern.");
        more = QStringLiteral("Der Zeitplan gilt, sobald die Sicherung gespeichert ist.");
    } else if (timed) {
        hint = QStringLiteral("Verpasste Läufe werden nachgeholt.");
        more = QStringLiteral("Die Sicherung läuft auch ohne geöffnetes Fenster. War der "
                              "Rechner zur geplanten Zeit aus, läuft sie beim nächsten Start.");
    } else if (kind == Schedule::Kind::AtLogin) {
        hint = QStringLiteral("Läuft bei jeder Anmeldung.");
        more = QStringLiteral("Die Sicherung läuft bei jeder Anmeldung, auch ohne geöffnetes "
                              "Fenster.");
    }
    ui->lblZeitplanHinweis->setText(hint);
    ui->lblZeitplanHinweis->setToolTip(more);
    ui->lblZeitplanHinweis->setVisible(!hint.isEmpty());
}

void MainWindow::fctZeitplan_lesen(const QString& id) {
    Schedule schedule;
    // An empty or non-numeric id, as for a new set, and a failed load both leave a
    // default-constructed schedule.
    if (const std::optional<qint64> setId = parseWholeNumber(id)) {
        try {
            schedule = loadSchedule(*setId);
        } catch (const std::exception& e) {
            trace(QStringLiteral("Zeitplan nicht gelesen: ") + QString::fromLocal8Bit(e.what()));
        }
    }
    // Set before showing, so on_zeitplan_changed compares later choices with what the database
    // returned.
    storedSchedule = schedule;
    showSchedule(schedule);
}

void MainWindow::on_zeitplan_changed() {
    updateScheduleControls();
    const std::optional<qint64> id = parseWholeNumber(ui->txtId->text());
    const Schedule wanted = scheduleInForm();
    // A new set takes its schedule with the save that stores it.
    if (!id || wanted == storedSchedule)
        return;
    fctZeitplan_speichern(*id, ui->txtBezeichnung->text().trimmed(), wanted);
}

// Writes the database first and the units second; either failure is reported and returns false.
// storedSchedule takes the new value as soon as the database holds it, even if applying the units
// then fails. Without systemd the schedule is only stored.
bool MainWindow::fctZeitplan_speichern(qint64 id, const QString& name, const Schedule& schedule) {
    try {
        storeSchedule(id, schedule);
    } catch (const std::exception& e) {
        const auto* db = dynamic_cast<const DbError*>(&e);
        reportFailedChange(QStringLiteral("Zeitplan nicht gespeichert"),
                           QStringLiteral("Der Zeitplan konnte nicht gespeichert werden:"),
                           db ? db->message() : QString::fromLocal8Bit(e.what()));
        return false;
    }
    storedSchedule = schedule;
    if (!schedulesOffered)
        return true;
    QString error;
    if (!user_units::apply(id, name, QCoreApplication::applicationFilePath(), schedule, &error)) {
        reportFailedChange(QStringLiteral("Zeitplan nicht eingerichtet"),
                           QStringLiteral("Der Zeitplan ist gespeichert, aber der "
                                          "systemd-Benutzerdienst hat ihn nicht übernommen:"),
                           error);
        return false;
    }
    trace(QStringLiteral("Zeitplan der Sicherung %1: %2").arg(id).arg(describeSchedule(schedule)));
    return true;
}

// A failure is only traced, since the set is already deleted and the caller carries on either way.
void MainWindow::removeScheduleOf(qint64 id) {
    if (!schedulesOffered)
        return;
    QString error;
    if (!user_units::remove(id, &error))
        trace(QStringLiteral("Zeitplan der gelöschten Sicherung %1 nicht entfernt: %2")
                  .arg(id)
                  .arg(error));
}
