#include "mainwindow.h"
#include "ui_frm00start.h"

// Source folders of the current set and its run protocol.

void MainWindow::fctDetaildaten_fuellen(const QString&) {}
void MainWindow::fctDetailProtokoll_fuellen(const QString&) {}
void MainWindow::on_btnQuellpfadHinzu_click() {}
void MainWindow::on_btnQuellpfadLoeschen_click() {}
QList<QStringList> MainWindow::get_table_data() const { return {}; }
