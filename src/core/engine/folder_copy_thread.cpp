#include "folder_copy_thread.h"

#include "config.h"
#include "error_text.h"
#include "fspath.h"
#include "linux_layer.h"
#include "portable_layer.h"
#include "system_name.h"
#include "trace.h"

#include <QPointer>
#include <QStringBuilder>

#ifdef __linux__
#include "catch_up.h"
#include "done_journal.h"
#include "run_preparation.h"
#include "watch_paths.h"
#endif

#include <chrono>
#include <exception>
#include <string>
#include <vector>

using namespace copy_engine;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
// The signals of collected and copied files travel in bursts, at most this far apart.
constexpr auto kBurstInterval = std::chrono::milliseconds(5);
constexpr std::size_t kBurstMaxReports = 4096;
// While collecting, the clock is read only every this many files found: a text and a
// clock read per file cost an incremental walk almost a fifth of its time.
constexpr std::size_t kFoundCheckEvery = 16;
constexpr std::uint32_t kNoFolder = 0xFFFFFFFFu;
// A file that keeps changing is copied this often in all before its last copy is kept.
constexpr int kCopyAttempts = 3;

std::atomic<bool> portableLayerForTests{false};

// The destination folder as shown in the copy labels, ending in a slash.
QString destinationLabel(const QString& destination) {
    return destination.endsWith(QLatin1Char('/')) ? destination : destination + QLatin1Char('/');
}

// A path as the bytes the layers keep: the system's own, on Windows UTF-8.
std::string pathBytes(const QString& path) {
    std::string bytes = portable::toBytes(toFsPath(path));
    while (bytes.size() > 1 && (bytes.back() == '/' || bytes.back() == '\\'))
        bytes.pop_back();
    return bytes;
}

// `base` joined with `relative` and a final separator: the prefix of the names below it.
std::string prefixOf(const std::string& base, const std::string& relative) {
    std::string out = base;
    if (!relative.empty()) {
        if (!out.empty() && out.back() != '/')
            out += '/';
        out += relative;
    }
    if (!out.empty() && out.back() != '/')
        out += '/';
    return out;
}

