#pragma once

// What one folder's copy leaves for whoever shows the run: its counts and every entry it
// could not back up, with the reason.

#include <QString>

#include <cstdint>
#include <vector>

namespace copy_engine {

struct EntryProblem {
    enum class Kind {
        NotBackedUp,       // could not be read or written: not in the backup
        ChangedDuringCopy, // copied, but it kept changing: the copy may be torn, not marked
        NotMarked,         // copied, but the marker could not be set: copied again next time
    };
    Kind kind = Kind::NotBackedUp;
    QString path;   // the source entry
    QString reason; // the system's description, with the destination's path if it failed
    QString text;   // "<description>: <the path that failed>", as the folder's end names it
};

struct FolderResult {
    enum class Outcome {
        Running,
        Completed,      // every entry taken care of (some may have changed meanwhile)
        WithProblems,   // completed, but entries could not be backed up
        Stopped,        // by the user
        Failed,         // ended early: the source is missing, the target cannot take more
    };
    Outcome outcome = Outcome::Running;
    std::int64_t copied = 0;
    std::int64_t notBackedUp = 0;
    std::int64_t changed = 0;
    std::int64_t notMarked = 0;
    QString error; // Failed: the error text
    std::vector<EntryProblem> problems;
};

} // namespace copy_engine
