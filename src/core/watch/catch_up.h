#pragma once

// The catch-up: finds below one source folder every file changed while nobody watched and
// marks it "pending". A file is pending when it has no marker; when its ctime is newer
// than the moment the last look knew it missed nothing, unless it equals the file's
// record in the journal of "done" markings; or when it lies below a folder not seen at
// that place before (new, renamed or moved in). A source folder without a state is new
// as a whole. A complete catch-up saves the folder's new state.
//
// Where the marker cannot have changed it is not read: a file whose ctime equals its
// "done" record, and a file older than the last complete walk in a folder whose entries
// are older too (that walk met it, and left it with a marker).

#include "root_state.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace watch {

// A folder below the source folder, with its place (parent folder and name).
struct FolderBelow {
    std::string path;
    FolderRecord place; // parentDev, parentIno and nameHash
};

struct CatchUpOptions {
    std::vector<std::string> excluded; // folders left out (the sets' target folders)
    // Called every few hundred files with the number of files looked at so far.
    std::function<void(std::uint64_t files)> progress;
    const std::atomic<bool>* cancel = nullptr; // stops the walk; no state is saved then
    // Only these folders (with all below them), the parts of the source folder no watch
    // covers: decided by the source folder's state, which is not saved; the folders met
    // come back in the result, for the watcher to save with those it watches.
    std::vector<FolderBelow> only;
};

struct CatchUpResult {
    std::uint64_t files = 0;   // regular files looked at
    std::uint64_t folders = 0; // folders walked
    std::uint64_t marked = 0;  // set to "pending"
    std::uint64_t failed = 0;  // could not be marked (traced)
    bool newRoot = false;      // no usable state: everything pending
    bool clockSetBack = false; // the saved moment was not trusted
    bool complete = false;     // walked to the end (and, without `only`, the state saved)
    std::int64_t startedNs = 0;
    std::vector<FolderRecord> met; // with `only`: the folders met, in no order
};

CatchUpResult catchUp(const std::string& root, const CatchUpOptions& options = {});

} // namespace watch
