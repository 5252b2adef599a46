/*
 * Shows a dialog with the state of the change-watching companion for this user and lets the user
 * switch it on and off. fctZustand_anzeigen asks the companion for its status over its socket and
 * reads how the service is enabled. From both it sets the labels and decides which buttons are
 * enabled. The switch handlers call it after each switch, so the shown state follows the change.
 * The program started by the on-switch comes from a static path set beforehand, or else the one in
 * the application's folder.
 */
#include "ueberwachung_dialog.h"

#include "companion_socket.h"
#include "count_words.h"
#include "service_control.h"
#include "ui_frm02ueberwachung.h"
#include "watch_paths.h"

#include <QApplication>
#include <QCoreApplication>
#include <QJsonObject>
#include <QLocale>
#include <QTimer>

namespace {
// How long the window waits for the companion's state before it takes it for not running.
constexpr int kStatusWaitMs = 1500;
// A companion just switched on needs a moment before it answers.
constexpr int kStartSettleMs = 1500;

// German grouping: 12345 shows as 12.345.
QString number(qint64 n) {
    return QLocale(QLocale::German).toString(n);
}

} // namespace

// The checks run in this order: degraded, then starting or catching-up, then no roots. Any other
// state, including an empty or unknown one, falls to the normal running text. Missing counts read
// as 0.
QString UeberwachungDialog::zustandText(const QJsonObject& s) {
    const QString state = s.value(QStringLiteral("state")).toString();
    const qint64 folders = s.value(QStringLiteral("folders")).toInteger();
    const qint64 roots = s.value(QStringLiteral("roots")).toInteger();
    if (state == QLatin1String("degraded")) {
        const qint64 unwatched = s.value(QStringLiteral("unwatched")).toInteger();
        return QStringLiteral("Läuft eingeschränkt: überwacht %1 Ordner, %2 %3 regelmäßig "
                              "durchsucht.")
            .arg(number(folders), number(unwatched),
                 watch::forCount(unwatched, QStringLiteral("weiterer Ordner wird"),
                                 QStringLiteral("weitere Ordner werden")));
    }
    if (state == QLatin1String("starting") || state == QLatin1String("catching-up"))
        return QStringLiteral("Läuft: sucht gerade nach Änderungen, die sie nicht gesehen hat "
                              "(%1 Ordner überwacht).")
            .arg(number(folders));
    if (roots == 0)
        return QStringLiteral("Läuft: Noch hat keine Datensicherung einen Quellordner, den sie "
                              "überwachen könnte.");
    return QStringLiteral("Läuft: überwacht %1 Ordner in %2 %3.")
        .arg(number(folders), number(roots),
             watch::forCount(roots, QStringLiteral("Quellordner"), QStringLiteral("Quellordnern")));
}

QString UeberwachungDialog::s_companion;

void UeberwachungDialog::setCompanionExecutable(const QString& path) {
    s_companion = path;
}

UeberwachungDialog::UeberwachungDialog(QWidget* parent)
    : QDialog(parent), ui(new Ui::frm02ueberwachung) {
    ui->setupUi(this);
    if (parent)
        setWindowIcon(parent->windowIcon());
    connect(ui->btnEinschalten, &QPushButton::clicked, this,
            &UeberwachungDialog::on_btnEinschalten_click);
    connect(ui->btnAusschalten, &QPushButton::clicked, this,
            &UeberwachungDialog::on_btnAusschalten_click);
    connect(ui->btnAktualisieren, &QPushButton::clicked, this,
            &UeberwachungDialog::fctZustand_anzeigen);
    connect(ui->btnSchliessen, &QPushButton::clicked, this, &QDialog::accept);
    // The state is shown before adjustSize, so the height fits the actual texts.
    fctZustand_anzeigen();
    // As high as its texts: no empty band above the buttons.
    adjustSize();
}

UeberwachungDialog::~UeberwachungDialog() = default;

void UeberwachungDialog::fctZustand_anzeigen() {
    // The wait cursor covers the status request, which can block for up to kStatusWaitMs, and is
    // restored before any label changes. No answer in time is shown as not running.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const auto status = watch::askCompanion({{QStringLiteral("request"), QStringLiteral("status")}},
                                            kStatusWaitMs, watch::socketPath());
    const watch::ServiceState service = watch::serviceState();
    QApplication::restoreOverrideCursor();

    // What a run does without it, the explanation above already says.
    ui->lblZustand->setText(status ? zustandText(*status) : QStringLiteral("Läuft nicht."));
    QString reason = status ? status->value(QStringLiteral("reason")).toString() : QString();
    ui->lblHinweis->setText(reason);
    // Hiding an empty reason also clears an error left by an earlier switch.
    ui->lblHinweis->setVisible(!reason.isEmpty());

    switch (service.enabledBy) {
    case watch::SwitchedBy::Systemd:
        ui->lblEinschaltung->setText(
            QStringLiteral("Eingeschaltet für diesen Benutzer (systemd-Benutzerdienst "
                           "movra9-watch.service)."));
        break;
    case watch::SwitchedBy::Autostart:
        ui->lblEinschaltung->setText(QStringLiteral(
            "Eingeschaltet für diesen Benutzer (startet mit der Anmeldung am Desktop)."));
        break;
    case watch::SwitchedBy::Nothing:
        ui->lblEinschaltung->setText(
            QStringLiteral("Ausgeschaltet: startet nicht mit der Anmeldung."));
        break;
    }
    const bool on = service.enabledBy != watch::SwitchedBy::Nothing;
    // On stays enabled for a companion that is switched on but does not answer. Off stays enabled
    // for one that answers even though nothing switches it on.
    ui->btnEinschalten->setEnabled(!on || !status);
    ui->btnAusschalten->setEnabled(on || status);
}

void UeberwachungDialog::showSwitchError(const QString& what, const QString& error) {
    ui->lblHinweis->setText(what + QStringLiteral(": ") + error);
    ui->lblHinweis->setVisible(true);
}

void UeberwachungDialog::on_btnEinschalten_click() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const watch::SwitchResult r = watch::switchOn(
        s_companion.isEmpty() ? watch::companionExecutable(QCoreApplication::applicationDirPath())
                              : s_companion);
    QApplication::restoreOverrideCursor();
    // The state is refreshed before the error is shown, because the refresh rewrites lblHinweis
    // and would hide the error.
    fctZustand_anzeigen();
    if (!r.ok) {
        showSwitchError(QStringLiteral("Einschalten fehlgeschlagen"), r.error);
        return;
    }
    // A second refresh runs once the companion has had time to answer. With this dialog as
    // context, it is dropped if the dialog is destroyed first.
    QTimer::singleShot(kStartSettleMs, this, &UeberwachungDialog::fctZustand_anzeigen);
}

void UeberwachungDialog::on_btnAusschalten_click() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const watch::SwitchResult r = watch::switchOff();
    QApplication::restoreOverrideCursor();
    fctZustand_anzeigen();
    if (!r.ok)
        showSwitchError(QStringLiteral("Ausschalten fehlgeschlagen"), r.error);
}
