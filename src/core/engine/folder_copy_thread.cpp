#include "folder_copy_thread.h"

#include "config.h"
#include "fspath.h"
#include "trace.h"

#include <QPointer>
#include <QStringBuilder>

#include <chrono>
#include <exception>
#include <string>
#include <vector>

#ifdef __linux__
#include "catch_up.h"
#include "done_journal.h"
#include "run_preparation.h"
#include "watch_paths.h"

#include <fcntl.h>
#endif

using namespace copy_engine;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
// The signals of collected and copied files travel in bursts, at most this far apart.
constexpr auto kBurstInterval = std::chrono::milliseconds(5);
constexpr std::size_t kBurstMaxReports = 4096;
constexpr std::uint32_t kNoFolder = 0xFFFFFFFFu;

std::atomic<bool> portableLayerForTests{false};

// The destination folder as shown in the copy labels, ending in a slash.
QString destinationLabel(const QString& destination) {
    return destination.endsWith(QLatin1Char('/')) ? destination : destination + QLatin1Char('/');
}

#ifdef __linux__
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// `base` joined with `relative`, ending in a slash: the prefix of the names below it.
void folderPrefix(std::string& out, const std::string& base, const std::string& relative) {
    out.assign(base);
    if (!relative.empty()) {
        if (!out.empty() && out.back() != '/')
            out += '/';
        out += relative;
    }
    if (!out.empty() && out.back() != '/')
        out += '/';
}
#endif

// The path with trailing separators removed (a root stays as it is).
fs::path withoutTrailingSeparators(fs::path path) {
    while (path.has_relative_path() && path.filename().empty())
        path = path.parent_path();
    return path;
}

// Whether a collected entry is copied in this run's mode. Special files are never opened:
// a FIFO would block the worker, a device could fill the disk.
bool takeForCopy(const std::string& system, EntryKind kind, const std::string& path) {
    if (selectForCopy(config.backup_mode.load(std::memory_order_relaxed), system, path.c_str())
            .selection != Selection::Copy)
        return false;
    if (kind == EntryKind::Special) {
        trace(QStringLiteral("Übersprungen (keine reguläre Datei): ") + displayPath(path));
        return false;
    }
    return true;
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
    emit finished(QStringLiteral("Abgebrochen!"));
    emit label(QStringLiteral("!!Abbruch!!"));
    return true;
}

