#pragma once

// What change marking knew of one source folder at its last complete look: the moment up
// to which it missed no change, the moment up to which every file met had a marker, and
// every folder below it with the place it was seen at. One file per source folder,
// "<watch>/roots/<key>.state", replaced whole (written under a temporary name, then
// renamed).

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
    std::uint64_t flags = 0;
};

// A file of this folder had no marker and could not be marked: its marker must be read
// again, whatever its ctime.
inline constexpr std::uint64_t kFolderHasUnmarkedFile = 1;

std::uint64_t nameHash(std::string_view name);

struct RootState {
    std::string root; // normalised source folder
    std::int64_t knownUntilNs = 0;
    // The start of the last complete walk (less the ctime margin). Every file it met had
    // a marker after it, or its folder is flagged; an attribute cannot change without
    // moving the ctime, so a file whose ctime is older, in a folder whose entries are
    // older too, still has one. Never after knownUntilNs.
    std::int64_t markersKnownNs = 0;
    std::int64_t savedBoottimeNs = 0;
    std::string bootId;
    std::vector<FolderRecord> folders; // sorted by dev, ino (see sortFolders)

    void sortFolders();
    // The record of this folder if it was seen at this place (same parent folder, same
    // name), else null.
    const FolderRecord* seenAt(const FolderRecord& folder) const;
    // The record of the folder with this identity, wherever it was seen, else null.
    const FolderRecord* find(std::uint64_t dev, std::uint64_t ino) const;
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
