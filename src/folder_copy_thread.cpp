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

#include <fcntl.h>

using namespace copy_engine;

#ifndef O_PATH
#define O_PATH 0 // a plain open serves where folders cannot be opened for lookup only
#endif

namespace {

using Clock = std::chrono::steady_clock;
// The signals of collected and copied files travel in bursts, at most this far apart.
constexpr auto kBurstInterval = std::chrono::milliseconds(5);
constexpr std::size_t kBurstMaxReports = 4096;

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

void FolderCopyThread::run() {
    try {
        copyFolder();
    } catch (const std::exception& e) {
        // Out of memory while collecting a huge tree, say: the folder ends like any error.
        fail(QString::fromLocal8Bit(e.what()));
    }
}

void FolderCopyThread::fail(const QString& error) {
    const QString text = QStringLiteral("Fehler: ") + error;
    trace(text);
    emit finished(text);
    emit label(text);
}

void FolderCopyThread::sendReports(std::vector<Report>& reports) {
    if (reports.empty())
        return;
    // Each queued signal wakes the receiving thread on its own; on many small files that
    // costs about as much as the copying itself. So the reports of a burst cross over in
    // one call and are sent from this object's own thread (the window thread, where the
    // receivers live): every signal, in the order of the files. The closing signals
    // (finished and the last label) are sent from the worker as usual, after the burst.
    QMetaObject::invokeMethod(
        this,
        [this, burst = std::move(reports)] {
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
    reports = std::vector<Report>();
    reports.reserve(kBurstMaxReports);
}

void FolderCopyThread::copyFolder() {
    const std::string& system = systemName();
    std::vector<Report> reports;
    reports.reserve(kBurstMaxReports);
    Clock::time_point lastSent = Clock::now();
    const auto flush = [&] {
        sendReports(reports);
        lastSent = Clock::now();
    };
    const auto due = [&] {
        return reports.size() >= kBurstMaxReports || Clock::now() - lastSent >= kBurstInterval;
    };

    // Collect first: the whole list, so that progress has its total.
    std::vector<std::filesystem::path> excluded;
    excluded.reserve(std::size_t(m_excluded.size()));
    for (const QString& folder : m_excluded)
        excluded.push_back(toFsPath(folder));
    FileList files;
    const QString collecting = QStringLiteral("Dateien sammeln... ");
    walk(toFsPath(m_source), excluded, files, [&](std::size_t count) {
        reports.push_back({-1, collecting % QString::number(count)});
        if (due())
            flush();
    });
    flush();

    // Copy. Folders are opened once for all their files, which come in a row.
    const std::size_t total = files.size();
    std::size_t copied = 0;
    const std::string sourceRoot = withoutTrailingSlashes(toFsPath(m_source).native());
    const std::string destinationRoot = withoutTrailingSlashes(toFsPath(m_destination).native());
    const QString destinationText =
        m_destination.endsWith(QLatin1Char('/')) ? m_destination : m_destination + QLatin1Char('/');
    const QString ofTotal = QStringLiteral(" / ") % QString::number(total) % QStringLiteral(" -- ");
    const auto failNow = [&](const QString& error) {
        flush();
        fail(error);
    };

    FileCopier copier;
    UniqueFd sourceDir;
    UniqueFd destinationDir;
    std::uint32_t sourceFolder = 0xFFFFFFFFu;
    std::uint32_t destinationFolder = 0xFFFFFFFFu;
    std::string sourcePrefix;
    std::string sourcePath;
    std::string destinationPrefix;
    QString destinationFolderText;

    for (std::size_t i = 0; i < total; ++i) {
        if (!reports.empty() && due())
            flush(); // also while files are skipped, so the display does not lag
        if (stop_copy.load(std::memory_order_relaxed)) {
            flush();
            emit finished(QStringLiteral("Abgebrochen!"));
            emit label(QStringLiteral("!!Abbruch!!"));
            return;
        }
        const std::uint32_t folder = files.folderIndex(i);
        if (folder != sourceFolder) {
            sourceFolder = folder;
            sourceDir.reset();
            folderPrefix(sourcePrefix, sourceRoot, files.folderAt(folder));
        }
        const char* const name = files.name(i);
        sourcePath.assign(sourcePrefix).append(name);

        if (!selectForCopy(config.backup_mode.load(std::memory_order_relaxed), system,
                           sourcePath.c_str()))
            continue;
        if (files.kind(i) == EntryKind::Special) {
            // A FIFO would block the worker, a device could fill the disk.
            trace(QStringLiteral("Übersprungen (keine reguläre Datei): ") +
                  displayPath(sourcePath));
            continue;
        }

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
        }
        opened.reset();

        // Count and report.
        ++copied;
        config.copied_files_sum.fetch_add(1);
        reports.push_back(
            {int(copied * 100 / total),
             QString::number(copied) % ofTotal % destinationFolderText % displayPath(name)});
        if (due())
            flush();
    }

    // Done: the count goes to the run state before `finished` is sent.
    flush();
    config.dateienkopiertgesamt.fetch_add(static_cast<long long>(copied));
    emit finished(QStringLiteral("Ordnerkopie abgeschlossen!"));
    emit label(QString::number(copied) %
               QStringLiteral(" Dateien aus diesem Quellordner kopiert!"));
}
