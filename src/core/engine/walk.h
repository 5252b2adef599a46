#pragma once

#include "file_list.h"

#include <filesystem>
#include <vector>

namespace copy_engine {

#ifdef __linux__
// Walks `source` depth first: the entries of a folder in the order the system lists them,
// then each of its subfolders in turn with everything below it. Every entry that is not a
// folder is collected. Links to folders are neither followed nor collected (`source`
// itself may be such a link). Folders that cannot be listed are skipped; a missing source
// yields nothing. Folders in `excluded` (absolute paths) are left out with a trace line.
void walk(const std::filesystem::path& source, const std::vector<std::filesystem::path>& excluded,
          FileList& out, const FoundCallback& found = {});
#endif

} // namespace copy_engine
