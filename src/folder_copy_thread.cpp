#include "folder_copy_thread.h"

#include "config.h"
#include "fspath.h"
#include "trace.h"

#include <QStringBuilder>

#include <exception>
#include <string>
#include <vector>

#include <fcntl.h>

using namespace copy_engine;

namespace {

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

void FolderCopyThread::stop() { stop_copy = true; }

MarkResult FolderCopyThread::reset_archive_flag(const std::filesystem::path& file) {
    return markBackedUp(systemName(), file.string());
}

void FolderCopyThread::setExcludedFolders(const QStringList& folders) { m_excluded = folders; }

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

void FolderCopyThread::copyFolder() {
    const std::string& system = systemName();

    // 1. Collect.
    std::vector<std::filesystem::path> excluded;
    excluded.reserve(std::size_t(m_excluded.size()));
    for (const QString& folder : m_excluded)
        excluded.push_back(toFsPath(folder));
    FileList files;
    const QString collecting = QStringLiteral("Dateien sammeln... ");
    walk(toFsPath(m_source), excluded, files,
         [&](std::size_t count) { emit label(collecting % QString::number(count)); });

    // 2./3. Copy. Folders are opened once for all their files, which come in a row.
    const std::size_t total = files.size();
    std::size_t copied = 0;
    const std::string sourceRoot = withoutTrailingSlashes(toFsPath(m_source).native());
    const std::string destinationRoot =
        withoutTrailingSlashes(toFsPath(m_destination).native());
    const QString destinationText =
        m_destination.endsWith(QLatin1Char('/')) ? m_destination : m_destination + QLatin1Char('/');
    const QString ofTotal = QStringLiteral(" / ") % QString::number(total) % QStringLiteral(" -- ");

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
        if (stop_copy.load(std::memory_order_relaxed)) {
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
                return fail(failureText(errno, sourcePath));
        }
        if (folder != destinationFolder) {
            destinationFolder = folder;
            destinationDir.reset();
            const std::string& relative = files.folderAt(folder);
            folderPrefix(destinationPrefix, destinationRoot, relative);
            if (const int error = makeFolders(destinationPrefix))
                return fail(failureText(error, destinationPrefix));
            destinationDir.reset(
                ::open(destinationPrefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!destinationDir)
                return fail(failureText(errno, destinationPrefix));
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
            return fail(outcome.atDestination
                            ? failureText(outcome.error, destinationPrefix + name)
                            : failureText(outcome.error, sourcePath));
        }

        // 4. Mark. A file that changed while it was copied stays due for the next run.
        if (outcome.changed) {
            trace(QStringLiteral("Datei hat sich beim Kopieren geändert, nicht als gesichert "
                                 "markiert: ") +
                  displayPath(sourcePath));
        } else {
            const MarkResult mark = markBackedUp(system, sourcePath, opened.get());
            if (mark.status == MarkResult::Status::ToolMissing)
                return fail(mark.error);
        }
        opened.reset();

        // 5.-7. Count and report.
        ++copied;
        config.copied_files_sum.fetch_add(1);
        emit progress(int(copied * 100 / total));
        emit label(QString::number(copied) % ofTotal % destinationFolderText %
                   displayPath(name));
        emit label0(m_destination);
    }

    // 4. Done.
    config.dateienkopiertgesamt.fetch_add(static_cast<long long>(copied));
    emit finished(QStringLiteral("Ordnerkopie abgeschlossen!"));
    emit label(QString::number(copied) % QStringLiteral(" Dateien aus diesem Quellordner kopiert!"));
}