std::string withoutTrailingSlash(std::string path) {
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The source folder is not there: unplugged, renamed, or replaced by a file.
bool meansMissing(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

// A folder of the walk that is no longer there, or no longer a folder.
bool meansGone(const std::error_code& error) {
    return meansMissing(error) || error == std::errc::too_many_symbolic_link_levels;
}

} // namespace

FolderCopyThread::FolderCopyThread(const QString& source, const QString& destination,
                                   QObject* parent)
    : QThread(parent), m_source(source), m_destination(destination) {}

FolderCopyThread::~FolderCopyThread() {
    stop();
    wait();
}

void FolderCopyThread::stop() {
    stop_copy = true;
}

MarkResult FolderCopyThread::reset_archive_flag(const std::filesystem::path& file) {
    return markBackedUp(systemName(), file.string());
}

void FolderCopyThread::setExcludedFolders(const QStringList& folders) {
    m_excluded = folders;
}

void FolderCopyThread::setPortableLayerForTests(bool enabled) {
    portableLayerForTests = enabled;
}

bool FolderCopyThread::usesPortableLayer() {
#ifdef __linux__
    return portableLayerForTests.load();
#else
    return true;
#endif
}

std::unique_ptr<FileLayer> FolderCopyThread::makeLayer() const {
#ifdef __linux__
    if (!usesPortableLayer())
        return std::make_unique<LinuxLayer>(pathBytes(m_source), pathBytes(m_destination));
#endif
    return std::make_unique<portable::PortableLayer>(toFsPath(m_source), toFsPath(m_destination));
}

void FolderCopyThread::run() {
    try {
        copyFolder();
    } catch (const std::exception& e) {
        // Out of memory while collecting a huge tree, say: the folder ends like any error.
        fail(QString::fromLocal8Bit(e.what()));
    }
    m_doneJournal.reset(); // the records are written before the thread ends
}

void FolderCopyThread::fail(const QString& error) {
    m_result.outcome = FolderResult::Outcome::Failed;
    m_result.error = error;
    const QString text = QStringLiteral("Fehler: ") + error;
    trace(text);
    emit finished(text);
    emit label(text);
}

bool FolderCopyThread::failNow(const QString& error) {
    flushReports();
    fail(error);
    return false;
}

void FolderCopyThread::addProblem(EntryProblem::Kind kind, const QString& path,
                                  const QString& reason, const QString& text) {
    switch (kind) {
    case EntryProblem::Kind::NotBackedUp:
        ++m_result.notBackedUp;
        trace(QStringLiteral("Nicht gesichert: ") + text);
        break;
    case EntryProblem::Kind::ChangedDuringCopy:
        ++m_result.changed;
        break;
    case EntryProblem::Kind::NotMarked:
        ++m_result.notMarked;
        break;
    }
    m_result.problems.push_back({kind, path, reason, text});
}

bool FolderCopyThread::reportsDue() const {
    return m_reports.size() >= kBurstMaxReports || Clock::now() - m_lastSent >= kBurstInterval;
}

void FolderCopyThread::flushReports() {
    m_lastSent = Clock::now();
    if (m_reports.empty())
        return;
    // Each queued signal wakes the receiving thread on its own; on many small files that
    // costs about as much as the copying itself. So the reports of a burst cross over in
    // one call and are sent from this object's own thread (the window thread, where the
    // receivers live): every signal, in the order of the files. The closing signals
    // (finished and the last label) are sent from the worker as usual, after the burst.
    QMetaObject::invokeMethod(
        this,
        [this, burst = std::move(m_reports)] {
            const QPointer<FolderCopyThread> alive(this);
            for (const Report& report : burst) {
                if (!alive)
                    return; // a receiver released the worker
                if (report.percent >= 0)
                    emit progress(report.percent);
                emit label(report.text);
                if (report.percent >= 0)
                    emit label0(m_destination);
            }
        },
        Qt::QueuedConnection);
    m_reports = std::vector<Report>();
    m_reports.reserve(kBurstMaxReports);
}

bool FolderCopyThread::stopped() {
    if (!stop_copy.load(std::memory_order_relaxed))
        return false;
    flushReports();
    m_result.outcome = FolderResult::Outcome::Stopped;
    emit finished(QStringLiteral("Abgebrochen!"));
    emit label(QStringLiteral("!!Abbruch!!"));
    return true;
}

#ifdef __linux__
bool FolderCopyThread::catchUpFirst() {
    watch::CatchUpOptions options;
    for (const QString& folder : m_excluded)
        options.excluded.push_back(watch::normalizedRoot(folder));
    options.cancel = &stop_copy;
    options.progress = [this](std::uint64_t files) {
        m_reports.push_back({-1, watch::catchUpStatus(files)});
        if (reportsDue())
            flushReports();
    };
    options.progress(0);
    watch::catchUp(watch::normalizedRoot(m_source), options);
    flushReports();
    return !stopped();
}
#endif

void FolderCopyThread::copyFolder() {
    m_result = FolderResult();
    m_reports.clear();
    m_reports.reserve(kBurstMaxReports);
    m_lastSent = Clock::now();

    const BackupMode mode = config.backup_mode.load(std::memory_order_relaxed);
    const std::string& system = systemName();
    if (mode == BackupMode::Zuwachs) {
        // Without a marker every file would look unchanged: never a quiet empty backup.
        const QString refusal = incrementalRefusal(system);
        if (!refusal.isEmpty()) {
            fail(refusal);
            return;
        }
    }

    // The source first: a missing one (an unplugged stick) makes nothing in the target.
    const std::unique_ptr<FileLayer> layer = makeLayer();
    if (const std::error_code error = layer->openSource()) {
        fail(meansMissing(error) ? QStringLiteral("Quellordner nicht gefunden: ") + m_source
                                 : failureText(error, pathBytes(m_source)));
        return;
    }
    if (const std::error_code error = layer->openDestination()) {
        fail(failureText(error, pathBytes(m_destination)));
        return;
    }

#ifdef __linux__
    // Change marking: find what changed while no companion watched, and record every
    // "done" marking so that no catch-up takes the marking itself for a change.
    if (m_catchUpFirst && !usesPortableLayer() && !catchUpFirst())
        return;
    m_doneJournal = std::make_shared<watch::DoneJournal>(watch::normalizedRoot(m_source));
#endif

    // Collect first: the whole list, so that progress has its total.
    WalkRules rules;
    for (const QString& folder : m_excluded)
        rules.excluded.push_back(pathBytes(folder));
    rules.pendingOnly = mode == BackupMode::Zuwachs;
    rules.system = system;
    const std::string sourceRoot = pathBytes(m_source);
    const QString collecting = QStringLiteral("Dateien sammeln... ");
    // One count per burst: each text would replace the one before it at once (the window
    // shows the latest every 50 ms), so only the first count, the latest one when a burst
    // is due, and the total are sent.
    std::size_t shown = 0;
    const auto showCount = [&](std::size_t count) {
        m_reports.push_back({-1, collecting % QString::number(count)});
        shown = count;
        flushReports();
    };
    WalkCallbacks callbacks;
    callbacks.found = [&](std::size_t count) {
        if (count == 1 || (count % kFoundCheckEvery == 0 && reportsDue()))
            showCount(count);
    };
    callbacks.problem = [&](const std::string& relative, const std::error_code& error) {
        const std::string path = withoutTrailingSlash(prefixOf(sourceRoot, relative));
        addProblem(EntryProblem::Kind::NotBackedUp, displayPath(path), errorDescription(error),
                   failureText(error, path));
    };
    FileList files;
    const std::size_t total = layer->walk(rules, files, callbacks);
    if (total != shown)
        showCount(total);

    if (!copyEntries(*layer, files, total))
        return;

    // Done: the count goes to the run state before `finished` is sent, also when entries
    // could not be backed up, so that no outcome says fewer files were copied than were.
    flushReports();
    config.dateienkopiertgesamt.fetch_add(static_cast<long long>(m_result.copied));
    if (m_result.notBackedUp > 0) {
        const auto first = std::find_if(
            m_result.problems.begin(), m_result.problems.end(),
            [](const EntryProblem& p) { return p.kind == EntryProblem::Kind::NotBackedUp; });
        m_result.outcome = FolderResult::Outcome::WithProblems;
        const QString text = QStringLiteral("Fehler: %1 Einträge nicht gesichert, zuerst: %2")
                                 .arg(m_result.notBackedUp)
                                 .arg(first->text);
        trace(text);
        emit finished(text);
        emit label(text);
        return;
    }
    m_result.outcome = FolderResult::Outcome::Completed;
    QString closing = QString::number(m_result.copied) %
                      QStringLiteral(" Dateien aus diesem Quellordner kopiert!");
    if (m_result.changed > 0)
        closing += QStringLiteral(" %1 davon haben sich beim Kopieren geändert und sind nicht als "
                                  "gesichert markiert.")
                       .arg(m_result.changed);
    emit finished(QStringLiteral("Ordnerkopie abgeschlossen!"));
    emit label(closing);
}

EntryOutcome FolderCopyThread::copySettled(FileLayer& layer, const char* name) {
    EntryOutcome outcome;
    for (int attempt = 1; attempt <= kCopyAttempts; ++attempt) {
        outcome = layer.copy(name);
        if (outcome.status != EntryOutcome::Status::Copied || !outcome.changed)
            break;
    }
    return outcome;
}

bool FolderCopyThread::copyEntries(FileLayer& layer, const FileList& files, std::size_t total) {
    const std::string& system = systemName();
    const FolderTree& tree = files.folders();
    const std::string sourceRoot = pathBytes(m_source);
    const std::string destinationRoot = pathBytes(m_destination);
    const QString destinationText = destinationLabel(m_destination);
    const QString ofTotal = QStringLiteral(" / ") % QString::number(total) % QStringLiteral(" -- ");

    std::uint32_t folder = kNoFolder;
    std::error_code sourceError;      // the current folder cannot be opened
    bool destinationReady = false;    // made and opened at the folder's first file
    std::error_code destinationError; // the current destination folder cannot be made
    QString destinationFailure;
    std::string sourcePrefix;
    std::string destinationPrefix;
    QString destinationFolderText;
    std::string path;

    FileList::Reader reader = files.reader();
    FileList::Entry entry;
    while (reader.next(entry)) {
        if (!m_reports.empty() && reportsDue())
            flushReports(); // also while files are skipped, so the display does not lag
        if (stopped())
            return false;

        if (entry.folder != folder) {
            folder = entry.folder;
            const std::string relative = tree.path(folder);
            sourcePrefix = prefixOf(sourceRoot, relative);
            destinationPrefix = prefixOf(destinationRoot, relative);
            destinationFolderText =
                relative.empty() ? destinationText
                                 : destinationText % displayPath(relative) % QLatin1Char('/');
            destinationReady = false;
            destinationError.clear();
            std::uint32_t failedAt = folder;
            sourceError = layer.enterSource(folder, failedAt);
            if (sourceError) {
                const std::string failed =
                    withoutTrailingSlash(prefixOf(sourceRoot, tree.path(failedAt)));
                if (meansGone(sourceError))
                    trace(QStringLiteral("Übersprungen (nicht mehr vorhanden): ") +
                          displayPath(failed));
                else
                    addProblem(EntryProblem::Kind::NotBackedUp, displayPath(failed),
                               errorDescription(sourceError), failureText(sourceError, failed));
            }
        }
        if (sourceError)
            continue; // traced or listed once for the folder
        path.assign(sourcePrefix).append(entry.name);
        if (entry.kind == EntryKind::Special) {
            // Never opened: a FIFO would block the worker, a device could fill the disk.
            trace(QStringLiteral("Übersprungen (keine reguläre Datei): ") + displayPath(path));
            continue;
        }

        if (!destinationReady && !destinationError) {
            std::uint32_t failedAt = folder;
            destinationError = layer.enterDestination(folder, failedAt);
            if (destinationError) {
                const std::string failed =
                    withoutTrailingSlash(prefixOf(destinationRoot, tree.path(failedAt)));
                if (targetExhausted(destinationError))
                    return failNow(failureText(destinationError, failed));
                destinationFailure = failureText(destinationError, failed);
            } else {
                destinationReady = true;
            }
        }
        if (destinationError) {
            addProblem(EntryProblem::Kind::NotBackedUp, displayPath(path), destinationFailure,
                       destinationFailure);
            continue;
        }

        const EntryOutcome outcome = copySettled(layer, entry.name);
        switch (outcome.status) {
        case EntryOutcome::Status::NotRegular:
            trace(QStringLiteral("Übersprungen (keine reguläre Datei): ") + displayPath(path));
            continue;
        case EntryOutcome::Status::Gone:
            // A temporary file removed since the walk: nothing is missing from the backup.
            trace(QStringLiteral("Übersprungen (nicht mehr vorhanden): ") + displayPath(path));
            continue;
        case EntryOutcome::Status::Failed: {
            const std::string failed =
                outcome.atDestination ? destinationPrefix + entry.name : path;
            const QString text = failureText(outcome.error, failed);
            if (outcome.atDestination && targetExhausted(outcome.error))
                return failNow(text);
            addProblem(EntryProblem::Kind::NotBackedUp, displayPath(path),
                       outcome.atDestination ? text : errorDescription(outcome.error), text);
            continue;
        }
        case EntryOutcome::Status::LinkCopied:
            trace(QStringLiteral("Verknüpfung ohne Ziel als Verknüpfung gesichert: ") +
                  displayPath(path));
            break;
        case EntryOutcome::Status::Copied: {
            bool changed = outcome.changed;
            if (!changed) {
                const MarkResult mark = layer.mark(system, path);
                if (mark.status == MarkResult::Status::ToolMissing)
                    return failNow(mark.error);
                if (mark.inode != 0 && m_doneJournal)
                    m_doneJournal->add(mark.device, mark.inode,
                                       mark.ctimeSec * 1'000'000'000 + mark.ctimeNsec);
                if (mark.status == MarkResult::Status::Failed)
                    addProblem(EntryProblem::Kind::NotMarked, displayPath(path), mark.error,
                               mark.error + QStringLiteral(": ") + displayPath(path));
                changed = mark.changedAfterCopy;
            }
            if (changed) {
                // Kept as the best copy there is, but it stays due for the next run.
                const QString text = QStringLiteral("Datei hat sich beim Kopieren geändert, nicht "
                                                    "als gesichert markiert: ") +
                                     displayPath(path);
                trace(text);
                addProblem(EntryProblem::Kind::ChangedDuringCopy, displayPath(path),
                           QStringLiteral("Datei hat sich beim Kopieren geändert"), text);
            }
            break;
        }
        }

        // Count and report.
        ++m_result.copied;
        config.copied_files_sum.fetch_add(1);
        m_reports.push_back({int(std::size_t(m_result.copied) * 100 / total),
                             QString::number(m_result.copied) % ofTotal % destinationFolderText %
                                 displayPath(entry.name)});
        if (reportsDue())
            flushReports();
    }
    return true;
}
