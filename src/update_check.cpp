/*
 * MainWindow's update check, where the one-step form calls the two-step one with true.
 */
#include "mainwindow.h"
#include "ui_frm00start.h"

// Version check against the maker's server.

void MainWindow::fctCheck_for_update() { fctCheck_for_update2(true); }
void MainWindow::fctCheck_for_update2(bool) {}
bool MainWindow::fctInternetPing(const QString&, quint16, int) { return false; }
void MainWindow::fctDownloadInstall_update(const QUrl&) {}
