#include "window_start.h"

#include "app_paths.h"
#include "dbzugriff.h"
#include "mainwindow.h"
#include "single_instance.h"

#include <QApplication>
#include <QMessageBox>
#include <QScreen>

#include <exception>
#include <iostream>

namespace {

// Started from the desktop menu, standard error goes nowhere the user looks; without a screen
// (a headless platform) nobody could answer a box, and it would hold the process forever.
void reportFailedStart(const std::exception& e) {
    std::cerr << e.what() << std::endl;
    if (!QGuiApplication::primaryScreen())
        return;
    const auto* db = dynamic_cast<const DbError*>(&e);
    QMessageBox::critical(nullptr, QStringLiteral("Fehler beim Start"),
                          QStringLiteral("Movra9 konnte nicht gestartet werden:\n") +
                              (db ? db->message() : QString::fromUtf8(e.what())));
}

// A modal dialog or box of the window comes up with it.
void bringToFront(QWidget* window) {
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
    if (QWidget* modal = QApplication::activeModalWidget()) {
        modal->raise();
        modal->activateWindow();
    }
}

} // namespace

int startMainWindow(QApplication& app) {
    try {
        SingleInstance instance(app_paths::get_app_dir());
        if (!instance.claim()) {
            instance.activateRunning();
            return 0;
        }
        instance.listen();

        const QString dbPath = app_paths::get_db_path();
        MainWindow window;
        window.setWindowTitle(mainWindowTitle(dbPath));
        QObject::connect(&instance, &SingleInstance::activationRequested, &window,
                         [&window]() { bringToFront(&window); });
        window.show();
        return app.exec();
    } catch (const std::exception& e) {
        reportFailedStart(e);
        return 1;
    }
}
