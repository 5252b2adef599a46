#pragma once

// What the worker asks of a file layer: the Linux one (descriptors relative to open
// folders, the kernel's copy, unnamed temporary files, extended attributes) or the
// portable one (std::filesystem paths). The worker itself decides what an outcome means
// for the folder, so both layers behave alike.

#include "file_list.h"
#include "marker.h"

#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace copy_engine {

// What a walk leaves out and keeps.
struct WalkRules {
    // Folders (paths as bytes) left out with everything below them, and whose run folders
    // are left out: a target inside the source, or the source itself as target, never
    // copies earlier runs again.
    std::vector<std::string> excluded;
    // Incremental: keep only the files whose marker reads "pending"; the rest only count.
    bool pendingOnly = false;
    std::string system; // whose marker rules apply
};

struct WalkCallbacks {
    // After each entry that is not a folder, with the number counted so far.
    std::function<void(std::size_t counted)> found;
    // An entry (a folder that cannot be listed or opened, a marker that cannot be read)
    // that cannot be backed up; `relative` is its path below the walked folder.
    std::function<void(const std::string& relative, const std::error_code& error)> problem;
};

// What became of one entry's copy.
struct EntryOutcome {
    enum class Status {
        Copied,     // content and metadata in place under the final name
        LinkCopied, // a link whose target is missing, recreated as a link
        NotRegular, // not a regular file when opened: nothing copied
        Gone,       // removed since the walk: nothing copied
        Failed,     // `error` tells why; nothing left under a temporary name
    };
    Status status = Status::Failed;
    // The source changed while it was copied (size, modification or change time differ
    // before the copy and just before the marking): the copy may be torn and the source
    // must not be marked.
    bool changed = false;
    std::error_code error;
    bool atDestination = false; // the failing operation concerned the destination

    static EntryOutcome of(Status status) {
        EntryOutcome outcome;
        outcome.status = status;
        return outcome;
    }
    static EntryOutcome failed(std::error_code error, bool atDestination) {
        EntryOutcome outcome = of(Status::Failed);
        outcome.error = error;
        outcome.atDestination = atDestination;
        return outcome;
    }
};

// Whether an error at the destination means it cannot take more (full, read-only, gone,
// disconnected): the folder ends, since every further file would fail the same way.
bool targetExhausted(const std::error_code& error);

// Whether a failure to set permission bits only says the destination keeps none (FAT,
// exFAT and some network shares): the bits are left out and the file is kept.
bool permissionsUnsupported(const std::error_code& error);

class FileLayer {
public:
    virtual ~FileLayer() = default;

    // Opens the source folder (a link to a folder is followed). An error of "not found"
    // or "not a folder" means the source is missing.
    virtual std::error_code openSource() = 0;
    // Creates the destination folder with its parents and opens it.
    virtual std::error_code openDestination() = 0;
    // Collects what the rules keep below the source into `out` and returns the number of
    // entries counted (kept or not) that are not folders.
    virtual std::size_t walk(const WalkRules& rules, FileList& out, WalkCallbacks& callbacks) = 0;

    // Makes `folder` (of the walk's tree) the current source folder. On failure
    // `failedAt` names the folder that could not be opened (it or an ancestor).
    virtual std::error_code enterSource(std::uint32_t folder, std::uint32_t& failedAt) = 0;
    // Makes `folder` the current destination folder, creating what is missing.
    virtual std::error_code enterDestination(std::uint32_t folder, std::uint32_t& failedAt) = 0;
    // Copies `name` of the current source folder into the current destination folder.
    virtual EntryOutcome copy(const char* name) = 0;
    // Marks the file the last copy copied as backed up; `path` is its path for the texts.
    virtual MarkResult mark(const std::string& system, const std::string& path) = 0;
};

} // namespace copy_engine
