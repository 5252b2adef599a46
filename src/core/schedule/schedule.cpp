/*
 * Reads, writes and describes a set's schedule as one row of tblZeitplan, keyed by the set's id.
 * The kind is stored as one of three fixed words and the time as "HH:mm" text; loadSchedule maps
 * an unknown word back to Kind::None and keeps the struct's defaults for a missing or invalid time
 * or weekday. ensureScheduleTable adds the table to an older database and is meant to run before
 * the load and store functions, which open their own connection on each call.
 */
#include "schedule.h"

#include "app_paths.h"
#include "dbzugriff.h"

#include <QLocale>

#include <exception>

namespace {

// These words are what z_art holds; changing one makes rows already stored load as Kind::None.
const char kDaily[] = "taeglich";
const char kWeekly[] = "woechentlich";
const char kAtLogin[] = "anmeldung";

// The same declaration as in data/zevaviv.sql, for databases made before it.
const char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS tblZeitplan (\n"
    "    z_id        INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    z_b_id      INTEGER NOT NULL UNIQUE REFERENCES tblBackups(b_id) ON DELETE CASCADE,\n"
    "    z_art       TEXT NOT NULL,\n"
    "    z_zeit      TEXT,\n"
    "    z_wochentag INTEGER\n"
    ")";

} // namespace

// Compares only the fields the kind uses: two daily schedules at 08:00 are equal even with
// weekdays 3 and 5, so a change of an unused field does not count as a change.
bool Schedule::operator==(const Schedule& other) const {
    if (kind != other.kind)
        return false;
    switch (kind) {
    case Kind::None:
    case Kind::AtLogin:
        return true;
    case Kind::Daily:
        return time == other.time;
    case Kind::Weekly:
        return time == other.time && weekday == other.weekday;
    }
    return true;
}

Schedule loadSchedule(qint64 setId) {
    DbConnection conn(app_paths::get_db_path());
    const QList<DbRow> rows = conn.exec(
        QStringLiteral("SELECT z_art, z_zeit, z_wochentag FROM tblZeitplan WHERE z_b_id = ?"),
        {setId});
    Schedule schedule;
    // No row means no schedule: the default Kind::None with 20:00 and weekday 1.
    if (rows.isEmpty())
        return schedule;
    const QString kind = rows[0].value(0).toString();
    const QTime time = QTime::fromString(rows[0].value(1).toString(), QStringLiteral("HH:mm"));
    // An unreadable or NULL z_zeit, such as "25:00", leaves the default 20:00.
    if (time.isValid())
        schedule.time = time;
    // A NULL z_wochentag reads as 0 and, like any value outside 1..7, leaves the default 1.
    const int weekday = rows[0].value(2).toInt();
    if (weekday >= 1 && weekday <= 7)
        schedule.weekday = weekday;
    if (kind == QLatin1String(kDaily))
        schedule.kind = Schedule::Kind::Daily;
    else if (kind == QLatin1String(kWeekly))
        schedule.kind = Schedule::Kind::Weekly;
    else if (kind == QLatin1String(kAtLogin))
        schedule.kind = Schedule::Kind::AtLogin;
    return schedule;
}

void storeSchedule(qint64 setId, const Schedule& schedule) {
    DbConnection conn(app_paths::get_db_path());
    // The delete and the insert run in one transaction, so the row is replaced as a whole; with
    // z_b_id UNIQUE a set never has more than one row.
    conn.begin();
    conn.exec(QStringLiteral("DELETE FROM tblZeitplan WHERE z_b_id = ?"), {setId});
    if (schedule.kind != Schedule::Kind::None) {
        const char* kind = schedule.kind == Schedule::Kind::Daily    ? kDaily
                           : schedule.kind == Schedule::Kind::Weekly ? kWeekly
                                                                     : kAtLogin;
        // An at-login row gets NULL for the time, and only weekly rows get a weekday.
        const bool timed = schedule.kind != Schedule::Kind::AtLogin;
        conn.exec(
            QStringLiteral("INSERT INTO tblZeitplan (z_b_id, z_art, z_zeit, z_wochentag) "
                           "VALUES (?, ?, ?, ?);"),
            {setId, QString::fromLatin1(kind),
             timed ? QVariant(schedule.time.toString(QStringLiteral("HH:mm"))) : QVariant(),
             schedule.kind == Schedule::Kind::Weekly ? QVariant(schedule.weekday) : QVariant()});
    }
    conn.commit();
}

bool ensureScheduleTable(QString* error) {
    try {
        DbConnection conn(app_paths::get_db_path());
        // Only a database of the program's that lacks the table is written to: whatever
        // else the file holds (nothing at all, say) stays as it is.
        const QList<DbRow> tables =
            conn.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' AND "
                                     "name IN ('tblBackups', 'tblZeitplan')"));
        // Set once the query returned tblBackups, the only other name it can return.
        bool sets = false;
        for (const DbRow& row : tables) {
            // A database that already has the table is left alone, whatever order the rows come
            // in.
            if (row.value(0).toString() == QLatin1String("tblZeitplan"))
                return true;
            sets = true;
        }
        // Neither table present: not a database of this program, and nothing is created in it.
        if (!sets) {
            if (error)
                *error = QStringLiteral("keine Datenbank von Movra9");
            return false;
        }
        conn.exec(QString::fromLatin1(kCreateTable));
        return true;
    } catch (const DbError& e) {
        if (error)
            *error = e.message();
    } catch (const std::exception& e) {
        if (error)
            *error = QString::fromLocal8Bit(e.what());
    }
    return false;
}

QString describeSchedule(const Schedule& schedule) {
    const QString time = schedule.time.toString(QStringLiteral("HH:mm"));
    switch (schedule.kind) {
    case Schedule::Kind::None:
        return QStringLiteral("keiner");
    case Schedule::Kind::Daily:
        return QStringLiteral("täglich um %1").arg(time);
    case Schedule::Kind::Weekly:
        // QLocale numbers days 1 = Monday to 7 = Sunday as well, matching the stored weekday.
        return QStringLiteral("%1 um %2")
            .arg(QLocale(QLocale::German).dayName(schedule.weekday), time);
    case Schedule::Kind::AtLogin:
        return QStringLiteral("bei der Anmeldung");
    }
    return QString();
}
