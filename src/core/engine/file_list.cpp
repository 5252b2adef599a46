#include "file_list.h"

namespace copy_engine {

void joinInto(std::string& out, const std::string& base, std::string_view relative) {
    out.assign(base);
    if (relative.empty())
        return;
    if (!out.empty() && out.back() != '/')
        out += '/';
    out.append(relative);
}

std::string FileList::relativePath(std::size_t i) const {
    std::string path;
    joinInto(path, folder(i), name(i));
    return path;
}

void FileList::clear() {
    m_folders.clear();
    m_names.clear();
    m_entries.clear();
}

std::uint32_t FileList::addFolder(std::string relative) {
    m_folders.push_back(std::move(relative));
    return std::uint32_t(m_folders.size() - 1);
}

void FileList::add(std::uint32_t folder, std::string_view name, EntryKind kind) {
    m_entries.push_back({std::uint64_t(m_names.size()), folder, kind});
    m_names.append(name);
    m_names.push_back('\0');
}

} // namespace copy_engine
