/*
 * Runs a request that needs no window. The list of sets goes straight to listSets. Anything else
 * runs as a set, its end is told to the desktop, and its status becomes the exit code.
 */
#include "without_window.h"

#include "command_line.h"
#include "desktop_notice.h"
#include "headless_run.h"

#include <cstdio>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {
bool isTerminal(std::FILE* stream) {
#ifndef _WIN32
    // Only POSIX asks the descriptor; on Windows standard output never counts as a terminal.
    return ::isatty(fileno(stream)) == 1;
#else
    (void)stream;
    return false;
#endif
}
} // namespace

int runWithoutWindow(const CommandLineRequest& request) {
    if (request.action == CommandLineRequest::Action::ListSets)
        return listSets(stdout, stderr);
    const HeadlessRunResult result =
        runSetHeadless(request.text, stdout, stderr, isTerminal(stdout));
    // When the run reports no set name, the notice names the text the user gave.
    const QString name = result.setName.isEmpty() ? request.text : result.setName;
    notifyDesktop(result.status == RUN_NOT_STARTED
                      ? QStringLiteral("Sicherung „%1“ nicht gestartet").arg(name)
                      : QStringLiteral("Sicherung „%1“").arg(name),
                  result.outcome, result.status != RUN_COMPLETE);
    return result.status;
}
