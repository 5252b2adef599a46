#pragma once

namespace copy_engine {

// What became of one file's copy, in either file layer.
struct CopyOutcome {
    enum class Status {
        Copied,     // content and metadata in place under the final name
        NotRegular, // not a regular file when opened: nothing copied
        Failed,     // `error` tells why; nothing left under a temporary name
    };
    Status status = Status::Failed;
    // The source changed while it was copied (size or modification time differ before
    // and after): the copy may be torn and the source must not be marked.
    bool changed = false;
    int error = 0;
    bool atDestination = false; // the failing operation concerned the destination
};

} // namespace copy_engine