void FolderCopyThread::copyFolder() {
    const bool portableLayer = usesPortableLayer();
    m_reports.clear();
    m_reports.reserve(kBurstMaxReports);
    m_lastSent = Clock::now();

#ifdef __linux__
    // Change marking: find what changed while no companion watched, and record every
    // "done" marking so that no catch-up takes the marking itself for a change.
    if (m_catchUpFirst && !portableLayer && !catchUpFirst())
        return;
    m_doneJournal = std::make_shared<watch::DoneJournal>(watch::normalizedRoot(m_source));
#endif

    // Collect first: the whole list, so that progress has its total.
    std::vector<fs::path> excluded;
    excluded.reserve(std::size_t(m_excluded.size()));
    for (const QString& folder : m_excluded)
        excluded.push_back(toFsPath(folder));
    FileList files;
    const QString collecting = QStringLiteral("Dateien sammeln... ");
    const auto found = [&](std::size_t count) {
        m_reports.push_back({-1, collecting % QString::number(count)});
        if (reportsDue())
            flushReports();
    };
#ifdef __linux__
    if (!portableLayer)
        walk(toFsPath(m_source), excluded, files, found);
    else
#endif
        portable::walk(toFsPath(m_source), excluded, files, found);
    flushReports();

    std::size_t copied = 0;
#ifdef __linux__
    if (!portableLayer ? !copyFilesLinux(files, copied) : !copyFilesPortable(files, copied))
        return;
#else
    (void)portableLayer;
    if (!copyFilesPortable(files, copied))
        return;
#endif

    // Done: the count goes to the run state before `finished` is sent.
    flushReports();
    config.dateienkopiertgesamt.fetch_add(static_cast<long long>(copied));
    emit finished(QStringLiteral("Ordnerkopie abgeschlossen!"));
    emit label(QString::number(copied) %
               QStringLiteral(" Dateien aus diesem Quellordner kopiert!"));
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

bool FolderCopyThread::copyFilesLinux(const FileList& files, std::size_t& copied) {
    const std::string& system = systemName();
    // Folders are opened once for all their files, which come in a row.
    const std::size_t total = files.size();
    const std::string sourceRoot = withoutTrailingSlashes(toFsPath(m_source).native());
    const std::string destinationRoot = withoutTrailingSlashes(toFsPath(m_destination).native());
    const QString destinationText = destinationLabel(m_destination);
    const QString ofTotal = QStringLiteral(" / ") % QString::number(total) % QStringLiteral(" -- ");

    FileCopier copier;
    UniqueFd sourceDir;
    UniqueFd destinationDir;
    std::uint32_t sourceFolder = kNoFolder;
    std::uint32_t destinationFolder = kNoFolder;
    std::string sourcePrefix;
    std::string sourcePath;
    std::string destinationPrefix;
    QString destinationFolderText;

    for (std::size_t i = 0; i < total; ++i) {
        if (!m_reports.empty() && reportsDue())
            flushReports(); // also while files are skipped, so the display does not lag
        if (stopped())
            return false;
        const std::uint32_t folder = files.folderIndex(i);
        if (folder != sourceFolder) {
            sourceFolder = folder;
            sourceDir.reset();
            folderPrefix(sourcePrefix, sourceRoot, files.folderAt(folder));
        }
        const char* const name = files.name(i);
        sourcePath.assign(sourcePrefix).append(name);

        if (!takeForCopy(system, files.kind(i), sourcePath))
            continue;

        if (!sourceDir) {
            sourceDir.reset(::open(sourcePrefix.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!sourceDir)
                return failNow(failureText(errno, sourcePath));
        }
        if (folder != destinationFolder) {
            destinationFolder = folder;
            destinationDir.reset();
            const std::string& relative = files.folderAt(folder);
            folderPrefix(destinationPrefix, destinationRoot, relative);
            if (const int error = makeFolders(destinationPrefix))
                return failNow(failureText(error, withoutTrailingSlashes(destinationPrefix)));
            destinationDir.reset(
                ::open(destinationPrefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!destinationDir)
                return failNow(failureText(errno, withoutTrailingSlashes(destinationPrefix)));
            if (relative.empty())
                destinationFolderText = destinationText;
            else
                destinationFolderText = destinationText % displayPath(relative) % QLatin1Char('/');
        }

        UniqueFd opened;
        const CopyOutcome outcome =
            copier.copy(sourceDir.get(), name, destinationDir.get(), name, opened);
        if (outcome.status == CopyOutcome::Status::NotRegular) {
            trace(QStringLiteral("Übersprungen (keine reguläre Datei): ") +
                  displayPath(sourcePath));
            continue;
        }
        if (outcome.status == CopyOutcome::Status::Failed) {
            return failNow(outcome.atDestination
                               ? failureText(outcome.error, destinationPrefix + name)
                               : failureText(outcome.error, sourcePath));
        }

        // Mark. A file that changed while it was copied stays due for the next run.
        if (outcome.changed) {
            trace(QStringLiteral("Datei hat sich beim Kopieren geändert, nicht als gesichert "
                                 "markiert: ") +
                  displayPath(sourcePath));
        } else {
            const MarkResult mark = markBackedUp(system, sourcePath, opened.get());
            if (mark.status == MarkResult::Status::ToolMissing)
                return failNow(mark.error);
            if (mark.inode != 0)
                m_doneJournal->add(mark.device, mark.inode,
                                   mark.ctimeSec * 1'000'000'000 + mark.ctimeNsec);
        }
        opened.reset();

        // Count and report.
        ++copied;
        config.copied_files_sum.fetch_add(1);
        m_reports.push_back(
            {int(copied * 100 / total),
             QString::number(copied) % ofTotal % destinationFolderText % displayPath(name)});
        if (reportsDue())
            flushReports();
    }
    return true;
}
#endif // __linux__

// The same steps as the Linux loop, by path: texts, signals, counters and marking alike.
bool FolderCopyThread::copyFilesPortable(const FileList& files, std::size_t& copied) {
    const std::string& system = systemName();
    const std::size_t total = files.size();
    const fs::path sourceRoot = withoutTrailingSeparators(toFsPath(m_source));
    const fs::path destinationRoot = withoutTrailingSeparators(toFsPath(m_destination));
    const QString destinationText = destinationLabel(m_destination);
    const QString ofTotal = QStringLiteral(" / ") % QString::number(total) % QStringLiteral(" -- ");

    std::uint32_t currentFolder = kNoFolder;
    fs::path sourceFolder;
    fs::path destinationFolder;
    bool destinationReady = false;
    QString destinationFolderText;

    for (std::size_t i = 0; i < total; ++i) {
        if (!m_reports.empty() && reportsDue())
            flushReports();
        if (stopped())
            return false;
        const std::uint32_t folder = files.folderIndex(i);
        const std::string& relative = files.folderAt(folder);
        if (folder != currentFolder) {
            currentFolder = folder;
            sourceFolder =
                relative.empty() ? sourceRoot : sourceRoot / portable::fromBytes(relative);
            destinationFolder = relative.empty() ? destinationRoot
                                                 : destinationRoot / portable::fromBytes(relative);
            destinationReady = false;
        }
        const char* const name = files.name(i);
        const fs::path sourcePath = sourceFolder / portable::fromBytes(name);
        const std::string sourceBytes = portable::toBytes(sourcePath);

        if (!takeForCopy(system, files.kind(i), sourceBytes))
            continue;

        if (!destinationReady) {
            if (const std::error_code error = portable::makeFolders(destinationFolder))
                return failNow(portable::failureText(error, destinationFolder));
            destinationReady = true;
            destinationFolderText =
                relative.empty() ? destinationText
                                 : destinationText % displayPath(relative) % QLatin1Char('/');
        }

        const fs::path destinationPath = destinationFolder / portable::fromBytes(name);
        const portable::Outcome outcome = portable::copyFile(sourcePath, destinationPath);
        if (outcome.status == CopyOutcome::Status::NotRegular) {
            trace(QStringLiteral("Übersprungen (keine reguläre Datei): ") +
                  displayPath(sourceBytes));
            continue;
        }
        if (outcome.status == CopyOutcome::Status::Failed) {
            return failNow(portable::failureText(
                outcome.error, outcome.atDestination ? destinationPath : sourcePath));
        }

        if (outcome.changed) {
            trace(QStringLiteral("Datei hat sich beim Kopieren geändert, nicht als gesichert "
                                 "markiert: ") +
                  displayPath(sourceBytes));
        } else {
            const MarkResult mark = markBackedUp(system, sourceBytes);
            if (mark.status == MarkResult::Status::ToolMissing)
                return failNow(mark.error);
        }

        ++copied;
        config.copied_files_sum.fetch_add(1);
        m_reports.push_back(
            {int(copied * 100 / total),
             QString::number(copied) % ofTotal % destinationFolderText % displayPath(name)});
        if (reportsDue())
            flushReports();
    }
    return true;
}
