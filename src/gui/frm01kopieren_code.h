#pragma once

#include "timefmt.h"

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <memory>

class FolderCopyThread;
class MainWindow;
class QLabel;

namespace Ui {
class frm01kopieren;
}

// The modal dialog that drives one backup run: one copy worker per source folder, one
// after the other, then the outcome, the duration and the protocol entry.
class ModalDialog : public QDialog {
    Q_OBJECT

public:
    explicit ModalDialog(MainWindow* parent);
    ~ModalDialog() override;

    void on_btnStart_click();
    void fctKopieren();
    void sicherung_thread(const QString& quelle, const QString& ziel);
    void sicherung_fertig();
    void fctProtokoll_speichern();
    void on_btnStop_click();

    // True from Start until the end of the run has been recorded, also while a stopped
    // run's worker still finishes its file after the dialog was closed.
    bool runInProgress() const { return m_runActive; }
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
    void onWorkerFinished(const QString& outcome);
    void endFolderWithError(const QString& error);
    void releaseWorker();
    void askCompanionThenCopy();
    void showLabelSoon(QLabel* label, const QString& text);
    void flushLabels();

    MainWindow* m_main;
    std::unique_ptr<FolderCopyThread> m_worker;
    LocalTime m_start;
    LocalTime m_stop;
    bool m_runActive = false;
    int m_errorFolders = 0;
    bool m_catchUpInWorker = false; // the companion did not answer before this run

    // The engine reports every file; painting each text would cost more than the copying.
    // The latest text per label is applied at most every 50 ms, always ending on the last.
    QTimer m_labelTimer;
    QString m_pendingBemerkung;
    QString m_pendingZielpfad0;
    bool m_hasPendingBemerkung = false;
    bool m_hasPendingZielpfad0 = false;
};

// The destination of one source folder: target / run folder / the source's last name
// (after normalising the path as text; a root folder goes straight into the run folder).
QString runDestination(const QString& ziel, const QString& runFolder, const QString& quelle);
