/*
 * Turns a set's schedule into user systemd units and installs them. serviceText and timerText
 * build the unit files under the names from serviceName and timerName; apply first disables
 * whatever the set had, writes the service, writes or removes the timer to match the kind, reloads
 * the manager and enables the right unit, while remove undoes all of it. Every systemctl call and
 * file write goes through user_systemd.
 */
#include "user_units.h"

#include "user_systemd.h"

#include <QDir>
#include <QFile>

namespace user_units {

namespace {

// Runs `systemctl --user <arguments>`; false and the reason when it fails.
bool systemctl(const QStringList& arguments, QString* error) {
    const user_systemd::Result run = user_systemd::systemctl(arguments);
    if (!run.ok() && error)
        *error = run.error;
    return run.ok();
}

// A value as a unit file keeps it: "%" starts a specifier there.
QString unitValue(QString text) {
    // Control characters such as a newline become blanks, so a set's name cannot end its line and
    // start another setting.
    for (QChar& c : text)
        if (c.unicode() < 0x20)
            c = QLatin1Char(' ');
    // Each "%" is doubled so systemd reads it as a literal percent sign: "50%" becomes "50%%".
    return text.replace(QLatin1Char('%'), QStringLiteral("%%"));
}

QString onCalendar(const Schedule& schedule) {
    static const char* const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    const QString time = schedule.time.toString(QStringLiteral("HH:mm")) + QStringLiteral(":00");
    if (schedule.kind == Schedule::Kind::Weekly)
        return QString::fromLatin1(days[(schedule.weekday - 1 + 7) % 7]) +
               QStringLiteral(" *-*-* ") + time;
    return QStringLiteral("*-*-* ") + time;
}

bool writeUnit(const QString& name, const QString& text, QString* error) {
    return user_systemd::writeFile(QDir(unitFolder()).filePath(name), text, error);
}

bool removeUnit(const QString& name, QString* error) {
    const QString path = QDir(unitFolder()).filePath(name);
    // A unit that is not there counts as removed.
    if (!QFile::exists(path) || QFile::remove(path))
        return true;
    if (error)
        *error = path + QStringLiteral(": nicht entfernt");
    return false;
}

} // namespace

bool available(QString* why) {
    return user_systemd::answers(why);
}

QString unitFolder() {
    return user_systemd::unitFolder();
}

QString serviceName(qint64 setId) {
    return QStringLiteral("movra9-sicherung-%1.service").arg(setId);
}

QString timerName(qint64 setId) {
    return QStringLiteral("movra9-sicherung-%1.timer").arg(setId);
}

QString serviceText(qint64 setId, const QString& setName, const QString& program,
                    const Schedule& schedule) {
    // The first arg call fills %1 and %2, the second fills %3 with the id, giving for example
    // ExecStart=<quoted program> --run 42.
    QString text = QStringLiteral("[Unit]\n"
                                  "Description=Movra9-Sicherung %1\n"
                                  "Documentation=man:movra9(1)\n"
                                  "\n"
                                  "[Service]\n"
                                  "Type=oneshot\n"
                                  "ExecStart=%2 --run %3\n"
                                  // A backup is no reason to slow down the user's work.
                                  "Nice=10\n"
                                  "IOSchedulingClass=best-effort\n"
                                  "IOSchedulingPriority=7\n")
                       .arg(unitValue(QStringLiteral("„") + setName + QStringLiteral("“")),
                            user_systemd::commandWord(program))
                       .arg(setId);
    // Only an at-login service gets an [Install] section; a timed service is started by its timer
    // and is not enabled itself.
    if (schedule.kind == Schedule::Kind::AtLogin)
        text += QStringLiteral("\n[Install]\nWantedBy=default.target\n");
    return text;
}

QString timerText(qint64 setId, const QString& setName, const Schedule& schedule) {
    return QStringLiteral("[Unit]\n"
                          "Description=Zeitplan der Movra9-Sicherung %1\n"
                          "\n"
                          "[Timer]\n"
                          "OnCalendar=%2\n"
                          "Persistent=true\n"
                          "Unit=%3\n"
                          "\n"
                          "[Install]\n"
                          "WantedBy=timers.target\n")
        .arg(unitValue(QStringLiteral("„") + setName + QStringLiteral("“")), onCalendar(schedule),
             serviceName(setId));
}

bool apply(qint64 setId, const QString& setName, const QString& program, const Schedule& schedule,
           QString* error) {
    if (schedule.kind == Schedule::Kind::None)
        return remove(setId, error);
    const QString service = serviceName(setId);
    const QString timer = timerName(setId);
    // Whatever the set had before goes first: a timer must not stay beside a login start.
    QString ignored;
    // Its result is ignored: on a first apply the units do not exist yet and systemctl fails.
    systemctl({QStringLiteral("disable"), QStringLiteral("--now"), timer, service}, &ignored);
    if (!writeUnit(service, serviceText(setId, setName, program, schedule), error))
        return false;
    const bool timed = schedule.kind != Schedule::Kind::AtLogin;
    // An at-login schedule removes a timer left over from an earlier daily or weekly one.
    if (timed ? !writeUnit(timer, timerText(setId, setName, schedule), error)
              : !removeUnit(timer, error))
        return false;
    // Without a reload the manager would keep the old unit text.
    if (!systemctl({QStringLiteral("daemon-reload")}, error))
        return false;
    // A login start does not run now; a timer starts counting now.
    return timed ? systemctl({QStringLiteral("enable"), QStringLiteral("--now"), timer}, error)
                 : systemctl({QStringLiteral("enable"), service}, error);
}

bool remove(qint64 setId, QString* error) {
    const QString service = serviceName(setId);
    const QString timer = timerName(setId);
    const QDir folder(unitFolder());
    // Nothing to undo: no systemctl process is started at all.
    if (!folder.exists(service) && !folder.exists(timer))
        return true;
    QString ignored;
    systemctl({QStringLiteral("disable"), QStringLiteral("--now"), timer, service}, &ignored);
    // The timer file goes first; if either removal fails, the reload is skipped and the error
    // names the path.
    if (!removeUnit(timer, error) || !removeUnit(service, error))
        return false;
    return systemctl({QStringLiteral("daemon-reload")}, error);
}

} // namespace user_units
