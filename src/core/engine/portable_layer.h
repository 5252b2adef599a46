#pragma once

// The portable file layer: the walk and the copy of one file on std::filesystem alone, for
// the systems without the Linux layer. Same meaning as far as the system allows; it does
// not carry extended attributes (nor the access time, nor a link's own times), it cannot
// tell every failure's side as surely, since a library call may fail on either side, and
// it works by path, so the system's own path length limits apply.

#include "file_layer.h"

#include <QString>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace copy_engine::portable {

// A path as the bytes a FileList keeps, and back: the system's own bytes, on Windows UTF-8.
std::string toBytes(const std::filesystem::path& path);
std::filesystem::path fromBytes(std::string_view bytes);

// As copy_engine::walk, by path: depth first in listing order; links to folders (and
// Windows junctions) neither followed nor kept, `source` itself may be one; FIFOs,
// sockets and devices kept as Special; what the rules leave out left out with a trace line.
// Names are kept as toBytes gives them. Returns the number of entries counted.
std::size_t walk(const std::filesystem::path& source, const WalkRules& rules, FileList& out,
                 WalkCallbacks& callbacks);

// Copies the regular file `source` (a link is followed; a link whose target is missing is
// recreated as a link) to `destination`, whose folder exists, replacing a file of that
// name: content, modification time and permission bits go to a temporary name in the
// destination folder, which is renamed into place only when all are set, and removed on
// failure.
EntryOutcome copyFile(const std::filesystem::path& source,
                      const std::filesystem::path& destination);

// Creates `dir` with all missing parents; an existing folder is no error.
std::error_code makeFolders(const std::filesystem::path& dir);

// For tests: called when a file's content is written, before its metadata. Set it while
// no worker runs.
void setAfterContentHook(std::function<void()> hook);

class PortableLayer final : public FileLayer {
public:
    PortableLayer(std::filesystem::path source, std::filesystem::path destination);

    std::error_code openSource() override;
    std::error_code openDestination() override;
    std::size_t walk(const WalkRules& rules, FileList& out, WalkCallbacks& callbacks) override;
    std::error_code enterSource(std::uint32_t folder, std::uint32_t& failedAt) override;
    std::error_code enterDestination(std::uint32_t folder, std::uint32_t& failedAt) override;
    EntryOutcome copy(const char* name) override;
    MarkResult mark(const std::string& system, const std::string& path) override;

private:
    std::filesystem::path m_source;
    std::filesystem::path m_destination;
    const FolderTree* m_tree = nullptr;
    std::filesystem::path m_sourceFolder;
    std::filesystem::path m_destinationFolder;
};

} // namespace copy_engine::portable
