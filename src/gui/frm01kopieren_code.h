#pragma once

#include <QDialog>
#include <QString>
#include <QTimer>

#include <memory>

class BackupRun;
class SetLock;
class FolderCopyThread;
class MainWindow;
class QLabel;

namespace Ui {
class frm01kopieren;
}

// The modal dialog that shows one backup run: its source folders with each one's result,
// the current folder's progress and status, the outcome, the duration and the entries that
// could not be backed up. The run itself (workers, protocol entry) is a BackupRun.
class ModalDialog : public QDialog {
    Q_OBJECT

public:
    // Holds `setLock` (the set's run lock, may be null for an unsaved set) until its run has
    // recorded itself, or until it is released without a run.
    ModalDialog(MainWindow* parent, std::unique_ptr<SetLock> setLock);
    ~ModalDialog() override;

    void on_btnStart_click();
    void on_btnStop_click();

    // True from Start until the end of the run has been recorded, also while a stopped
    // run's worker still finishes its file after the dialog was closed.
    bool runInProgress() const;
    // Blocks until a run in progress has ended and its protocol entry is written.
    void finishRun();

    std::unique_ptr<Ui::frm01kopieren> ui;

signals:
    // A folder's worker is about to start (observers may connect to its signals).
    void workerStarted(FolderCopyThread* worker);

protected:
    void closeEvent(QCloseEvent* event) override;

public slots:
    // Escape must not hide a running dialog behind the close guard's back.
    void reject() override;

private:
    void onFolderStarting(int index, const QString& source);
    void onWorkerStarted(FolderCopyThread* worker);
    void onFolderFinished(int index);
    void onRunEnded();
    void onProtocolFailed(const QString& error);
    void showProblems();
    void showLabelSoon(QLabel* label, const QString& text);
    void flushLabels();

    MainWindow* m_main;
    BackupRun* m_run;
    std::unique_ptr<SetLock> m_setLock;

    // The engine reports every file; painting each text would cost more than the copying.
    // The latest text per label is applied at most every 50 ms, always ending on the last.
    QTimer m_labelTimer;
    QString m_pendingBemerkung;
    QString m_pendingZielpfad0;
    bool m_hasPendingBemerkung = false;
    bool m_hasPendingZielpfad0 = false;
};
