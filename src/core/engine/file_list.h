#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace copy_engine {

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

// `base` joined with a relative path with '/' ("" leaves `base` as it is).
void joinInto(std::string& out, const std::string& base, std::string_view relative);

} // namespace copy_engine
