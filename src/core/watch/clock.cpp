/*
 * Reads kernel clocks as signed nanosecond counts and caches the boot id, read once from the
 * kernel's boot_id file; if that file cannot be opened, the id stays empty for the rest of the
 * process.
 */
#include "clock.h"

#include <QFile>

#include <ctime>

namespace watch {

namespace {
std::int64_t clockNs(clockid_t id) {
    timespec ts{};
    ::clock_gettime(id, &ts);
    // Whole seconds are scaled and the nanosecond part added: 3 s and 250 ns give 3'000'000'250.
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
} // namespace

std::int64_t realtimeNs() {
    return clockNs(CLOCK_REALTIME);
}

std::int64_t boottimeNs() {
#ifdef CLOCK_BOOTTIME
    return clockNs(CLOCK_BOOTTIME);
#else
    return clockNs(CLOCK_MONOTONIC);
#endif
}

const std::string& bootId() {
    static const std::string id = [] {
        QFile f(QStringLiteral("/proc/sys/kernel/random/boot_id"));
        if (!f.open(QIODevice::ReadOnly))
            return std::string();
        return f.readAll().trimmed().toStdString();
    }();
    return id;
}

} // namespace watch
