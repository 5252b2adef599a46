#include "mainwindow.h"
#include "ui_frm00start.h"

namespace {
// "greyblue" is no colour name the toolkit knows: it would drop the rule and leave white
// text on light grey. Slate grey is the grey-blue meant.
const char kMenuStyle[] = "QMenuBar { background-color: lightgrey; } "
                          "QMenuBar::item { background-color: transparent; color: black; } "
                          "QMenuBar::item:selected { background-color: slategray; color: white; }";
} // namespace

void MainWindow::fctMenueleiste() {
    ui->menubar->setStyleSheet(QString::fromUtf8(kMenuStyle));
    connect(ui->actionBeenden, &QAction::triggered, this, &MainWindow::confirm_exit);
    connect(ui->actionInfo, &QAction::triggered, this, &MainWindow::msgboxInfo);
    connect(ui->actionVersion_checken, &QAction::triggered, this,
            &MainWindow::fctCheck_for_update2);
}
