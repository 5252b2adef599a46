/*
 * Reads the source folders and target folders of every backup set from the database into
 * normalised, sorted, duplicate-free lists, and reduces the roots to those not lying below another
 * root.
 */
#include "source_roots.h"

#include "dbzugriff.h"
#include "fspath.h"
#include "watch_paths.h"

#include <QFileInfo>

#include <algorithm>

namespace watch {

namespace {
void sortUnique(std::vector<std::string>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}
} // namespace

SourceRoots readSourceRoots(const QString& dbPath) {
    SourceRoots out;
    DbConnection conn(dbPath, DbAccess::ReadOnly);
    for (const DbRow& row : conn.exec(QStringLiteral("SELECT p_pfad FROM tblPfade;"))) {
        const QString path = row.value(0).toString();
        // A path of only whitespace is skipped.
        if (!path.trimmed().isEmpty())
            out.roots.push_back(normalizedRoot(path));
    }
    for (const DbRow& row : conn.exec(QStringLiteral("SELECT b_zielpfad FROM tblBackups;"))) {
        const QString path = row.value(0).toString().trimmed();
        if (path.isEmpty())
            continue;
        out.excluded.push_back(normalizedRoot(path));
        // Each target is excluded both as typed and with links resolved, since a walk may meet
        // either spelling; canonicalFilePath is empty for a folder that does not exist, which is
        // then excluded as typed only.
        const QString canonical = QFileInfo(path).canonicalFilePath();
        if (!canonical.isEmpty())
            out.excluded.push_back(normalizedRoot(canonical));
    }
    sortUnique(out.roots);
    sortUnique(out.excluded);
    return out;
}

// Quadratic in the number of roots; a root equal to another is not counted as below it, since o !=
// r. Example: /home/a and /home/a/b leave only /home/a.
std::vector<std::string> outermostRoots(const std::vector<std::string>& roots) {
    std::vector<std::string> out;
    for (const std::string& r : roots) {
        const bool inner = std::any_of(roots.begin(), roots.end(), [&](const std::string& o) {
            return o != r && isSameOrBelow(r, o);
        });
        if (!inner)
            out.push_back(r);
    }
    return out;
}

} // namespace watch
