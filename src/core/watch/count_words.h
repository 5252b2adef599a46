#pragma once

// German wording of counts and intervals in the texts of change marking.

#include <QString>

#include <cstdint>

namespace watch {

// The word that goes with a count: `one` for exactly one, `many` for every other count,
// zero included ("1 Datei", "0 Dateien"; "1 Ordner wird", "2 Ordner werden").
inline QString forCount(std::int64_t count, const QString& one, const QString& many) {
    return count == 1 ? one : many;
}

// How often something happens that does every `ms` milliseconds: "alle 10 Minuten",
// "jede Minute", "alle 30 Sekunden", "jede Sekunde".
QString everyInterval(std::int64_t ms);

} // namespace watch
