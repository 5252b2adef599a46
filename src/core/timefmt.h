#pragma once

#include <QString>

#include <ctime>

// A local wall-clock time to the microsecond, as the protocol and the logs record it.
struct LocalTime {
    std::tm tm{};
    int usec = 0;
};

LocalTime localNow();

// "YYYY-MM-DD HH:MM:SS.ffffff"; the point and fraction are left out when the fraction is 0.
QString formatStamp(const LocalTime& t);

// strftime-style formatting of the local time (seconds resolution).
QString formatLocal(const LocalTime& t, const char* strftimeFormat);

// Difference of two local wall-clock times in microseconds, as the clock showed them.
long long microsecondsBetween(const LocalTime& start, const LocalTime& stop);

// A run's length as the run dialog shows it: "07,3 Sekunden", "02Minuten 05,5 Sekunden",
// "01Stunden 02Minuten 05,0 Sekunden". A negative length (clock set back) counts as 0.
QString formatDauer(long long microseconds);
