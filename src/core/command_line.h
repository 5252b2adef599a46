#pragma once

// The program's own command line, decided before any application object exists, so that
// an answer on the terminal never needs a display.

#include <QString>
#include <QStringList>

struct CommandLineRequest {
    enum class Action {
        OpenWindow,   // nothing of our own: the window starts, toolkit options go on to it
        PrintHelp,    // `text` to standard output, status 0
        PrintVersion, // `text` to standard output, status 0
        Reject,       // `text` to standard error, status USAGE_ERROR_STATUS
        RunSet,       // run the set `text` names (its id or its exact name) without the window
        ListSets,     // print the sets without the window
    };
    Action action = Action::OpenWindow;
    QString text;
};

// The exit status for a command line the program does not understand.
inline constexpr int USAGE_ERROR_STATUS = 2;

// Reads the arguments as main() received them (the program's name first).
CommandLineRequest parseCommandLine(const QStringList& arguments);

// argv as text; no application object needed.
QStringList commandLineArguments(int argc, char* argv[]);

// Writes the request's text where it belongs and returns the exit status of the process.
// Only for the requests answered by text alone (help, version, rejection).
int answerCommandLine(const CommandLineRequest& request);
