/*
 * Drives one backup run over the rows of config.quelltabelle, one worker thread at a time. start
 * resets the shared config fields, and fctKopieren picks the row at config.quellzeileaktuell.
 * sicherung_thread then launches a FolderCopyThread, whose finished signal leads through
 * onWorkerFinished to sicherung_fertig. sicherung_fertig advances the row and starts the next
 * folder or calls endRun. State passes through the global config, whose abbruch and
 * kopieraktion_beendet flags end the chain between folders.
 */
#include "backup_run.h"

#include "app_paths.h"
#include "config.h"
#include "dbzugriff.h"
#include "folder_copy_thread.h"
#include "run_preparation.h"
#include "system_name.h"
#include "run_folder.h"
#include "run_report.h"
#include "trace.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <exception>

namespace {

// Zero gives no suffix; 1 gives " – 1 Quellordner mit Fehler", and 3 gives " – 3 Quellordner mit
// Fehlern".
QString errorFolderSuffix(int count) {
    if (count == 0)
        return QString();
    return QStringLiteral(" – %1 Quellordner mit %2")
        .arg(count)
        .arg(count == 1 ? QStringLiteral("Fehler") : QStringLiteral("Fehlern"));
}

QString changedFilesSuffix(long long count) {
    if (count == 0)
        return QString();
    return QStringLiteral(" – %1 %2 beim Kopieren geändert")
        .arg(count)
        .arg(count == 1 ? QStringLiteral("Datei") : QStringLiteral("Dateien"));
}

} // namespace

BackupRun::BackupRun(QObject* parent) : QObject(parent) {}

// Stops and waits for a running worker, so its thread does not outlive the object that owns it.
BackupRun::~BackupRun() {
    if (m_worker && m_worker->isRunning()) {
        m_worker->stop();
        m_worker->wait();
    }
}

// Sets the run folder name from the start time, clears both stop flags and the per-run counters,
// and builds one Folder per table row with only its source filled in.
void BackupRun::start() {
    m_start = localNow();
    const BackupMode mode = config.backup_mode.load();
    config.kopierbem = mode == BackupMode::Zuwachs ? QStringLiteral("Zuwachs-Sich. ")
                                                   : QStringLiteral("Voll-Sich. ");
    config.zielhauptordner = runFolderName(m_start, mode);
    config.kopieraktion_beendet = 0;
    config.abbruch = 0;
    m_active = true;
    m_errorFolders = 0;
    m_changedFiles = 0;
    m_folders.clear();
    for (const QStringList& row : config.quelltabelle)
        m_folders.append(Folder{row.value(0), QString(), false, QString(), {}});

    if (config.quellordnerzahl == 0) {
        // Nothing to copy: the run ends at once and is recorded with 0 files.
        QMetaObject::invokeMethod(this, &BackupRun::sicherung_fertig, Qt::QueuedConnection);
        return;
    }
    // Change marking: an incremental run first has the companion mark what it has pending
    // (without blocking the window); without an answer each worker catches up itself.
    if (watch::askCompanionBeforeRun(copy_engine::systemName(), mode)) {
        askCompanionThenCopy();
        return;
    }
    fctKopieren();
}

void BackupRun::askCompanionThenCopy() {
    // The flush is released with deleteLater because it is still emitting done when the handler
    // runs.
    auto* flush = new watch::CompanionFlush(this);
    connect(flush, &watch::CompanionFlush::done, this, [this, flush](bool answered) {
        flush->deleteLater();
        // The flag holds for every folder of this run and is passed to each worker in
        // sicherung_thread.
        m_catchUpInWorker = !answered;
        if (config.abbruch == 1) // stopped while waiting: the run ends as stopped
            sicherung_fertig();
        else
            fctKopieren();
    });
    emit status(watch::askingCompanionStatus());
    flush->start();
}

