#pragma once

#include "file_layer.h"
#include "folder_result.h"
#include "marker.h"

#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

namespace watch {
class DoneJournal;
}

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
    // Folders the walk leaves out with everything below them (the run's target when it
    // lies inside the source); the run folders directly inside them are left out too,
    // which matters when the target is the source itself.
    void setExcludedFolders(const QStringList& folders);
    // Change marking: catch up on the source folder's changes before collecting (an
    // incremental run whose companion did not answer). Linux only.
    void setCatchUpFirst(bool enabled) { m_catchUpFirst = enabled; }
    // For tests: copy through the portable file layer also where the Linux one exists.
    // Set it while no worker runs. On other systems the portable layer is the only one.
    static void setPortableLayerForTests(bool enabled);

    // The folder's counts and every entry it could not back up. Read it once the thread
    // has ended (after wait()).
    const copy_engine::FolderResult& result() const { return m_result; }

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
    // Whether this worker walks and copies through the portable file layer.
    static bool usesPortableLayer();
    std::unique_ptr<copy_engine::FileLayer> makeLayer() const;
    void copyFolder();
    // The copy phase; false when the folder ended early (stopped or failed, its closing
    // signals sent).
    bool copyEntries(copy_engine::FileLayer& layer, const copy_engine::FileList& files,
                     std::size_t total);
    // Copies again, up to twice more, a file that changed while it was copied.
    copy_engine::EntryOutcome copySettled(copy_engine::FileLayer& layer, const char* name);
    void addProblem(copy_engine::EntryProblem::Kind kind, const QString& path,
                    const QString& reason, const QString& text);
#ifdef __linux__
    bool catchUpFirst(); // false when stopped meanwhile (its closing signals sent)
#endif
    bool reportsDue() const;
    void flushReports();
    // With stop pressed: sends the closing signals and returns true.
    bool stopped();
    void fail(const QString& error);
    bool failNow(const QString& error); // after the reports still held; returns false

    std::vector<Report> m_reports;
    std::chrono::steady_clock::time_point m_lastSent;
    copy_engine::FolderResult m_result;

    QString m_source;
    QString m_destination;
    QStringList m_excluded;
    std::atomic<bool> stop_copy{false};
    // Change marking: the catch-up before collecting, and the record of each "done" marking.
    // Shared, not unique: the journal exists on Linux only, and a shared pointer may be
    // released where its type is not known.
    bool m_catchUpFirst = false;
    std::shared_ptr<watch::DoneJournal> m_doneJournal;
};
