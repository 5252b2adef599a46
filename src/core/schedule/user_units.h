#pragma once

// A set's schedule as units of the user's systemd: a service that runs the set without the
// window, and for daily and weekly schedules a timer with Persistent=true, so that a run
// missed while the computer was off happens at its next start. `systemctl` is found on
// PATH.

#include "schedule.h"

#include <QString>

namespace user_units {

// Whether the user's systemd answers (`systemctl --user`); `why` says what is missing.
bool available(QString* why);

// The folder of the user's own units: $XDG_CONFIG_HOME/systemd/user.
QString unitFolder();

QString serviceName(qint64 setId); // "movra9-sicherung-<id>.service"
QString timerName(qint64 setId);   // "movra9-sicherung-<id>.timer"

// The units' text. `program` is the movra9 executable the service runs.
QString serviceText(qint64 setId, const QString& setName, const QString& program,
                    const Schedule& schedule);
QString timerText(qint64 setId, const QString& setName, const Schedule& schedule);

// Writes the set's units for `schedule` and enables them (Kind::None removes them).
// Returns false and the reason when a step failed.
bool apply(qint64 setId, const QString& setName, const QString& program, const Schedule& schedule,
           QString* error);

// Disables and removes the set's units, if there are any.
bool remove(qint64 setId, QString* error);

} // namespace user_units
