#pragma once

#include "file_layer.h"

namespace copy_engine {

#ifdef __linux__
// Walks the open folder `rootFd` depth first: the entries of a folder in the order the
// system lists them, then each of its subfolders in turn with everything below it. Every
// folder is opened relative to its open parent, so neither the length of a path nor the
// depth of the tree limits the walk. Entries that are not folders are counted and, as the
// rules say, kept; links to folders are neither followed nor kept. `rootPath` is the
// source's path, for the trace of a folder left out.
std::size_t walk(int rootFd, const std::string& rootPath, const WalkRules& rules, FileList& out,
                 WalkCallbacks& callbacks);

// Raises this process's limit of open files to what the system allows, once: a walk holds
// one open folder per level of the tree.
void raiseOpenFileLimit();
#endif

} // namespace copy_engine
