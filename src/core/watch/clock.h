#pragma once

// Time as change marking compares it: nanoseconds, on the clock that stamps a file's ctime.

#include <cstdint>
#include <string>

namespace watch {

// ctime is stamped from the kernel's coarse clock, which can lag the precise one by a tick;
// a moment recorded as "known" is moved back by this much so no change just after it
// can carry an older stamp.
inline constexpr std::int64_t kCtimeMarginNs = 2'000'000'000;

std::int64_t realtimeNs();
std::int64_t boottimeNs();   // since boot, suspend included; never set back
const std::string& bootId(); // changes with every boot

} // namespace watch
