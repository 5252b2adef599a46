#pragma once

#include "file_layer.h"

#ifdef __linux__
#include "unique_fd.h"

#include <sys/stat.h>
#endif

#include <cstdint>
#include <filesystem>
#include <vector>
#include <functional>
#include <memory>
#include <string>

namespace copy_engine {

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
    // in the folder `dstDir`, replacing an existing file. A link whose target is missing is
    // recreated as a link. On success `source` keeps the opened source file, so it can be
    // marked without looking it up again.
    EntryOutcome copy(int srcDir, const char* srcName, int dstDir, const char* dstName,
                      UniqueFd& source);

    // Whether the source of the last copy already carried the marker "done" and did not
    // change while it was copied; sourceAfterCopy() is its state just after the copy.
    bool sourceAlreadyMarked() const { return m_sourceReadDone; }
    const struct stat& sourceAfterCopy() const { return m_sourceAfter; }

    // For tests: bypass the kernel copy and use the read/write loop.
    void setKernelCopy(bool enabled) { m_kernelCopy = enabled; }
    // For tests: write under a temporary name even where unnamed files are possible.
    void setUnnamedTemp(bool enabled) { m_unnamedTemp = enabled; }
    // For tests: name an unnamed file through /proc, as on kernels before 6.10.
    void setLinkThroughProc(bool enabled) { m_linkThroughProc = enabled; }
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
    EntryOutcome copyLink(int srcDir, const char* srcName, int dstDir, const char* dstName,
                          const struct stat& own);

    std::unique_ptr<char[]> m_buffer; // read/write loop
    std::vector<char> m_names;        // attribute names, grown on demand
    std::vector<char> m_value;        // one attribute value, grown on demand
    bool m_sourceReadDone = false;    // the last copy's source read "done" and stayed so
    struct stat m_sourceAfter {};     // the last copy's source, just after the copy
    bool m_kernelCopy = true;
    bool m_unnamedTemp = true;
    bool m_linkThroughProc = false;
    std::function<void()> m_afterContent;
};

// Creates `dir` with all missing parents; an existing folder is no error. Returns 0 or
// the error number.
int makeFolders(const std::string& dir);

// Copies one file as the worker does (creating the destination's folder), without
// marking. For tests and tools; the worker keeps folders open between files instead.
EntryOutcome copyOneFile(const std::filesystem::path& source,
                        const std::filesystem::path& destination, FileCopier* copier = nullptr);
#endif

} // namespace copy_engine
