#pragma once

// Portable file layer: the walk and the copy of one file on std::filesystem alone, for
// the systems without the Linux layer. Same meaning as far as the system allows; it does
// not carry extended attributes (nor the access time), and it cannot tell every failure's
// side as surely, since a library call may fail on either side.

#include "copy_outcome.h"
#include "file_list.h"

#include <QString>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace copy_engine::portable {

// A path as the bytes a FileList keeps, and back: the system's own bytes, on Windows UTF-8.
std::string toBytes(const std::filesystem::path& path);
std::filesystem::path fromBytes(std::string_view bytes);

// As copy_engine::walk: depth first in listing order; links to folders (and Windows
// junctions) neither followed nor collected, `source` itself may be one; folders that
// cannot be listed skipped; FIFOs, sockets and devices collected as Special; folders in
// `excluded` left out with a trace line. Names are kept as toBytes gives them.
void walk(const std::filesystem::path& source, const std::vector<std::filesystem::path>& excluded,
          FileList& out, const FoundCallback& found = {});

struct Outcome {
    CopyOutcome::Status status = CopyOutcome::Status::Failed;
    bool changed = false;       // as CopyOutcome::changed
    std::error_code error;      // set when Failed
    bool atDestination = false; // the failing operation concerned the destination
};

// Copies the regular file `source` (a link is followed) to `destination`, whose folder
// exists, replacing a file of that name: content, modification time and permission bits
// go to a temporary name in the destination folder, which is renamed into place only
// when all are set, and removed on failure.
Outcome copyFile(const std::filesystem::path& source, const std::filesystem::path& destination);

// Creates `dir` with all missing parents; an existing folder is no error.
std::error_code makeFolders(const std::filesystem::path& dir);

// "<description>: <path>", the text of a failed file operation.
QString failureText(const std::error_code& error, const std::filesystem::path& path);

// For tests: called when a file's content is written, before its metadata. Set it while
// no worker runs.
void setAfterContentHook(std::function<void()> hook);

} // namespace copy_engine::portable
