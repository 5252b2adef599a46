/*
 * Loads, saves, lists and checks the per-root state files kept under rootsDir(), each named by the
 * rootKey of its root. A file holds a fixed header (magic, version, the lengths of root and boot
 * id, three moments, the folder count), then the root text, the boot id and the FolderRecord array
 * as raw bytes. loadRootState rejects any file whose header, root or payload size does not match,
 * and clamps markersKnownNs to knownUntilNs. The lookups of RootState need folders ordered by dev,
 * then ino, which sortFolders establishes.
 */
#include "root_state.h"

#include "binary_file.h"
#include "clock.h"
#include "fspath.h"
#include "watch_paths.h"

#include <QDir>

#include <algorithm>
#include <tuple>

#include <unistd.h>

namespace watch {

namespace {
// A file whose first bytes or version differ is treated as having no state at all, so a change of
// layout needs a new kVersion.
constexpr char kMagic[8] = {'M', 'O', 'V', 'R', 'A', '9', 'R', 'S'};
constexpr std::uint32_t kVersion = 2;
// Wall time may lag time since boot by this much (slewing, rounding) before it counts as
// set back.
constexpr std::int64_t kClockToleranceNs = 5'000'000'000;

// The name holds only the root's hashed key, so the root text itself is also stored and compared
// on load.
std::string statePath(const std::string& root) {
    return toFsPath(QDir(rootsDir()).filePath(rootKey(root) + QStringLiteral(".state"))).native();
}

// Records are ordered and matched by (dev, ino) alone; one folder seen at several places gives
// several records with equal identity, which seenAt tells apart.
auto identity(const FolderRecord& f) {
    return std::tie(f.dev, f.ino);
}

struct Header {
    std::string root;
    std::int64_t knownUntilNs = 0;
    std::int64_t markersKnownNs = 0;
    std::int64_t savedBoottimeNs = 0;
    std::string bootId;
    std::uint64_t count = 0;
};

// Reads in the order saveRootState writes: both lengths come before the moments, but their texts
// come after the count. Returns false on a wrong magic or version or when the bytes run out,
// leaving h partly filled.
bool readHeader(Reader& in, Header& h) {
    const std::string magic = in.bytes(sizeof kMagic);
    if (!in.ok() || magic != std::string(kMagic, sizeof kMagic) ||
        in.get<std::uint32_t>() != kVersion)
        return false;
    const auto rootLength = in.get<std::uint32_t>();
    const auto bootLength = in.get<std::uint32_t>();
    h.knownUntilNs = in.get<std::int64_t>();
    h.markersKnownNs = in.get<std::int64_t>();
    h.savedBoottimeNs = in.get<std::int64_t>();
    h.count = in.get<std::uint64_t>();
    h.root = in.bytes(rootLength);
    h.bootId = in.bytes(bootLength);
    return in.ok();
}
} // namespace

// Each byte is folded in as unsigned, so a name's hash does not depend on whether char is signed.
// Stored records are matched by this value, so changing the constants would make every saved
// record miss in seenAt.
std::uint64_t nameHash(std::string_view name) {
    std::uint64_t h = 1469598103934665603ull; // FNV-1a
    for (const char c : name) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    return h;
}

void RootState::sortFolders() {
    std::sort(folders.begin(), folders.end(), [](const FolderRecord& a, const FolderRecord& b) {
        return identity(a) < identity(b);
    });
}

// Binary search to the first record of this identity, then a linear scan of that run of equal
// identities for one whose parent and name hash also match.
const FolderRecord* RootState::seenAt(const FolderRecord& folder) const {
    auto it = std::lower_bound(
        folders.begin(), folders.end(), folder,
        [](const FolderRecord& a, const FolderRecord& b) { return identity(a) < identity(b); });
    for (; it != folders.end() && identity(*it) == identity(folder); ++it) {
        if (it->parentDev == folder.parentDev && it->parentIno == folder.parentIno &&
            it->nameHash == folder.nameHash)
            return &*it;
    }
    return nullptr;
}

// Returns the first record of a run with this identity; among several, which one comes first
// depends on std::sort, which is not stable.
const FolderRecord* RootState::find(std::uint64_t dev, std::uint64_t ino) const {
    FolderRecord probe;
    probe.dev = dev;
    probe.ino = ino;
    auto it = std::lower_bound(
        folders.begin(), folders.end(), probe,
        [](const FolderRecord& a, const FolderRecord& b) { return identity(a) < identity(b); });
    return it != folders.end() && identity(*it) == identity(probe) ? &*it : nullptr;
}

std::optional<RootState> loadRootState(const std::string& root) {
    std::string bytes;
    if (!readWholeFile(statePath(root), bytes))
        return std::nullopt;
    Reader in(bytes);
    Header h;
    // The payload must be exactly count records, so a truncated or extended file is dropped rather
    // than misread. Example: count 3 with 48-byte records needs exactly 144 bytes after the header
    // and texts.
    if (!readHeader(in, h) || h.root != root || in.remaining() != h.count * sizeof(FolderRecord))
        return std::nullopt;
    RootState state;
    state.root = h.root;
    state.knownUntilNs = h.knownUntilNs;
    // Brings a stored markersKnownNs later than knownUntilNs back to it, keeping the rule that it
    // is never after knownUntilNs.
    state.markersKnownNs = std::min(h.markersKnownNs, h.knownUntilNs);
    state.savedBoottimeNs = h.savedBoottimeNs;
    state.bootId = h.bootId;
    state.folders.resize(h.count);
    // A raw copy works because FolderRecord is six plain 64-bit integers; the file is therefore
    // tied to this machine's byte order.
    std::memcpy(state.folders.data(), bytes.data() + in.position(), in.remaining());
    return state;
}

bool saveRootState(const RootState& state) {
    std::string out;
    // 64 covers the fixed header: 8 magic bytes, three 4-byte fields and four 8-byte ones, 52
    // bytes in all.
    out.reserve(64 + state.root.size() + state.folders.size() * sizeof(FolderRecord));
    out.append(kMagic, sizeof kMagic);
    putValue(out, kVersion);
    putValue(out, std::uint32_t(state.root.size()));
    putValue(out, std::uint32_t(state.bootId.size()));
    putValue(out, state.knownUntilNs);
    putValue(out, state.markersKnownNs);
    putValue(out, state.savedBoottimeNs);
    putValue(out, std::uint64_t(state.folders.size()));
    out += state.root;
    out += state.bootId;
    out.append(reinterpret_cast<const char*>(state.folders.data()),
               state.folders.size() * sizeof(FolderRecord));
    return writeWholeFile(statePath(state.root), out);
}

// The result of unlink is ignored, so a root without a state file is not an error.
void removeRootState(const std::string& root) {
    ::unlink(statePath(root).c_str());
}

// Parses only the header of each file, so a file with a damaged folder array still lists; files
// whose header fails are skipped.
std::vector<KnownRoot> listRootStates() {
    std::vector<KnownRoot> out;
    const QDir dir(rootsDir());
    for (const QString& name :
         dir.entryList({QStringLiteral("*.state")}, QDir::Files | QDir::NoDotAndDotDot)) {
        std::string bytes;
        if (!readWholeFile(toFsPath(dir.filePath(name)).native(), bytes))
            continue;
        Reader in(bytes);
        Header h;
        if (readHeader(in, h))
            out.push_back({h.root, h.knownUntilNs});
    }
    return out;
}

std::int64_t trustedKnownUntil(const RootState& state, std::int64_t nowNs,
                               std::int64_t boottimeNowNs, const std::string& currentBootId) {
    // A wall clock now before the saved moment means it was set back: nothing is trusted.
    if (nowNs < state.knownUntilNs)
        return 0;
    // The two clocks are compared only on the same boot; with no boot id, another boot, or boot
    // time lower than saved, this check is skipped and the saved moment is trusted.
    if (!currentBootId.empty() && state.bootId == currentBootId &&
        boottimeNowNs >= state.savedBoottimeNs) {
        const std::int64_t sinceBoot = boottimeNowNs - state.savedBoottimeNs;
        // The saved moment lies kCtimeMarginNs before the save.
        const std::int64_t wall = nowNs - state.knownUntilNs - kCtimeMarginNs;
        // Example: saved at boot time 100 s and now at 400 s, so 300 s passed; if only 200 s of
        // wall time passed since the save, 200 + 5 < 300 and the clock was set back.
        if (wall + kClockToleranceNs < sinceBoot)
            return 0;
    }
    return state.knownUntilNs;
}

} // namespace watch
