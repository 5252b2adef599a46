#pragma once

// What change marking knew of one source folder at its last complete look: the moment up
// to which it missed no change, and every folder below it with the place it was seen at.
// One file per source folder, "<watch>/roots/<key>.state", replaced whole (written under
// a temporary name, then renamed).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace watch {

struct FolderRecord {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint64_t parentDev = 0; // 0 and 0 for the source folder itself
    std::uint64_t parentIno = 0;
    std::uint64_t nameHash = 0;
};

std::uint64_t nameHash(std::string_view name);

struct RootState {
    std::string root; // normalised source folder
    std::int64_t knownUntilNs = 0;
    std::int64_t savedBoottimeNs = 0;
    std::string bootId;
    std::vector<FolderRecord> folders; // sorted by dev, ino (see sortFolders)

    void sortFolders();
    // Whether this folder was seen at this place (same parent folder, same name).
    bool seenAt(const FolderRecord& folder) const;
};

// The state of `root`, or nothing when there is none or it cannot be read.
std::optional<RootState> loadRootState(const std::string& root);
// Returns false when the file could not be written (nothing is left half written).
bool saveRootState(const RootState& state);
void removeRootState(const std::string& root);

struct KnownRoot {
    std::string root;
    std::int64_t knownUntilNs;
};
// Every root that has a state, with its moment (headers only).
std::vector<KnownRoot> listRootStates();

// The moment a catch-up may trust: the saved one, or 0 (trust nothing) when the clock was
// set back since it was saved: now before it, or, on the same boot, less wall time passed
// than time since boot.
std::int64_t trustedKnownUntil(const RootState& state, std::int64_t nowNs,
                               std::int64_t boottimeNowNs, const std::string& currentBootId);

} // namespace watch
