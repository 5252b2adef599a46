/*
 * Switches the companion on or off for the current user, through a systemd user unit when the
 * user's service manager answers and through a desktop autostart entry when it does not, and
 * reports which way is in effect. Every unit and entry written here carries the kOurs line, so
 * that only units holding it are later deleted. switchOn uses an installed unit that already
 * starts the same program, writes its own unit otherwise, and removes the autostart entry once
 * systemd has taken over. switchOff undoes both ways and asks a running companion over its socket
 * to stop.
 */
#include "service_control.h"

#include "companion_socket.h"
#include "user_systemd.h"
#include "watch_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

namespace watch {

namespace {

// The first line of every unit and entry written here; isOurs looks for it anywhere in the file.
constexpr char kOurs[] = "# Von Movra9 für dieses Programm angelegt";

using user_systemd::systemctl;
using ToolRun = user_systemd::Result;

bool isOurs(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) && f.readAll().contains(QByteArray(kOurs));
}

// A path as one argument of a desktop entry's Exec key.
QString execWord(QString path) {
    // Backslash-escapes the four characters reserved inside a quoted Exec argument, doubles %
    // against field codes, then doubles every backslash for the value's own unescaping. Example:
    // a$b becomes a\$b, then a\\$b, returned in quotes.
    QString quoted;
    for (const QChar c : path) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    // The key's value is itself unescaped once more by the desktop file reader.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

} // namespace

QString companionExecutable(const QString& programDir) {
    return QDir(programDir).filePath(QStringLiteral("movra9-watch"));
}

QString userUnitPath() {
    return QDir(user_systemd::unitFolder()).filePath(QLatin1String(kUnitName));
}

QString autostartPath() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QStringLiteral("autostart/movra9-watch.desktop"));
}

// The path goes through commandWord for ExecStart; Restart=on-failure retries after 30 s, except
// after exit status 1, 2 or 3.
QString userUnitText(const QString& executable) {
    return QStringLiteral("%1\n"
                          "[Unit]\n"
                          "Description=Movra9 Änderungsüberwachung (markiert geänderte Dateien "
                          "für die Zuwachssicherung)\n"
                          "\n"
                          "[Service]\n"
                          "Type=simple\n"
                          "ExecStart=%2\n"
                          "Nice=10\n"
                          "IOSchedulingClass=best-effort\n"
                          "IOSchedulingPriority=7\n"
                          "Restart=on-failure\n"
                          "RestartSec=30\n"
                          "RestartPreventExitStatus=1 2 3\n"
                          "\n"
                          "[Install]\n"
                          "WantedBy=default.target\n")
        .arg(QString::fromUtf8(kOurs), user_systemd::commandWord(executable));
}

QString autostartText(const QString& executable) {
    return QStringLiteral("%1\n"
                          "[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Movra9 Änderungsüberwachung\n"
                          "Comment=Markiert geänderte Dateien für die Zuwachssicherung\n"
                          "Exec=%2\n"
                          "NoDisplay=true\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(QString::fromUtf8(kOurs), execWord(executable));
}

QStringList packagedUnitDirs() {
    return {QStringLiteral("/usr/lib/systemd/user"), QStringLiteral("/lib/systemd/user"),
            QStringLiteral("/usr/local/lib/systemd/user")};
}

// Canonical paths are compared, so links and relative spellings of one file match; a missing
// executable gives an empty wanted path and never fits.
bool packagedUnitFits(const QString& executable, const QStringList& systemDirs) {
    const QString wanted = QFileInfo(executable).canonicalFilePath();
    for (const QString& dir : systemDirs) {
        QFile f(QDir(dir).filePath(QLatin1String(kUnitName)));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& raw : f.readAll().split('\n')) {
            const QString line = QString::fromUtf8(raw).trimmed();
            if (!line.startsWith(QLatin1String("ExecStart=")))
                continue;
            // mid(10) skips the ten characters of "ExecStart="; only the first word, before any
            // space, is compared.
            const QString command = line.mid(10).section(QLatin1Char(' '), 0, 0);
            if (!wanted.isEmpty() && QFileInfo(command).canonicalFilePath() == wanted)
                return true;
        }
    }
    return false;
}

