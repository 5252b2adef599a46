#pragma once

// The name of a run's folder under the target: the local start time and the run's type.

#include "config.h"
#include "timefmt.h"

#include <QString>

#include <string_view>

// "2024-05-01_14-03-07_VollSicherung" or "…_ZuwachsSicherung".
QString runFolderName(const LocalTime& start, BackupMode mode);

// Whether a folder name has that form (whatever the time).
bool isRunFolderName(std::string_view name);
