#include "mainwindow.h"
#include "run_preparation.h"
#include "system_name.h"
#include "ui_frm00start.h"

#ifdef __linux__
#include "ueberwachung_dialog.h"
#endif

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
    // Change marking exists where files carry no archive bit of their own.
    ui->actionAenderungsueberwachung->setVisible(
        watch::changeMarkingAvailable(copy_engine::systemName()));
#ifdef __linux__
    connect(ui->actionAenderungsueberwachung, &QAction::triggered, this, [this] {
        UeberwachungDialog dialog(this);
        dialog.exec();
    });
#endif
}
