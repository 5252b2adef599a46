#include "user_units.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

namespace user_units {

namespace {

constexpr int kSystemctlTimeoutMs = 20000;

// Runs `systemctl --user <arguments>`; false and the reason when it fails.
bool systemctl(const QStringList& arguments, QString* error) {
    QProcess process;
    process.setProgram(QStringLiteral("systemctl"));
    process.setArguments(QStringList{QStringLiteral("--user")} + arguments);
    process.start();
    if (!process.waitForStarted(kSystemctlTimeoutMs)) {
        if (error)
            *error = QStringLiteral("systemctl: ") + process.errorString();
        return false;
    }
    process.closeWriteChannel();
    if (!process.waitForFinished(kSystemctlTimeoutMs)) {
        process.kill();
        process.waitForFinished();
        if (error)
            *error = QStringLiteral("systemctl --user %1: keine Antwort")
                         .arg(arguments.join(QLatin1Char(' ')));
        return false;
    }
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return true;
    if (error) {
        QString message = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
        if (message.isEmpty())
            message = QStringLiteral("Exitcode %1").arg(process.exitCode());
        *error = QStringLiteral("systemctl --user %1: %2")
                     .arg(arguments.join(QLatin1Char(' ')), message);
    }
    return false;
}

// A value as a unit file keeps it: "%" starts a specifier there.
QString unitValue(QString text) {
    for (QChar& c : text)
        if (c.unicode() < 0x20)
            c = QLatin1Char(' ');
    return text.replace(QLatin1Char('%'), QStringLiteral("%%"));
}

// One word of a command line in a unit file, quoted so that blanks, quotes, backslashes,
// "%" and "$" in the path reach the program as they are.
QString commandWord(const QString& word) {
    QString quoted = word;
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"))
        .replace(QLatin1Char('"'), QStringLiteral("\\\""))
        .replace(QLatin1Char('%'), QStringLiteral("%%"))
        .replace(QLatin1Char('$'), QStringLiteral("$$"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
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
    QDir().mkpath(unitFolder());
    QSaveFile file(QDir(unitFolder()).filePath(name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text) || file.write(text.toUtf8()) < 0 ||
        !file.commit()) {
        if (error)
            *error = QDir(unitFolder()).filePath(name) + QStringLiteral(": ") + file.errorString();
        return false;
    }
    return true;
}

bool removeUnit(const QString& name, QString* error) {
    const QString path = QDir(unitFolder()).filePath(name);
    if (!QFile::exists(path) || QFile::remove(path))
        return true;
    if (error)
        *error = path + QStringLiteral(": nicht entfernt");
    return false;
}

} // namespace

bool available(QString* why) {
    QString error;
    if (systemctl({QStringLiteral("show-environment")}, &error))
        return true;
    if (why)
        *why = error;
    return false;
}

QString unitFolder() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QStringLiteral("systemd/user"));
}

QString serviceName(qint64 setId) {
    return QStringLiteral("movra9-sicherung-%1.service").arg(setId);
}

QString timerName(qint64 setId) {
    return QStringLiteral("movra9-sicherung-%1.timer").arg(setId);
}

QString serviceText(qint64 setId, const QString& setName, const QString& program,
                    const Schedule& schedule) {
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
                            commandWord(program))
                       .arg(setId);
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
    systemctl({QStringLiteral("disable"), QStringLiteral("--now"), timer, service}, &ignored);
    if (!writeUnit(service, serviceText(setId, setName, program, schedule), error))
        return false;
    const bool timed = schedule.kind != Schedule::Kind::AtLogin;
    if (timed ? !writeUnit(timer, timerText(setId, setName, schedule), error)
              : !removeUnit(timer, error))
        return false;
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
    if (!folder.exists(service) && !folder.exists(timer))
        return true;
    QString ignored;
    systemctl({QStringLiteral("disable"), QStringLiteral("--now"), timer, service}, &ignored);
    if (!removeUnit(timer, error) || !removeUnit(service, error))
        return false;
    return systemctl({QStringLiteral("daemon-reload")}, error);
}

} // namespace user_units
