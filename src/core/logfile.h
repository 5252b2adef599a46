#pragma once

#include <QString>

// Appends "[<local timestamp>] " and `text` to the log `fileName` in the per-user log folder
// (UTF-8, created if missing). A log that cannot be written is traced, never thrown: a
// failing log must not take down the action it records.
void appendLogRecord(const QString& fileName, const QString& text);
