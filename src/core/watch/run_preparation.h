#pragma once

// What an incremental run does about change marking before it collects: ask the companion
// to mark what it has pending; where none answers, each folder's worker catches up itself.

#include "config.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <string_view>

namespace watch {

// How long a run waits for the companion's answer before it catches up itself.
inline constexpr int kFlushWaitMs = 5000;

// Whether this system has the companion (Linux: the marker is an extended attribute that
// nothing else keeps up to date).
bool changeMarkingAvailable(std::string_view system);

// Whether a run of this mode on this system asks the companion first (incremental runs
// on Linux; elsewhere the file system itself keeps the marker up to date).
bool askCompanionBeforeRun(std::string_view system, BackupMode mode);

// Status lines of the run dialog.
QString askingCompanionStatus();
QString catchUpStatus(std::uint64_t files); // the companion is off: the worker catches up

// Asks the companion to finish what it has pending, without blocking: `done` comes once,
// with whether the companion answered in time.
class CompanionFlush : public QObject {
    Q_OBJECT

public:
    explicit CompanionFlush(QObject* parent = nullptr);
    void start(int timeoutMs = kFlushWaitMs);

signals:
    void done(bool answered);
};

} // namespace watch