// An enabled systemd unit is reported even if an autostart entry also exists; otherwise the entry
// counts by its mere existence, whether written here or not.
ServiceState serviceState() {
    ServiceState state;
    state.userSystemd = user_systemd::answers();
    if (state.userSystemd) {
        // Any output starting with "enabled" counts, so "enabled-runtime" is also taken as on.
        const ToolRun r = systemctl({QStringLiteral("is-enabled"), QLatin1String(kUnitName)});
        if (r.exitCode == 0 && r.output.startsWith(QLatin1String("enabled"))) {
            state.enabledBy = SwitchedBy::Systemd;
            return state;
        }
    }
    if (QFileInfo::exists(autostartPath()))
        state.enabledBy = SwitchedBy::Autostart;
    return state;
}

SwitchResult switchOn(const QString& executable, const QStringList& systemDirs) {
    SwitchResult result;
    // Checked before anything is written, so a missing program leaves no unit or entry behind.
    if (!QFileInfo(executable).isExecutable()) {
        result.error = QStringLiteral("Das Programm %1 fehlt.").arg(executable);
        return result;
    }
    if (user_systemd::answers()) {
        const QString unit = userUnitPath();
        // When an installed unit already starts this very program it is used as it is; otherwise a
        // user unit is written to the user's unit folder.
        if (packagedUnitFits(executable, systemDirs)) {
            // A unit of ours from a build folder would hide the installed one.
            if (QFileInfo::exists(unit) && isOurs(unit))
                QFile::remove(unit);
        } else if (!user_systemd::writeFile(unit, userUnitText(executable), &result.error)) {
            return result;
        }
        // The reload lets systemd see a unit written or removed just before; its error text is
        // reported only when enable gives none.
        const ToolRun reload = systemctl({QStringLiteral("daemon-reload")});
        const ToolRun enable = systemctl(
            {QStringLiteral("enable"), QStringLiteral("--now"), QLatin1String(kUnitName)});
        if (enable.exitCode != 0) {
            result.error = enable.error.isEmpty() ? reload.error : enable.error;
            return result;
        }
        // Removed only once enable succeeded, so a failure leaves any earlier autostart entry in
        // effect.
        QFile::remove(autostartPath()); // one way at a time
        result.ok = true;
        result.by = SwitchedBy::Systemd;
        return result;
    }
    if (!user_systemd::writeFile(autostartPath(), autostartText(executable), &result.error))
        return result;
    // The entry takes effect at the next login; the companion starts now as well. A second
    // one ends at once on the instance lock.
    if (!QProcess::startDetached(executable, {})) {
        result.error = QStringLiteral("%1 konnte nicht gestartet werden.").arg(executable);
        return result;
    }
    result.ok = true;
    result.by = SwitchedBy::Autostart;
    return result;
}

// Starts from success and keeps the last failure; every step runs regardless, so one failing way
// does not leave the other switched on.
SwitchResult switchOff() {
    SwitchResult result;
    result.ok = true;
    if (user_systemd::answers()) {
        const ToolRun disable = systemctl(
            {QStringLiteral("disable"), QStringLiteral("--now"), QLatin1String(kUnitName)});
        const QString unit = userUnitPath();
        if (QFileInfo::exists(unit) && isOurs(unit)) {
            QFile::remove(unit);
            // Reloaded only when a unit file was removed, so that systemd forgets it.
            systemctl({QStringLiteral("daemon-reload")});
        }
        if (disable.exitCode != 0) {
            result.ok = false;
            result.error = disable.error;
        }
    }
    const QString entry = autostartPath();
    if (QFileInfo::exists(entry) && !QFile::remove(entry)) {
        result.ok = false;
        result.error = QStringLiteral("%1 kann nicht entfernt werden.").arg(entry);
    }
    // One started by the entry (or by hand) ends as well.
    askCompanion({{QStringLiteral("request"), QStringLiteral("stop")}}, 2000, socketPath());
    return result;
}

} // namespace watch
