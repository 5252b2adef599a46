/*
 * Stores a walk's results compactly. FolderTree keeps every folder as an offset and length into
 * one shared name string plus its parent's index. FileList appends entries into fixed blocks: a
 * folder mark with the folder's index, then a kind byte and a NUL-terminated name per entry. A
 * mark is written only when the folder changes or a block begins. Reader replays the blocks in
 * order and takes the current folder from the marks.
 */
#include "file_list.h"

#include <algorithm>
#include <cstring>

namespace copy_engine {

namespace {
constexpr std::size_t kBlockSize = std::size_t(256) << 10;
constexpr unsigned char kFolderMark = 0xFF;
} // namespace

std::uint32_t FolderTree::add(std::uint32_t parent, std::string_view name) {
    // Names are concatenated without separators, so the offset and length stored here are the only
    // way back to a name.
    m_folders.push_back({std::uint64_t(m_names.size()), parent, std::uint32_t(name.size())});
    m_names.append(name);
    // A folder's index is its position in order of adding.
    return std::uint32_t(m_folders.size() - 1);
}

std::string FolderTree::path(std::uint32_t folder) const {
    std::vector<std::uint32_t> folders;
    chain(folder, folders);
    std::string out;
    for (const std::uint32_t f : folders) {
        if (!out.empty())
            out += '/';
        out.append(name(f));
    }
    return out;
}

void FolderTree::chain(std::uint32_t folder, std::vector<std::uint32_t>& out) const {
    out.clear();
    // Follows parent links up to kRoot, then reverses the list. For b inside a inside the first
    // folder, the chain is [first, a, b]; the first folder's empty name leaves the output empty,
    // so the path is "a/b".
    for (std::uint32_t f = folder; f != kRoot; f = parent(f))
        out.push_back(f);
    std::reverse(out.begin(), out.end());
}

std::size_t FolderTree::bytesHeld() const {
    // Counts capacity, not size, so reserved but unused memory is included.
    return m_folders.capacity() * sizeof(Folder) + m_names.capacity();
}

void FolderTree::clear() {
    m_folders.clear();
    m_names.clear();
    m_folders.push_back({0, kRoot, 0});
}

FileList::FileList() = default;

char* FileList::reserve(std::size_t bytes) {
    // An entry larger than kBlockSize gets a block of exactly its size.
    if (m_blocks.empty() || m_blocks.back().capacity - m_blocks.back().used < bytes) {
        // Fixed blocks rather than one growing buffer: no copy and no doubled peak when
        // the list grows.
        Block block;
        block.capacity = std::max(kBlockSize, bytes);
        block.data.reset(new char[block.capacity]);
        m_blocks.push_back(std::move(block));
    }
    Block& block = m_blocks.back();
    char* const at = block.data.get() + block.used;
    block.used += bytes;
    return at;
}

void FileList::add(std::uint32_t folder, std::string_view name, EntryKind kind) {
    // The first entry after a clear always gets a mark, even when its folder equals m_lastFolder.
    const bool mark = folder != m_lastFolder || m_blocks.empty();
    // A block always starts with a folder mark, so a reader needs no state across blocks
    // other than the folder.
    const std::size_t entryBytes = 1 + name.size() + 1;
    const std::size_t markBytes = 1 + sizeof(std::uint32_t);
    // Mirrors reserve's test, so when the entry does not fit, the mark lands at the head of the
    // fresh block. For the name "ab" this means 4 entry bytes, plus 5 mark bytes.
    const bool newBlock =
        m_blocks.empty() || m_blocks.back().capacity - m_blocks.back().used <
                                (mark ? markBytes : 0) + entryBytes;
    char* at = reserve((mark || newBlock ? markBytes : 0) + entryBytes);
    if (mark || newBlock) {
        *at++ = char(kFolderMark);
        std::memcpy(at, &folder, sizeof folder);
        at += sizeof folder;
    }
    *at++ = char(kind);
    std::memcpy(at, name.data(), name.size());
    // The NUL lets Reader find the name's end with strlen.
    at[name.size()] = '\0';
    m_lastFolder = folder;
    ++m_count;
}

void FileList::clear() {
    m_folders.clear();
    m_blocks.clear();
    m_count = 0;
    m_lastFolder = FolderTree::kRoot;
}

std::size_t FileList::bytesHeld() const {
    std::size_t bytes = m_folders.bytesHeld() + m_blocks.capacity() * sizeof(Block);
    for (const Block& block : m_blocks)
        bytes += block.capacity;
    return bytes;
}

std::vector<std::string> FileList::relativePaths() const {
    std::vector<std::string> paths;
    paths.reserve(m_count);
    Reader reader(*this);
    Entry entry;
    while (reader.next(entry)) {
        std::string path = m_folders.path(entry.folder);
        if (!path.empty())
            path += '/';
        path += entry.name;
        paths.push_back(std::move(path));
    }
    return paths;
}

bool FileList::Reader::next(Entry& entry) {
    const std::vector<Block>& blocks = m_list->m_blocks;
    for (;;) {
        if (m_block >= blocks.size())
            return false;
        const Block& block = blocks[m_block];
        // A block ends at `used`, not at its capacity.
        if (m_offset >= block.used) {
            ++m_block;
            m_offset = 0;
            continue;
        }
        const char* at = block.data.get() + m_offset;
        // Marks and entries are told apart by their first byte, so no EntryKind may equal 0xFF.
        if (static_cast<unsigned char>(*at) == kFolderMark) {
            std::memcpy(&m_folder, at + 1, sizeof m_folder);
            m_offset += 1 + sizeof m_folder;
            continue;
        }
        entry.folder = m_folder;
        entry.kind = EntryKind(*at);
        entry.name = at + 1;
        // Skips the kind byte, the name and its NUL. `entry.name` points into the block and stays
        // valid only until the list is cleared.
        m_offset += 1 + std::strlen(entry.name) + 1;
        return true;
    }
}

} // namespace copy_engine
