#pragma once

#include <QString>

// Tells the desktop (org.freedesktop.Notifications on the session bus) how a run without
// the window ended. Returns false, and does nothing else, where no session bus or no
// notification service is there.
bool notifyDesktop(const QString& summary, const QString& body, bool isError);
