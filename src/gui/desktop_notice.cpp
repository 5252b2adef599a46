/*
 * Sends one desktop notification over the session bus and returns whether the notification service
 * accepted it. Every failure on the way returns false: no bus, no service, an error reply or no
 * reply within the timeout.
 */
#include "desktop_notice.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QVariantMap>

bool notifyDesktop(const QString& summary, const QString& body, bool isError) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusInterface notifications(QStringLiteral("org.freedesktop.Notifications"),
                                 QStringLiteral("/org/freedesktop/Notifications"),
                                 QStringLiteral("org.freedesktop.Notifications"), bus);
    // A desktop without a notification service must not hold up the end of a timer's run.
    notifications.setTimeout(5000);
    if (!notifications.isValid())
        return false;
    // Errors go out with urgency 2, the notification standard's critical level, and other outcomes
    // with the normal level 1.
    const QVariantMap hints{
        {QStringLiteral("urgency"), QVariant::fromValue(uchar(isError ? 2 : 1))},
        {QStringLiteral("desktop-entry"), QStringLiteral("de.movra9.movra9")},
    };
    const QDBusReply<uint> reply = notifications.call(
        QStringLiteral("Notify"), QStringLiteral("Movra9"), uint(0),
        QStringLiteral("de.movra9.movra9"), summary, body, QStringList(), hints, -1);
    return reply.isValid();
}
