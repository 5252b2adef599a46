#include "gui_support.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QMargins>
#include <QRect>
#include <QTranslator>

void installToolkitTranslation(QApplication& app) {
    auto* translator = new QTranslator(&app);
    if (translator->load(QStringLiteral("qtbase_") + QLocale::system().name(),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        app.installTranslator(translator);
    else
        delete translator;
}

QRect startGeometry(const QSize& preferred, const QSize& minimum, const QRect& available) {
    // Title bar and borders of common window managers; the real frame is known only once
    // the window is shown.
    const QMargins frame(8, 40, 8, 8);
    const QRect room = available.marginsRemoved(frame);
    const QSize size = preferred.boundedTo(room.size()).expandedTo(minimum);
    QRect inside(QPoint(), size);
    inside.moveCenter(room.center());
    // A window larger than the room keeps its title bar on the screen.
    inside.moveTop(qMax(inside.top(), room.top()));
    inside.moveLeft(qMax(inside.left(), room.left()));
    return inside;
}
