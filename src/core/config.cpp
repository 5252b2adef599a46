/*
 * Defines the one process-wide RunState and the text for a backup mode.
 */
#include "config.h"

RunState config;

QString backupModeText(BackupMode mode) {
    // Any mode other than Zuwachs is reported as "voll".
    return mode == BackupMode::Zuwachs ? QStringLiteral("zuwachs") : QStringLiteral("voll");
}

void RunState::reset() {
    backup_mode = BackupMode::Voll;
    quelltabelle.clear();
    zielpfad.clear();
    ziellaufwerk.clear();
    backupid = QStringLiteral("0");
    backup_zeile = 0;
    quellordner.clear();
    quellordnerzahl = 0;
    quellzeileaktuell = 0;
    quellpfad.clear();
    zielhauptordner.clear();
    // Restores the same starting values as the header's initialisers, including 1 and "0".
    kopieraktion_beendet = 1;
    abbruch = 0;
    copied_files_sum = 0;
    dateienkopiertgesamt = 0;
    kopierbem.clear();
}
