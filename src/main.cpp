#include "command_line.h"
#include "dbzugriff.h"
#include "gui_support.h"
#include "window_start.h"
#include "without_window.h"

#include <QApplication>

#include <exception>

int main(int argc, char* argv[]) {
    // Answered before anything else, so it needs neither a display nor the per-user folder.
    const CommandLineRequest request = parseCommandLine(commandLineArguments(argc, argv));
    if (request.action == CommandLineRequest::Action::RunSet ||
        request.action == CommandLineRequest::Action::ListSets) {
        QCoreApplication app(argc, argv); // no display: scripts and timers run it too
        return runWithoutWindow(request);
    }
    if (request.action != CommandLineRequest::Action::OpenWindow)
        return answerCommandLine(request);
    try {
        db_announce_path();
    } catch (const std::exception&) {
        // The per-user folder cannot be made. The window start meets the same error once a
        // box can tell it.
    }
    QApplication app(argc, argv);
    installToolkitTranslation(app);
    return startMainWindow(app);
}
