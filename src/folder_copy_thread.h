#pragma once

#include "copy_engine.h"

#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <filesystem>
#include <vector>

// Copies one source folder into one destination folder on a thread of its own.
class FolderCopyThread : public QThread {
    Q_OBJECT

public:
    FolderCopyThread(const QString& source, const QString& destination, QObject* parent = nullptr);
    // Released while still running, it stops after its current file and waits for it,
    // rather than taking the program down with a running thread.
    ~FolderCopyThread() override;

    void stop();
    // Marks one source file as backed up. A result of ToolMissing means the marking tool
    // could not be started at all.
    copy_engine::MarkResult reset_archive_flag(const std::filesystem::path& file);
    // Folders below the source that the walk leaves out (the run's own target folder).
    void setExcludedFolders(const QStringList& folders);

signals:
    void progress(int percent);
    void label(const QString& text);
    void label0(const QString& text);
    // Hides QThread::finished(): sent by run() itself with the folder's outcome.
    void finished(const QString& outcome);

protected:
    void run() override;

private:
    // Signals of one collected (percent < 0: `label` only) or copied file.
    struct Report {
        int percent;
        QString text;
    };
    void copyFolder();
    void sendReports(std::vector<Report>& reports);
    void fail(const QString& error);

    QString m_source;
    QString m_destination;
    QStringList m_excluded;
    std::atomic<bool> stop_copy{false};
};
