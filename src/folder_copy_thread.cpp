#include "folder_copy_thread.h"

FolderCopyThread::FolderCopyThread(const QString& source, const QString& destination,
                                   QObject* parent)
    : QThread(parent), m_source(source), m_destination(destination) {}

void FolderCopyThread::stop() { stop_copy = true; }

void FolderCopyThread::reset_archive_flag(const std::filesystem::path&) {}

void FolderCopyThread::setExcludedFolders(const QStringList& folders) { m_excluded = folders; }

void FolderCopyThread::run() { emit finished(QStringLiteral("Ordnerkopie abgeschlossen!")); }
