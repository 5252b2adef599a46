/*
 * Names a run folder after the run's start time and its type, recognises such names, and builds
 * each source's destination inside a run folder.
 */
#include "run_folder.h"

#include <QDir>

QString runFolderName(const LocalTime& start, BackupMode mode) {
    return formatLocal(start, mode == BackupMode::Zuwachs ? "%Y-%m-%d_%H-%M-%S_ZuwachsSicherung"
                                                          : "%Y-%m-%d_%H-%M-%S_VollSicherung");
}

// Only the digit positions are checked, not their ranges, so "9999-99-99_99-99-99_VollSicherung"
// matches as well. The name must be longer than the prefix and end in exactly one of the two
// types.
bool isRunFolderName(std::string_view name) {
    // "YYYY-MM-DD_HH-MM-SS_" and a type
    constexpr std::string_view shape = "dddd-dd-dd_dd-dd-dd_";
    if (name.size() <= shape.size())
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const char c = name[i];
        if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i])
            return false;
    }
    const std::string_view type = name.substr(shape.size());
    return type == "VollSicherung" || type == "ZuwachsSicherung";
}

// E.g. target "/mnt/b", run folder R and source "/data/Fotos" give "/mnt/b/R/Fotos"; the source
// "/" has an empty last component and gives "/mnt/b/R".
QString runDestination(const QString& ziel, const QString& runFolder, const QString& quelle) {
    const QString cleaned = QDir::cleanPath(QDir::fromNativeSeparators(quelle));
    QString name = cleaned.section(QLatin1Char('/'), -1);
    // "." and ".." name no folder of their own; never let them lead out of the run folder.
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        name.clear();
    const QString run = QDir(ziel).filePath(runFolder);
    return name.isEmpty() ? run : QDir(run).filePath(name);
}
