#pragma once

// The list of entries a run could not back up (or not mark), one a line, in a text file of
// the per-user log folder, so that it outlives the run dialog and can be read by anyone.

#include "folder_result.h"

#include <QString>

#include <vector>

// What one source folder of a run came to, in a few words: its count and what went wrong,
// or the error that ended it. `started` is false for an empty entry.
QString folderSummary(bool started, const QString& outcome,
                      const copy_engine::FolderResult& result);

// One line of the list: what became of the entry, its path, and why.
QString reportLine(const copy_engine::EntryProblem& problem);

// Writes the lines of `problems` to "<run folder name>_nicht_gesichert.txt" in the log
// folder, whole or not at all. Returns its path; on failure an empty text and `error`.
QString writeRunReport(const QString& runFolderName,
                       const std::vector<copy_engine::EntryProblem>& problems, QString* error);
