/*
 * Gives the main window's three tables the same look and behaviour and chooses the column each one
 * stretches. It also connects the sets table's clicks and the window's buttons to their handlers.
 */
#include "column_fit.h"
#include "mainwindow.h"
#include "ui_frm00start.h"

#include <QHeaderView>
#include <QTableWidget>

namespace {
const char kTableStyle[] =
    "QTableWidget::item:selected { background-color: #B2E6B1; color: black; }";
const char kHeaderStyle[] = "QHeaderView::section { background-color: #006400; color: white; "
                            "font-family: Verdana; font-size: 9pt; font-weight: bold; "
                            "padding: 4px; }";
} // namespace

void MainWindow::fctSteuerelemente_definieren() {
    // Whole rows are selected, the tables take no keyboard focus, and each gets the light green
    // selection style and the dark green header style.
    for (QTableWidget* table : {ui->tableWidgetSicherungen, ui->tableWidgetSicherungenDetails,
                                ui->tableWidgetSicherungenProtokoll}) {
        table->setSelectionBehavior(QAbstractItemView::SelectRows);
        table->setFocusPolicy(Qt::NoFocus);
        table->setStyleSheet(QString::fromUtf8(kTableStyle));
        table->horizontalHeader()->setStyleSheet(QString::fromUtf8(kHeaderStyle));
    }
    // The path columns take the width the window has to spare.
    ColumnFit::install(ui->tableWidgetSicherungen, {2});
    ColumnFit::install(ui->tableWidgetSicherungenDetails, {0});
    ColumnFit::install(ui->tableWidgetSicherungenProtokoll, {3});
    // Only the sets table reacts to a click in a cell.
    connect(ui->tableWidgetSicherungen, &QTableWidget::cellClicked, this,
            &MainWindow::on_zeileGeklicktSicherungen);
}

void MainWindow::fctButtons_definieren() {
    // The exit button goes through confirm_exit, the same handler the menu's exit entry uses.
    connect(ui->btnBeenden, &QPushButton::clicked, this, &MainWindow::confirm_exit);
    connect(ui->btnNeuesBackup, &QPushButton::clicked, this, &MainWindow::on_btnNeuesBackup_click);
    connect(ui->btnBackupSpeichern, &QPushButton::clicked, this,
            &MainWindow::on_btnBackupSpeichern_click);
    connect(ui->btnBackupLoeschen, &QPushButton::clicked, this,
            &MainWindow::on_btnBackupLoeschen_click);
    connect(ui->btnZielpfadEdit, &QPushButton::clicked, this,
            &MainWindow::on_btnZielpfadEdit_click);
    connect(ui->btnQuellpfadHinzu, &QPushButton::clicked, this,
            &MainWindow::on_btnQuellpfadHinzu_click);
    connect(ui->btnQuellpfadLoeschen, &QPushButton::clicked, this,
            &MainWindow::on_btnQuellpfadLoeschen_click);
    connect(ui->btnSicherungStart, &QPushButton::clicked, this,
            &MainWindow::on_btnSicherungStart_open_modal);
}
