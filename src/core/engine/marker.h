#pragma once

// The backup marker of a source file: whether an incremental run takes it (selection),
// and marking it as backed up after its copy.

#include "config.h"

#include <QString>

#include <cstdint>
#include <string>
#include <string_view>

namespace copy_engine {

// Whether a marker value reads "pending" once surrounding white space is removed.
bool isPendingValue(std::string_view value);

// Whether the Windows archive attribute bits (as GetFileAttributes returns them) mark a
// file as changed since its last backup.
bool archiveBitPending(std::uint32_t attributes);

// Whether the file is copied in this run. Full: always. Incremental: on Windows when its
// archive attribute is set, elsewhere when its `user.backup` attribute reads "pending"; a
// file without the attribute is not copied.
bool selectForCopy(BackupMode mode, std::string_view system, const char* path);

struct MarkResult {
    enum class Status {
        Marked,      // attribute written / archive attribute cleared
        Failed,      // traced; the file still counts as copied
        Unsupported, // traced; nothing done on this system
        ToolMissing, // the marking tool could not be started: an error of the folder
    };
    Status status = Status::Marked;
    QString error;
};

// Marks a copied source file as backed up: on Linux `user.backup` = "done" (through
// `fd` when given, else by path), on Windows `attrib -A <path>`, started without a
// command interpreter. Writes the trace lines of a failed marking or an unknown system.
// `file` holds the path's bytes.
MarkResult markBackedUp(std::string_view system, const std::string& file, int fd = -1);

} // namespace copy_engine
