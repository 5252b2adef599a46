/*
 * Reads the local wall clock to the microsecond and turns it into text or a difference in seconds.
 * The difference is taken from the wall-clock fields, so a daylight-saving change between two
 * readings shows up in it.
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
    // Before the epoch the remainder is negative. For example, -1.5 s gives usec -500000 and secs
    // -1, and moving one second down yields usec 500000 and secs -2.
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
    // strftime returns 0 when the text does not fit in 128 bytes, and the result is then empty.
    return QString::fromLocal8Bit(buf, qsizetype(n));
}

QString formatStamp(const LocalTime& t) {
    QString s = formatLocal(t, "%Y-%m-%d %H:%M:%S");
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
    const long long days = era * 146097 + (long long)doe - 719468;
    return days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}
} // namespace

double secondsBetween(const LocalTime& start, const LocalTime& stop) {
    const long long whole = wallSeconds(stop.tm) - wallSeconds(start.tm);
    return double(whole) + double(stop.usec - start.usec) / 1e6;
}
