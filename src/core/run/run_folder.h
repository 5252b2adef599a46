#pragma once

// Where a run puts its copies: a run folder under the target, named after the local start
// time and the run's type, and in it one folder per source, named after the source's last
// name.

#include "config.h"
#include "timefmt.h"

#include <QString>

#include <string_view>

// "2024-05-01_14-03-07_VollSicherung" or "…_ZuwachsSicherung".
QString runFolderName(const LocalTime& start, BackupMode mode);

// Whether a folder name has that form (whatever the time).
bool isRunFolderName(std::string_view name);

// The destination of one source folder: target / run folder / the source's last name
// (after normalising the path as text; a root folder goes straight into the run folder).
QString runDestination(const QString& ziel, const QString& runFolder, const QString& quelle);
