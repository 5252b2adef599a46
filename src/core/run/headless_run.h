#pragma once

// A run of a set without the window, for scripts and timers: the same run as the run
// dialog's, its progress on the terminal and its outcome as the exit status.

#include <QString>

#include <cstdio>

// Exit statuses of a run without the window.
inline constexpr int RUN_COMPLETE = 0;      // every folder completed
inline constexpr int RUN_WITH_PROBLEMS = 1; // a folder failed or entries were not backed up
inline constexpr int RUN_NOT_STARTED = 2;   // unknown set, no target, already running, …
inline constexpr int RUN_INTERRUPTED = 130; // stopped by SIGINT or SIGTERM

// How a run without the window ended, for whoever tells the user (a desktop notice).
struct HeadlessRunResult {
    int status = RUN_NOT_STARTED;
    QString setName; // empty when no set was found
    QString outcome; // the outcome as the dialog shows it, or why the run did not start
};

// Runs the set with this id or exact name as the run dialog's Start does. Needs a
// QCoreApplication (no display); runs its event loop until the run has recorded itself.
// `out` gets the progress (one line rewritten in place when `terminal`, else one line per
// folder) and the outcome; `err` why a run could not start.
HeadlessRunResult runSetHeadless(const QString& idOrName, std::FILE* out, std::FILE* err,
                                 bool terminal);

// Prints the sets: id, type, name, target, the last run and its remark. Returns the exit
// status.
int listSets(std::FILE* out, std::FILE* err);

// The line a terminal shows while a run goes on.
QString progressLine(int folder, int folders, const QString& source, const QString& label,
                     qint64 elapsedMs);
