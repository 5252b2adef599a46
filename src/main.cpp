#include "app_paths.h"
#include "command_line.h"
#include "dbzugriff.h"
#include "gui_support.h"
#include "mainwindow.h"

#include <QApplication>

#include <exception>
#include <iostream>

int main(int argc, char* argv[]) {
    // Answered before anything else, so it needs neither a display nor the per-user folder.
    const CommandLineRequest request = parseCommandLine(commandLineArguments(argc, argv));
    if (request.action != CommandLineRequest::Action::OpenWindow)
        return answerCommandLine(request);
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
