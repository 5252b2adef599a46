#include "mainwindow.h"
#include "ui_frm00start.h"

// Opening a backup run.

void MainWindow::on_btnSicherungStart_open_modal() {}
