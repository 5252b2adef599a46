#pragma once

struct CommandLineRequest;

// Carries out a command-line request that needs no window (a run of a set, the list of
// sets) inside an existing QCoreApplication, and returns the process's exit status. The
// end of a run is also told to the desktop, where one is there.
int runWithoutWindow(const CommandLineRequest& request);
