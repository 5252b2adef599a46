#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace copy_engine {

enum class EntryKind : std::uint8_t {
    File,    // a regular file
    Link,    // a link to a file, or a link whose target is missing
    Special, // a FIFO, socket or device (or a link to one): never opened
};

// The folders a walk found, as a tree of (parent, name): memory grows with the number of
// folders, not with their depth, and a path is only made when it is shown.
class FolderTree {
public:
    static constexpr std::uint32_t kRoot = 0; // the walked folder itself (empty name)

    FolderTree() { clear(); }
    std::uint32_t add(std::uint32_t parent, std::string_view name);
    std::uint32_t parent(std::uint32_t folder) const { return m_folders[folder].parent; }
    std::string_view name(std::uint32_t folder) const {
        const Folder& f = m_folders[folder];
        return std::string_view(m_names.data() + f.name, f.length);
    }
    std::size_t size() const { return m_folders.size(); }
    // The bytes this tree holds on the heap, its containers' spare room included.
    std::size_t bytesHeld() const;
    // The folder's path relative to the root, joined with '/' ("" for the root).
    std::string path(std::uint32_t folder) const;
    // The folders from the root's child down to `folder` (empty for the root).
    void chain(std::uint32_t folder, std::vector<std::uint32_t>& out) const;
    void clear();

private:
    struct Folder {
        std::uint64_t name; // offset into m_names
        std::uint32_t parent;
        std::uint32_t length;
    };
    std::vector<Folder> m_folders;
    std::string m_names;
};

// The entries a walk keeps for copying, in walk order, packed into large blocks (a kind
// byte and the name per entry, and a folder mark where the folder changes), because a
// home folder can hold millions of files. Entries of one folder are consecutive.
class FileList {
public:
    struct Entry {
        std::uint32_t folder = FolderTree::kRoot;
        EntryKind kind = EntryKind::File;
        const char* name = nullptr; // NUL-terminated, valid while the list lives
    };

    // Reads the entries in order.
    class Reader {
    public:
        explicit Reader(const FileList& list) : m_list(&list) {}
        bool next(Entry& entry);

    private:
        const FileList* m_list;
        std::size_t m_block = 0;
        std::size_t m_offset = 0;
        std::uint32_t m_folder = FolderTree::kRoot;
    };

    FileList();
    FileList(FileList&&) noexcept = default;
    FileList& operator=(FileList&&) noexcept = default;

    FolderTree& folders() { return m_folders; }
    const FolderTree& folders() const { return m_folders; }
    std::size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    Reader reader() const { return Reader(*this); }
    // The bytes the list holds on the heap (the folder tree and the containers' spare
    // room included), to check that it stays small per entry.
    std::size_t bytesHeld() const;
    // The relative paths of all entries, in order (for tests and tools).
    std::vector<std::string> relativePaths() const;

    void add(std::uint32_t folder, std::string_view name, EntryKind kind);
    void clear();

private:
    struct Block {
        std::unique_ptr<char[]> data;
        std::size_t used = 0;
        std::size_t capacity = 0;
    };
    char* reserve(std::size_t bytes);

    FolderTree m_folders;
    std::vector<Block> m_blocks;
    std::size_t m_count = 0;
    std::uint32_t m_lastFolder = FolderTree::kRoot;
};

} // namespace copy_engine