// An index past the rows gives an empty source, which sicherung_thread skips like an empty entry.
void BackupRun::fctKopieren() {
    const int index = config.quellzeileaktuell;
    config.quellpfad = index < m_folders.size() ? m_folders.at(index).source : QString();
    emit folderStarting(index, config.quellpfad);
    sicherung_thread(config.quellpfad, config.zielpfad);
}

void BackupRun::sicherung_thread(const QString& quelle, const QString& ziel) {
    const QString dest = runDestination(ziel, config.zielhauptordner, quelle);
    trace(QStringLiteral("Zielordner:  ") + dest);
    const int index = config.quellzeileaktuell;
    if (index < m_folders.size())
        m_folders[index].destination = dest;
    // The worker makes the destination once it has found the source, so that a missing
    // source (an unplugged stick) leaves nothing behind in the target.
    if (quelle.isEmpty()) {
        // An empty entry has nothing to copy; go on with the next folder.
        QMetaObject::invokeMethod(this, &BackupRun::sicherung_fertig, Qt::QueuedConnection);
        return;
    }

    releaseWorker();
    m_worker = std::make_unique<FolderCopyThread>(quelle, dest);
    // A target inside a source (or the source itself) must not be copied into itself run
    // after run.
    QStringList excluded{QFileInfo(ziel).absoluteFilePath()};
    // The canonical path resolves links, so a target reached through a link is excluded too. It is
    // empty for a target that does not exist, and it is added only when it differs from the
    // absolute path.
    const QString canonical = QFileInfo(ziel).canonicalFilePath();
    if (!canonical.isEmpty() && !excluded.contains(canonical))
        excluded << canonical;
    m_worker->setExcludedFolders(excluded);
    m_worker->setCatchUpFirst(m_catchUpInWorker);
    if (index < m_folders.size())
        m_folders[index].started = true;

    FolderCopyThread* worker = m_worker.get();
    connect(worker, &FolderCopyThread::finished, this, &BackupRun::onWorkerFinished);
    emit workerStarted(worker);
    worker->start();
}

void BackupRun::onWorkerFinished(const QString& outcome) {
    if (outcome.startsWith(QLatin1String("Fehler: ")))
        ++m_errorFolders;
    // The worker sends nothing after its outcome but its closing label; its result is
    // complete once its thread has ended.
    const int index = config.quellzeileaktuell;
    if (m_worker) {
        m_worker->wait();
        // Changed files are summed over all folders for the suffix. Each Folder keeps its full
        // result for the report and problemCount.
        m_changedFiles += m_worker->result().changed;
        if (index < m_folders.size()) {
            m_folders[index].outcome = outcome;
            m_folders[index].result = m_worker->result();
        }
    }
    sicherung_fertig();
}

void BackupRun::releaseWorker() {
    if (m_worker) {
        m_worker->wait();
        m_worker.reset();
    }
}

void BackupRun::sicherung_fertig() {
    // The row advances before the check, so a run of 3 rows ends after row 2: the index becomes 3,
    // and 3 > 3 fails. A stop, which sets kopieraktion_beendet, also prevents the next folder.
    const int finishedIndex = config.quellzeileaktuell;
    config.quellzeileaktuell += 1;
    emit folderFinished(finishedIndex);
    if (config.quellordnerzahl > config.quellzeileaktuell && config.kopieraktion_beendet == 0) {
        fctKopieren();
        return;
    }
    endRun();
}

