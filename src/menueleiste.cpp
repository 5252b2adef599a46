/*
 * Styles the menu bar and connects its quit, info and update-check actions to MainWindow slots;
 * each further call of fctMenueleiste connects them again, so a trigger would run each slot once
 * more.
 */
#include "mainwindow.h"
#include "ui_frm00start.h"

namespace {
const char kMenuStyle[] = "QMenuBar { background-color: lightgrey; } "
                          "QMenuBar::item { background-color: transparent; color: black; } "
                          "QMenuBar::item:selected { background-color: greyblue; color: white; }";
} // namespace

void MainWindow::fctMenueleiste() {
    ui->menubar->setStyleSheet(QString::fromUtf8(kMenuStyle));
    connect(ui->actionBeenden, &QAction::triggered, this, &MainWindow::confirm_exit);
    connect(ui->actionInfo, &QAction::triggered, this, &MainWindow::msgboxInfo);
    // triggered passes its checked flag, false for an action that is not checkable, as the bool
    // argument.
    connect(ui->actionVersion_checken, &QAction::triggered, this,
            &MainWindow::fctCheck_for_update2);
}
