#pragma once

// When a set runs by itself: never, daily or weekly at a time, or at the user's login.
// Stored in the table tblZeitplan, one row per set that has a schedule.

#include <QString>
#include <QTime>

struct Schedule {
    enum class Kind { None, Daily, Weekly, AtLogin };
    Kind kind = Kind::None;
    QTime time = QTime(20, 0); // daily and weekly
    int weekday = 1;           // weekly: 1 = Monday … 7 = Sunday
    bool operator==(const Schedule& other) const;
    bool operator!=(const Schedule& other) const { return !(*this == other); }
};

// The schedule of a set; Kind::None when none is stored. Database errors are thrown.
Schedule loadSchedule(qint64 setId);

// Stores the schedule of a set, replacing what was there; Kind::None removes it. Database
// errors are thrown.
void storeSchedule(qint64 setId, const Schedule& schedule);

// Gives a database made before schedules existed its table of schedules. Returns false and
// the reason where it cannot (a read-only database): the rest of the program works on.
bool ensureScheduleTable(QString* error);

// "täglich um 20:00", "montags um 08:30", "bei der Anmeldung", "keiner".
QString describeSchedule(const Schedule& schedule);
