/*
 * MainWindow slots and helpers for the backup set table and its editor; each returns at once
 * without acting on its arguments.
 */
#include "mainwindow.h"
#include "ui_frm00start.h"

// Backup set list and editor.

void MainWindow::fctTabelleBackups_fuellen(int) {}
void MainWindow::on_zeileGeklicktSicherungen(int, int) {}
void MainWindow::fctBackupeintragAuslesen(int) {}
void MainWindow::on_btnNeuesBackup_click() {}
void MainWindow::on_btnBackupSpeichern_click() {}
void MainWindow::on_backuptyp_clicked(int) {}
void MainWindow::on_btnZielpfadEdit_click() {}
void MainWindow::on_btnBackupLoeschen_click() {}
void MainWindow::fctTabelleBackups_Zeileloeschen(qint64, int) {}
