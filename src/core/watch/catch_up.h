#pragma once

// The catch-up: finds below one source folder every file changed while nobody watched and
// marks it "pending". A file is pending when it has no marker; when its ctime is newer
// than the moment the last look knew it missed nothing, unless it equals the file's
// record in the journal of "done" markings; or when it lies below a folder not seen at
// that place before (new, renamed or moved in). A source folder without a state is new
// as a whole. A complete catch-up saves the folder's new state.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace watch {

struct CatchUpOptions {
    std::vector<std::string> excluded; // folders left out (the sets' target folders)
    // Called every few hundred files with the number of files looked at so far.
    std::function<void(std::uint64_t files)> progress;
    const std::atomic<bool>* cancel = nullptr; // stops the walk; no state is saved then
};

struct CatchUpResult {
    std::uint64_t files = 0;   // regular files looked at
    std::uint64_t folders = 0; // folders walked
    std::uint64_t marked = 0;  // set to "pending"
    std::uint64_t failed = 0;  // could not be marked (traced)
    bool newRoot = false;      // no usable state: everything pending
    bool clockSetBack = false; // the saved moment was not trusted
    bool complete = false;     // walked to the end (and the state saved)
    std::int64_t startedNs = 0;
};

CatchUpResult catchUp(const std::string& root, const CatchUpOptions& options = {});

} // namespace watch
