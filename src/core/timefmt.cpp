/*
 * Reads the local wall-clock time with microseconds and turns it into text: time stamps, strftime
 * formats and German run lengths. Durations are taken from the calendar fields alone, so they show
 * what the clock showed and not the time that passed across a clock change.
 */
#include "timefmt.h"

#include <chrono>
#include <cstdio>

LocalTime localNow() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto us = duration_cast<microseconds>(now.time_since_epoch()).count();
    std::time_t secs = std::time_t(us / 1000000);
    LocalTime t;
    t.usec = int(us % 1000000);
    // The C++ remainder keeps the sign: one microsecond before the epoch gives us = -1, so secs 0
    // and usec -1 become secs -1 and usec 999999.
    if (t.usec < 0) {
        t.usec += 1000000;
        --secs;
    }
#ifdef _WIN32
    localtime_s(&t.tm, &secs);
#else
    localtime_r(&secs, &t.tm);
#endif
    return t;
}

QString formatLocal(const LocalTime& t, const char* strftimeFormat) {
    char buf[128];
    const size_t n = std::strftime(buf, sizeof buf, strftimeFormat, &t.tm);
    // strftime returns 0 when the result does not fit the 128 bytes, which yields an empty string.
    return QString::fromLocal8Bit(buf, qsizetype(n));
}

QString formatStamp(const LocalTime& t) {
    QString s = formatLocal(t, "%Y-%m-%d %H:%M:%S");
    // The fraction always has six digits: 5000 microseconds give ".005000".
    if (t.usec != 0)
        s += QStringLiteral(".%1").arg(t.usec, 6, 10, QLatin1Char('0'));
    return s;
}

namespace {
// Seconds since an arbitrary epoch of the wall-clock fields, ignoring time zones.
long long wallSeconds(const std::tm& tm) {
    // Days from civil (proleptic Gregorian), so no time zone or DST enters.
    long long y = tm.tm_year + 1900;
    const unsigned m = unsigned(tm.tm_mon + 1);
    const unsigned d = unsigned(tm.tm_mday);
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 shifts the count so that 1970-01-01 is day 0: y 1969 after the March shift, era 4,
    // yoe 369, doy 306, doe 135080, days 0.
    const long long days = era * 146097 + (long long)doe - 719468;
    return days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}
} // namespace

long long microsecondsBetween(const LocalTime& start, const LocalTime& stop) {
    return (wallSeconds(stop.tm) - wallSeconds(start.tm)) * 1000000LL + (stop.usec - start.usec);
}

QString formatDauer(long long microseconds) {
    // Whole numbers throughout: a binary fraction would sometimes lose a tenth.
    if (microseconds < 0)
        microseconds = 0;
    const long long whole = microseconds / 1000000;
    // Tenths are cut, not rounded: 125 550 000 microseconds give 125 whole seconds and 5 tenths,
    // then 0 hours, 2 minutes and 5 seconds, "02Minuten 05,5 Sekunden".
    const int tenths = int(microseconds % 1000000 / 100000);
    const long long hours = whole / 3600;
    const long long minutes = (whole % 3600) / 60;
    const long long secs = whole % 60;
    auto two = [](long long v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    const QString tail =
        two(secs) + QLatin1Char(',') + QString::number(tenths) + QStringLiteral(" Sekunden");
    if (hours == 0 && minutes == 0)
        return tail;
    if (hours == 0)
        return two(minutes) + QStringLiteral("Minuten ") + tail;
    return two(hours) + QStringLiteral("Stunden ") + two(minutes) + QStringLiteral("Minuten ") +
           tail;
}
