#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>

// Mode of the next run. Held as an atomic code because the window thread may rewrite
// it while a copy worker reads it.
enum class BackupMode : int { Voll = 0, Zuwachs = 1 };

QString backupModeText(BackupMode mode); // "voll" / "zuwachs"

// The process-wide state through which the main window, the run dialog and the copy
// worker hand each other a run's parameters and counters. Not persisted.
struct RunState {
    std::atomic<BackupMode> backup_mode{BackupMode::Voll};
    QList<QStringList> quelltabelle;
    QString zielpfad;
    QString ziellaufwerk;
    QString backupid = QStringLiteral("0");
    int backup_zeile = 0;
    QString quellordner;
    int quellordnerzahl = 0;
    int quellzeileaktuell = 0;
    QString quellpfad;
    QString zielhauptordner;
    int kopieraktion_beendet = 1;
    int abbruch = 0;
    std::atomic<long long> copied_files_sum{0};
    std::atomic<long long> dateienkopiertgesamt{0};
    QString kopierbem;

    // Every field back to its value at program start (for tests).
    void reset();
};

extern RunState config;