void BackupRun::endRun() {
    config.kopieraktion_beendet = 1;

    const QString suffix = errorFolderSuffix(m_errorFolders) + changedFilesSuffix(m_changedFiles);
    // A stopped run reports config.copied_files_sum and a completed one
    // config.dateienkopiertgesamt. The same suffix goes into the shown outcome and into the
    // protocol remark kopierbem.
    if (config.abbruch == 1) {
        const long long n = config.copied_files_sum;
        m_outcome =
            QStringLiteral("Datensicherung abgebrochen! Es konnten nur %1 Dateien kopiert werden.")
                .arg(n) +
            suffix;
        m_tone = Tone::Stopped;
        config.kopierbem += QStringLiteral("Abbruch-%1 Dateien kopiert").arg(n) + suffix;
    } else {
        const long long n = config.dateienkopiertgesamt;
        m_outcome =
            QStringLiteral("Datensicherung abgeschlossen! %1 Dateien wurden insgesamt kopiert")
                .arg(n) +
            suffix;
        // Any failed folder or changed file gives Warning; for example, 0 failed folders and 2
        // changed files still give Warning.
        m_tone = m_errorFolders || m_changedFiles ? Tone::Warning : Tone::Ok;
        config.kopierbem +=
            QStringLiteral("ok-%1 Dateien wurden insgesamt kopiert").arg(n) + suffix;
    }
    m_stop = localNow();

    // Every entry not backed up, changed while copied or left unmarked, where anybody can
    // read it after the dialog is gone.
    std::vector<copy_engine::EntryProblem> problems;
    // Problems are gathered in row order. A report is written only when there is at least one, and
    // an empty path from writeRunReport means it failed, with the reason in m_reportError.
    for (const Folder& folder : m_folders)
        problems.insert(problems.end(), folder.result.problems.begin(),
                        folder.result.problems.end());
    m_reportPath.clear();
    m_reportError.clear();
    if (!problems.empty()) {
        m_reportPath = writeRunReport(config.zielhauptordner, problems, &m_reportError);
        if (m_reportPath.isEmpty())
            trace(QStringLiteral("Liste der nicht gesicherten Einträge nicht geschrieben: ") +
                  m_reportError);
    }

    // m_active is cleared before finished is emitted, and finishNow's loop waits on that flag.
    emit ended();
    fctProtokoll_speichern();
    m_active = false;
    emit finished();
}

QString BackupRun::durationText() const {
    return formatDauer(microsecondsBetween(m_start, m_stop));
}

int BackupRun::problemCount() const {
    int count = 0;
    for (const Folder& folder : m_folders)
        count += int(folder.result.problems.size());
    return count;
}

// Writes one row inside a transaction; p_datum is the date at writing time, not the start date.
// Any failure is traced and signalled through protocolFailed instead of thrown.
void BackupRun::fctProtokoll_speichern() {
    QString error;
    try {
        DbConnection conn(app_paths::get_db_path());
        conn.begin();
        conn.exec(QStringLiteral("INSERT INTO tblProtokoll (p_zielordner, p_anzahldateien, "
                                 "p_zeitstart, p_zeitstop, p_datum, p_bem, p_b_id) VALUES (?, ?, "
                                 "?, ?, ?, ?, ?);"),
                  {config.ziellaufwerk + QLatin1Char('/') + config.zielhauptordner,
                   qint64(config.dateienkopiertgesamt.load()), formatStamp(m_start),
                   formatStamp(m_stop), formatLocal(localNow(), "%Y-%m-%d"), config.kopierbem,
                   config.backupid});
        conn.commit();
        return;
    } catch (const DbError& e) {
        error = e.message();
    } catch (const std::exception& e) {
        error = QString::fromLocal8Bit(e.what());
    }
    trace(QStringLiteral("Fehler beim Speichern: ") + error);
    emit protocolFailed(error);
}

// Setting both flags keeps sicherung_fertig from starting another folder and makes endRun report
// the run as stopped.
void BackupRun::stop() {
    if (m_worker)
        m_worker->stop();
    config.abbruch = 1;
    config.kopieraktion_beendet = 1;
    trace(QStringLiteral("abbruch über Button btnStop"));
}

// Blocks until endRun clears m_active. It stops a still-running run, then waits for the worker and
// handles queued events other than user input.
void BackupRun::finishNow() {
    if (!m_active)
        return;
    if (config.kopieraktion_beendet == 0)
        stop();
    while (m_active) {
        if (m_worker)
            m_worker->wait();
        // Deliver what the worker sent, in order; its completion ends the run and writes
        // the entry.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents |
                                        QEventLoop::WaitForMoreEvents);
    }
}
