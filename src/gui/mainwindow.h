#pragma once

#include "schedule.h"

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <memory>

#include <exception>
#include <functional>

class QButtonGroup;
class QCloseEvent;
class QNetworkAccessManager;
class ModalDialog;

namespace Ui {
class frm00start;
}

// The program's only main window. Its operations are spread over several source files
// by topic (shell, backup sets, source folders and protocol, run, update check).
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Owned; a unique_ptr so that a construction that fails part-way frees it too.
    std::unique_ptr<Ui::frm00start> ui;
    QButtonGroup* grpBackuptyp2 = nullptr;
    bool silent_quit = false;
    QPointer<ModalDialog> dialog; // the latest run dialog

    // Whether construction schedules the automatic version check (tests switch it off).
    static bool startupUpdateCheck;

    // Window shell
    void msgboxInfo();
    void confirm_exit();

    // Backup sets: list and editor
    void fctTabelleBackups_fuellen(int markiert);
    void on_zeileGeklicktSicherungen(int row, int column);
    void fctBackupeintragAuslesen(int row_index);
    void on_btnNeuesBackup_click();
    void on_btnBackupSpeichern_click();
    void on_backuptyp_clicked(int id);
    void on_btnZielpfadEdit_click();
    void on_btnBackupLoeschen_click();
    void fctTabelleBackups_Zeileloeschen(qint64 intId, int markiert);

    // Source folders and run protocol
    void fctDetaildaten_fuellen(const QString& id);
    void fctDetailProtokoll_fuellen(const QString& id);
    void on_btnQuellpfadHinzu_click();
    void on_btnQuellpfadLoeschen_click();
    QList<QStringList> get_table_data() const;

    // Schedule of the current set
    void fctZeitplan_lesen(const QString& id);
    void on_zeitplan_changed();

    // Backup run
    void on_btnSicherungStart_open_modal();

    // Update check. It never waits: each step goes on when its answer arrives, so the window
    // keeps taking input meanwhile.
    void fctCheck_for_update();
    void fctCheck_for_update2(bool programmstart);
    // `answered` receives whether the host was reached.
    void fctInternetPing(const QString& host, const std::function<void(bool)>& answered,
                         quint16 port = 53, int timeout = 3);
    void fctDownloadInstall_update(const QUrl& url);
    bool updateCheckRunning() const { return updateRunning; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Window shell
    void fctSteuerelemente_definieren();
    void fctButtons_definieren();
    void fctMenueleiste();
    void setTitleBandNormal();
    // A change the database refused: the sentence says what, the database's text why.
    void reportFailedChange(const QString& title, const QString& sentence, const QString& error);

    // Backup sets: private helpers and state
    void fillSetTable();                 // read and fill the list, marking nothing
    void markSetRow(int row);            // select the row, its first cell current
    void refillDetailsForForm();         // source folders and protocol of txtId
    void readClickedRow(int row);        // the click's work, errors passed on
    int rowOfSet(qint64 id) const;       // -1 when the list does not show it
    bool listErrorsReportedHere() const; // a shown window reports, start-up passes on
    void reportListError(const std::exception& e);
    int listErrorsPassedOn = 0; // > 0 while a save wants the errors itself

    // Source folders and protocol: private helpers and state

    // Schedule: private helpers and state
    void fctZeitplan_einrichten();
    Schedule scheduleInForm() const;
    void showSchedule(const Schedule& schedule);
    void updateScheduleControls();
    bool fctZeitplan_speichern(qint64 id, const QString& name, const Schedule& schedule);
    void removeScheduleOf(qint64 id);
    bool schedulesOffered = false; // the user's systemd runs here
    Schedule storedSchedule;       // what the current set has stored

    // Backup run: private helpers and state

    // Update check: private helpers and state
    QNetworkAccessManager* updateNetwork = nullptr; // keeps the probe's timeout for later requests
    bool updateRunning = false;                     // one check (with its download) at a time
    bool updateAnswerWanted = false;                // a menu request came while a start check ran
    QPointer<QObject> updateStep;                   // owns the running check's socket and replies
    QNetworkAccessManager& updateManager();
    void beginUpdateCheck();
    void endUpdateCheck();
    void reportNoNetwork();
    void requestVersionFile(bool programmstart);
    void offerNewerVersion(bool programmstart, const QString& newest, const QUrl& server);
    void setTitleBandBusy();
    void setTitleBandFailed();
    void repaintTitleBand();
};

// Copies the template database to the per-user location unless a file is there.
void ensure_database_exists();

// The resource with this relative path ("ressources/…"), compiled into the program.
QString resource_path(const QString& relative);

// "Movra9 Version  1.0.250429  -  db-Pfad: <path>"
QString mainWindowTitle(const QString& dbPath);
