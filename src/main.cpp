#include "app_paths.h"
#include "dbzugriff.h"
#include "gui_support.h"
#include "mainwindow.h"

#include <QApplication>

#include <exception>
#include <iostream>

int main(int argc, char* argv[]) {
    try {
        db_announce_path();
        QApplication app(argc, argv);
        installToolkitTranslation(app);
        const QString dbPath = app_paths::get_db_path();
        MainWindow window;
        window.setWindowTitle(mainWindowTitle(dbPath));
        window.show();
        return app.exec();
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
}
