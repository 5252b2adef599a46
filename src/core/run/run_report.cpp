/*
 * Turns copy results into text: a summary of each folder for the progress output, one line for
 * each problem entry, and the file in the log folder that lists them all.
 */
#include "run_report.h"

#include "app_paths.h"

#include <QDir>
#include <QSaveFile>

#include <exception>

// A failed folder shows the worker's own outcome text. A completed one shows its copied count plus
// each non-zero problem count, e.g. 120 copied, 3 not backed up and 0 changed give "120 Dateien
// kopiert, 3 nicht gesichert".
QString folderSummary(bool started, const QString& outcome,
                      const copy_engine::FolderResult& result) {
    using Outcome = copy_engine::FolderResult::Outcome;
    if (!started)
        return QStringLiteral("übersprungen (leerer Eintrag)");
    switch (result.outcome) {
    case Outcome::Failed:
        return outcome;
    case Outcome::Stopped:
        return QStringLiteral("abgebrochen nach %1 Dateien").arg(result.copied);
    case Outcome::Running:
        return QStringLiteral("läuft…");
    case Outcome::Completed:
    case Outcome::WithProblems:
        break;
    }
    QString text = QStringLiteral("%1 Dateien kopiert").arg(result.copied);
    if (result.notBackedUp > 0)
        text += QStringLiteral(", %1 nicht gesichert").arg(result.notBackedUp);
    if (result.changed > 0)
        text += QStringLiteral(", %1 beim Kopieren geändert").arg(result.changed);
    if (result.notMarked > 0)
        text += QStringLiteral(", %1 nicht markiert").arg(result.notMarked);
    return text;
}

// E.g. an entry not backed up reads "nicht gesichert: " followed by its path, a dash and its
// reason.
QString reportLine(const copy_engine::EntryProblem& problem) {
    using Kind = copy_engine::EntryProblem::Kind;
    QString what;
    switch (problem.kind) {
    case Kind::NotBackedUp:
        what = QStringLiteral("nicht gesichert");
        break;
    case Kind::ChangedDuringCopy:
        what = QStringLiteral("beim Kopieren geändert, nicht als gesichert markiert");
        break;
    case Kind::NotMarked:
        what = QStringLiteral("gesichert, aber nicht als gesichert markiert");
        break;
    }
    return what + QStringLiteral(": ") + problem.path + QStringLiteral(" – ") + problem.reason;
}

QString writeRunReport(const QString& runFolderName,
                       const std::vector<copy_engine::EntryProblem>& problems, QString* error) {
    try {
        const QString path = QDir(app_paths::get_log_dir())
                                 .filePath(runFolderName + QStringLiteral("_nicht_gesichert.txt"));
        // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
        // write leaves no partial list behind.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
            if (error)
                *error = file.errorString();
            return QString();
        }
        for (const copy_engine::EntryProblem& problem : problems)
            file.write((reportLine(problem) + QLatin1Char('\n')).toUtf8());
        // Commit fails as well when an earlier write failed, so write errors need no check of
        // their own.
        if (!file.commit()) {
            if (error)
                *error = file.errorString();
            return QString();
        }
        return path;
    } catch (const std::exception& e) {
        // The log folder cannot be made.
        if (error)
            *error = QString::fromLocal8Bit(e.what());
        return QString();
    }
}
