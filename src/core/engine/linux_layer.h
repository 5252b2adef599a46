#pragma once

#include "file_layer.h"

#ifdef __linux__
#include "file_copier.h"
#include "unique_fd.h"

#include <functional>
#include <string>
#include <vector>

namespace copy_engine {

// A folder of the walk's tree, kept open with the folders above it, so that moving to the
// next folder in walk order opens only what differs, each relative to its open parent.
class FolderCursor {
public:
    FolderCursor() = default;
    FolderCursor(const FolderCursor&) = delete;
    FolderCursor& operator=(const FolderCursor&) = delete;
    ~FolderCursor() { close(); }

    // `rootFd` stays the caller's. With `create`, missing folders are made on the way.
    void reset(const FolderTree* tree, int rootFd, bool create);
    std::error_code moveTo(std::uint32_t folder, std::uint32_t& failedAt);
    int fd() const { return m_levels.back().fd; }

private:
    struct Level {
        std::uint32_t folder;
        int fd;
    };
    void popTo(std::size_t size);
    void close() { popTo(0); }

    const FolderTree* m_tree = nullptr;
    bool m_create = false;
    std::vector<Level> m_levels; // [0] is the root
    std::vector<std::uint32_t> m_chain;
};

// The Linux file layer: descriptors relative to open folders, the kernel's copy, unnamed
// temporary files, extended attributes.
class LinuxLayer final : public FileLayer {
public:
    // Paths as the system's bytes.
    LinuxLayer(std::string source, std::string destination);

    std::error_code openSource() override;
    std::error_code openDestination() override;
    std::size_t walk(const WalkRules& rules, FileList& out, WalkCallbacks& callbacks) override;
    std::error_code enterSource(std::uint32_t folder, std::uint32_t& failedAt) override;
    std::error_code enterDestination(std::uint32_t folder, std::uint32_t& failedAt) override;
    EntryOutcome copy(const char* name) override;
    MarkResult mark(const std::string& system, const std::string& path) override;

    // For tests: called between a copy's last check of its source and the marking, by
    // every layer. Set it while no worker runs.
    static void setBeforeMarkHook(std::function<void()> hook);

private:
    std::string m_sourcePath;
    std::string m_destinationPath;
    UniqueFd m_sourceRoot;
    UniqueFd m_destinationRoot;
    FolderCursor m_source;
    FolderCursor m_destination;
    FileCopier m_copier;
    UniqueFd m_copied; // the source file just copied, kept open for its marking
};

} // namespace copy_engine
#endif
