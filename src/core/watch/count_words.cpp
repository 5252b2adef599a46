/*
 * Puts an interval into German words, rounding to whole seconds and switching to minutes only when
 * the seconds divide evenly by 60.
 */
#include "count_words.h"

#include <algorithm>

namespace watch {

QString everyInterval(std::int64_t ms) {
    // Rounds half up, with a floor of one: 1499 ms gives 1, and 90'000 ms gives 90, which is not
    // whole minutes, so the text is "alle 90 Sekunden".
    const std::int64_t seconds = std::max<std::int64_t>(1, (ms + 500) / 1000);
    if (seconds % 60 == 0) {
        const std::int64_t minutes = seconds / 60;
        return minutes == 1 ? QStringLiteral("jede Minute")
                            : QStringLiteral("alle %1 Minuten").arg(minutes);
    }
    return seconds == 1 ? QStringLiteral("jede Sekunde")
                        : QStringLiteral("alle %1 Sekunden").arg(seconds);
}

} // namespace watch
