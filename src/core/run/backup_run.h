#pragma once

#include "folder_result.h"
#include "timefmt.h"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>

class FolderCopyThread;

// One backup run of the set the run state describes: one copy worker per source folder in
// list order, then the outcome, the duration, the list of entries not backed up and the
// protocol entry. The run dialog and the command line drive it alike; it reads and writes
// the run state as the run's owner.
class BackupRun : public QObject {
    Q_OBJECT

public:
    // What one source folder of the run came to.
    struct Folder {
        QString source;
        QString destination;
        bool started = false; // an empty entry starts no worker
        QString outcome;      // the worker's `finished` text
        copy_engine::FolderResult result;
    };

    explicit BackupRun(QObject* parent = nullptr);
    // Released while a worker runs, it stops it and waits: no thread outlives its object.
    ~BackupRun() override;

    // Start: the remark, the run folder, the flags and the start time, then the first folder.
    void start();
    // Stop: the worker ends after the file in progress; the run then ends as stopped.
    void stop();
    // From start until the end has been recorded, also while a stopped run's worker still
    // finishes its file.
    bool inProgress() const { return m_active; }
    // Blocks until a run in progress has ended and recorded itself (stopping it first),
    // delivering the worker's signals in their order.
    void finishNow();

    // The steps of a run, in this order for each folder.
    void fctKopieren();
    void sicherung_thread(const QString& quelle, const QString& ziel);
    void sicherung_fertig();
    void fctProtokoll_speichern();

    const QList<Folder>& folders() const { return m_folders; }
    int errorFolders() const { return m_errorFolders; }
    long long changedFiles() const { return m_changedFiles; }
    // The outcome as shown and appended to the remark, and how it reads.
    QString outcomeText() const { return m_outcome; }
    enum class Tone { Ok, Warning, Stopped };
    Tone tone() const { return m_tone; }
    QString durationText() const;
    LocalTime startTime() const { return m_start; }
    // The file that lists the entries not backed up, or "" when there were none (or it
    // could not be written: then reportError() says why).
    QString reportPath() const { return m_reportPath; }
    QString reportError() const { return m_reportError; }
    int problemCount() const;

signals:
    // A folder is about to be collected (`index` in the source list).
    void folderStarting(int index, const QString& source);
    // A folder's worker is about to start: connect to its signals here.
    void workerStarted(FolderCopyThread* worker);
    // A status line of the run itself (while it waits for the change marking companion).
    void status(const QString& text);
    void folderFinished(int index);
    // The run is over: outcome and duration are set; the protocol entry follows.
    void ended();
    void protocolFailed(const QString& error);
    // The protocol entry is written (or its failure reported); the run has recorded itself.
    void finished();

private:
    void askCompanionThenCopy();
    void onWorkerFinished(const QString& outcome);
    void releaseWorker();
    void endRun();

    std::unique_ptr<FolderCopyThread> m_worker;
    QList<Folder> m_folders;
    LocalTime m_start;
    LocalTime m_stop;
    bool m_active = false;
    int m_errorFolders = 0;
    bool m_catchUpInWorker = false; // the companion did not answer before this run
    long long m_changedFiles = 0;
    QString m_outcome;
    Tone m_tone = Tone::Ok;
    QString m_reportPath;
    QString m_reportError;
};
