#pragma once

// The source folders change marking looks after, and the folders it leaves out, as the
// database of backup sets names them.

#include <QString>

#include <string>
#include <vector>

namespace watch {

struct SourceRoots {
    std::vector<std::string> roots;    // every set's source folders, normalised, sorted, unique
    std::vector<std::string> excluded; // every set's target folder (as typed and resolved)
    bool operator==(const SourceRoots& o) const {
        return roots == o.roots && excluded == o.excluded;
    }
    bool operator!=(const SourceRoots& o) const { return !(*this == o); }
};

// Reads them through a read-only connection with the busy wait; throws DbError (a
// missing database included: it is never created here).
SourceRoots readSourceRoots(const QString& dbPath);

// The roots that are no folder below another root: what needs walking and watching.
std::vector<std::string> outermostRoots(const std::vector<std::string>& roots);

} // namespace watch
