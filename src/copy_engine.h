#pragma once

// The copy engine's decisions (walk, select, copy one file, mark) as plain functions, so
// that they can be used and tested without a thread. Paths are the bytes the system
// gives; texts are made from them only for what is shown.

#include "config.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace copy_engine {

// The engine has two file layers: the Linux one (descriptors, kernel copy, unnamed
// temporary files, extended attributes), built and used only on Linux, and a portable one
// on the standard library alone (namespace `portable` below), used everywhere else.

// ---------------------------------------------------------------------------------------
// Small helpers

#ifdef __linux__
// Owns a file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int m_fd = -1;
};
#endif

// The system's description of an error number.
QString errorDescription(int error);
// "<description>: <path>", the text of a failed file operation.
QString failureText(int error, std::string_view path);
// A path or name for display (bytes as the engine keeps them: the system's own, on
// Windows UTF-8).
QString displayPath(std::string_view bytes);

// The operating system's name as the program decides by it: "Linux", "Windows", "Darwin", ...
const std::string& systemName();

// ---------------------------------------------------------------------------------------
// Walk

enum class EntryKind : std::uint8_t {
    File,    // a regular file
    Link,    // a link to a file, or a link whose target is missing
    Special, // a FIFO, socket or device (or a link to one): never opened
};

// The entries a walk collected, in walk order. Kept compact (one buffer for all names)
// because a home folder can hold millions of files.
class FileList {
public:
    std::size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    // Index of the entry's folder; entries of one folder are consecutive.
    std::uint32_t folderIndex(std::size_t i) const { return m_entries[i].folder; }
    // The entry's folder relative to the walked folder ("" for the walked folder itself).
    const std::string& folder(std::size_t i) const { return m_folders[m_entries[i].folder]; }
    const std::string& folderAt(std::uint32_t index) const { return m_folders[index]; }
    const char* name(std::size_t i) const { return m_names.data() + m_entries[i].name; }
    EntryKind kind(std::size_t i) const { return m_entries[i].kind; }
    std::string relativePath(std::size_t i) const;

    void clear();
    std::uint32_t addFolder(std::string relative);
    void add(std::uint32_t folder, std::string_view name, EntryKind kind);

private:
    struct Entry {
        std::uint64_t name; // offset into m_names (NUL-terminated)
        std::uint32_t folder;
        EntryKind kind;
    };
    std::vector<std::string> m_folders;
    std::string m_names;
    std::vector<Entry> m_entries;
};

// Called after each collected entry with the count so far.
using FoundCallback = std::function<void(std::size_t count)>;

#ifdef __linux__
// Walks `source` depth first: the entries of a folder in the order the system lists them,
// then each of its subfolders in turn with everything below it. Every entry that is not a
// folder is collected. Links to folders are neither followed nor collected (`source`
// itself may be such a link). Folders that cannot be listed are skipped; a missing source
// yields nothing. Folders in `excluded` (absolute paths) are left out with a trace line.
void walk(const std::filesystem::path& source, const std::vector<std::filesystem::path>& excluded,
          FileList& out, const FoundCallback& found = {});
#endif

// ---------------------------------------------------------------------------------------
// Selection

// Whether a marker value reads "pending" once surrounding white space is removed.
bool isPendingValue(std::string_view value);

// Whether the Windows archive attribute bits (as GetFileAttributes returns them) mark a
// file as changed since its last backup.
bool archiveBitPending(std::uint32_t attributes);

// Whether the file is copied in this run. Full: always. Incremental: on Windows when its
// archive attribute is set, elsewhere when its `user.backup` attribute reads "pending"; a
// file without the attribute is not copied.
bool selectForCopy(BackupMode mode, std::string_view system, const char* path);

// ---------------------------------------------------------------------------------------
// Copy one file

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

#ifdef __linux__
// Copies regular files the way the best copy tools do on Linux: content by the kernel
// (falling back to a read/write loop with a large buffer, holes kept), times to the
// nanosecond, extended attributes, permission bits. The copy grows in an unnamed file in
// the destination folder (or under a temporary name where the file system cannot make
// one) and takes its final name only once complete. One copier serves one thread; it
// keeps its buffers between files.
class FileCopier {
public:
    FileCopier();
    ~FileCopier();
    FileCopier(const FileCopier&) = delete;
    FileCopier& operator=(const FileCopier&) = delete;

    // Copies `srcName` (relative to the folder `srcDir`; a link is followed) to `dstName`
    // in the folder `dstDir`, replacing an existing file. On success `source` keeps the
    // opened source file, so it can be marked without looking it up again.
    CopyOutcome copy(int srcDir, const char* srcName, int dstDir, const char* dstName,
                     UniqueFd& source);

    // For tests: bypass the kernel copy and use the read/write loop.
    void setKernelCopy(bool enabled) { m_kernelCopy = enabled; }
    // For tests: write under a temporary name even where unnamed files are possible.
    void setUnnamedTemp(bool enabled) { m_unnamedTemp = enabled; }
    // For tests: called when a file's content is written, before its metadata, by every
    // copier created afterwards (also the worker's). Set it while no worker runs.
    static void setAfterContentHook(std::function<void()> hook);

private:
    // Each returns false with `error` set and `atDestination` telling which side failed.
    bool copyRange(int in, int out, std::int64_t offset, std::int64_t length, int& error,
                   bool& atDestination);
    bool copyToEnd(int in, int out, int& error, bool& atDestination);
    bool copyContent(int in, int out, std::int64_t size, std::int64_t blocks, int& error,
                     bool& atDestination);
    bool copyXattrs(int in, int out, int& error, bool& atDestination);

    std::unique_ptr<char[]> m_buffer; // read/write loop
    std::unique_ptr<char[]> m_names;  // attribute names
    std::unique_ptr<char[]> m_value;  // one attribute value
    bool m_kernelCopy = true;
    bool m_unnamedTemp = true;
    std::function<void()> m_afterContent;
};

// Creates `dir` with all missing parents; an existing folder is no error. Returns 0 or
// the error number.
int makeFolders(const std::string& dir);

// Copies one file as the worker does (creating the destination's folder), without
// marking. For tests and tools; the worker keeps folders open between files instead.
CopyOutcome copyOneFile(const std::filesystem::path& source,
                        const std::filesystem::path& destination, FileCopier* copier = nullptr);
#endif

// ---------------------------------------------------------------------------------------
// Marking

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

// ---------------------------------------------------------------------------------------
// Portable file layer: the walk and the copy of one file on std::filesystem alone, for
// the systems without the Linux layer. Same meaning as far as the system allows; it does
// not carry extended attributes (nor the access time), and it cannot tell every failure's
// side as surely, since a library call may fail on either side.

namespace portable {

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

} // namespace portable

} // namespace copy_engine
