#pragma once

// The least an incremental walk must do, as a floor to measure the engine against: list
// each folder relative to its open parent and read every other entry's marker relative to
// its open folder; nothing else (no list kept, no signals, no links followed).

#include <cstddef>
#include <string>

namespace bench {

struct FloorResult {
    std::size_t files = 0;   // entries that are not folders
    std::size_t pending = 0; // of them, those whose marker reads "pending"
    bool ok = true;
    // How the marker was read: "getxattrat" (Linux 6.13 and later) or "/proc".
    const char* method = "";
};

FloorResult floorWalk(const std::string& root);

} // namespace bench
