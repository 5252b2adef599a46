#include "dbzugriff.h"
#include "gui_support.h"
#include "window_start.h"

#include <QApplication>

#include <exception>

int main(int argc, char* argv[]) {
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
