/*
 * Runs `systemctl --user` as a child process with a 20-second limit for starting and another for
 * finishing, and gathers its exit code and output into a Result. answers checks for the manager's
 * socket before spawning anything; commandWord and writeFile prepare and place unit files in the
 * folder unitFolder names.
 */
#include "user_systemd.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

namespace user_systemd {

namespace {
constexpr int kWaitMs = 20000;
} // namespace

Result systemctl(const QStringList& arguments) {
    Result run;
    const QString program = QStandardPaths::findExecutable(QStringLiteral("systemctl"));
    // No systemctl on PATH: started stays false, so ok() is false.
    if (program.isEmpty()) {
        run.error = QStringLiteral("systemctl wurde nicht gefunden");
        return run;
    }
    QProcess process;
    process.start(program, QStringList{QStringLiteral("--user")} + arguments);
    if (!process.waitForStarted(kWaitMs)) {
        run.error = process.errorString();
        return run;
    }
    run.started = true;
    // Closing standard input means a systemctl that reads it sees end of input at once instead of
    // waiting.
    process.closeWriteChannel();
    if (!process.waitForFinished(kWaitMs)) {
        process.kill();
        process.waitForFinished();
        run.error = QStringLiteral("systemctl --user %1: keine Antwort")
                        .arg(arguments.join(QLatin1Char(' ')));
        return run;
    }
    // A crash counts as exit code -1, so ok() is false whatever exitCode() reports.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.output = QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
    if (run.exitCode != 0) {
        QString said = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
        // Empty standard error falls back to the number, as in "Exitcode 1".
        if (said.isEmpty())
            said = QStringLiteral("Exitcode %1").arg(run.exitCode);
        run.error =
            QStringLiteral("systemctl --user %1: %2").arg(arguments.join(QLatin1Char(' ')), said);
    }
    return run;
}

bool answers(QString* why) {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty() ||
        !QFileInfo::exists(QDir(runtime).filePath(QStringLiteral("systemd/private")))) {
        if (why)
            *why = QStringLiteral("Der systemd-Benutzerdienst läuft in dieser Sitzung nicht.");
        return false;
    }
    const Result run = systemctl({QStringLiteral("show-environment")});
    if (run.ok())
        return true;
    if (why)
        *why = run.error;
    return false;
}

QString unitFolder() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QStringLiteral("systemd/user"));
}

QString commandWord(const QString& word) {
    QString quoted = word;
    // Backslashes are doubled first so the ones added for quotes are not doubled again: C:\a "b"
    // becomes "C:\\a \"b\"". Doubling "%" and "$" stops systemd's specifier and variable
    // expansion.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"))
        .replace(QLatin1Char('"'), QStringLiteral("\\\""))
        .replace(QLatin1Char('%'), QStringLiteral("%%"))
        .replace(QLatin1Char('$'), QStringLiteral("$$"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

bool writeFile(const QString& path, const QString& text, QString* error) {
    QDir().mkpath(QFileInfo(path).path());
    QSaveFile file(path);
    // Until commit the text sits in a temporary file; any failure leaves an existing file as it
    // was.
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit()) {
        if (error)
            *error = path + QStringLiteral(": ") + file.errorString();
        return false;
    }
    return true;
}

} // namespace user_systemd
