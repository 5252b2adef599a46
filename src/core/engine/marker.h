#pragma once

// The backup marker of a source file: whether an incremental run takes it (selection),
// and marking it as backed up after its copy. Linux and macOS keep the marker in the
// extended attribute `user.backup`, Windows in the file's archive attribute.

#include "config.h"

#include <QString>

#include <cstdint>
#include <string>
#include <string_view>

namespace copy_engine {

inline constexpr char kMarkerName[] = "user.backup";

// Where a system keeps the marker. Decided by the system's name, so that tests on Linux
// cover every branch.
enum class MarkerMethod {
    Xattr,            // "Linux", "Darwin": the extended attribute
    ArchiveAttribute, // "Windows"
    None,             // anywhere else: an incremental run cannot tell what changed
};
MarkerMethod markerMethod(std::string_view system);

// Why an incremental run cannot work on `system` (its marker cannot be read at all), or
// an empty text where it can: such a run must fail rather than copy nothing and succeed.
QString incrementalRefusal(std::string_view system);

// Whether a marker value reads "pending" once surrounding white space is removed.
bool isPendingValue(std::string_view value);

// Whether the Windows archive attribute bits (as GetFileAttributes returns them) mark a
// file as changed since its last backup.
bool archiveBitPending(std::uint32_t attributes);

// What reading a file's marker found.
enum class MarkerState {
    Pending,    // the value reads "pending"
    NotPending, // another value, no marker, or a file system without such attributes
    Gone,       // the file is no longer there
    Unreadable, // the marker exists but cannot be read (`error` says why)
};
struct MarkerRead {
    MarkerState state = MarkerState::NotPending;
    int error = 0;
};

// Reads the marker of `path` (a link is followed) the way `system` keeps it.
MarkerRead readMarker(std::string_view system, const char* path);

#ifdef __linux__
// Reads the marker of `name` in the open folder `dirFd` (a link is followed), so that
// neither the length of the path nor the depth of the tree limits it.
MarkerRead readMarkerAt(int dirFd, const char* name);
// For tests: read it through the folder's name in /proc, as on kernels before 6.13.
void setMarkerReadThroughProcForTests(bool enabled);
#endif

#if defined(__linux__) || defined(__APPLE__)
// Writes `value` into the marker of the open file `fd`. Setting a user attribute needs
// write permission: a read-only file that belongs to this process's user gets the owner's
// write bit for the write, and its exact mode back right after (also when the write
// fails). Returns 0 or the error number.
int writeMarkerFd(int fd, std::string_view value);
#endif

// Whether the file is copied in this run. Full: always. Incremental: when its marker says
// "pending"; a file without one is not copied.
enum class Selection { Copy, Skip, Gone, Unreadable };
struct SelectResult {
    Selection selection = Selection::Skip;
    int error = 0; // with Unreadable
};
SelectResult selectForCopy(BackupMode mode, std::string_view system, const char* path);

struct MarkResult {
    enum class Status {
        Marked,      // attribute written / archive attribute cleared
        Failed,      // traced; the file still counts as copied
        Unsupported, // traced; nothing done on this system
        ToolMissing, // the marking tool could not be started: an error of the folder
    };
    Status status = Status::Marked;
    QString error;
    // After a marking through a descriptor: the file's identity and change time right
    // after it, so that a watcher can tell this marking from a change (0 when unknown).
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t ctimeSec = 0;
    std::int64_t ctimeNsec = 0;
    // The file was written to after its copy was checked, before it was marked: it was
    // given "pending" back and counts as changed while it was copied.
    bool changedAfterCopy = false;
};

// Marks a copied source file as backed up: on Linux and macOS `user.backup` = "done"
// (through `fd` when given, else by path), on Windows `attrib -A <path>`, started without
// a command interpreter. Writes the trace lines of a failed marking or an unknown system.
// `file` holds the path's bytes.
MarkResult markBackedUp(std::string_view system, const std::string& file, int fd = -1);

} // namespace copy_engine
