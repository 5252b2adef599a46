#pragma once

// The user's own systemd, as the schedules and the companion use it: `systemctl --user`
// found on PATH (tests put a stand-in there), the folder of the user's units, and writing
// a unit whole or not at all.

#include <QString>
#include <QStringList>

namespace user_systemd {

struct Result {
    bool started = false;
    int exitCode = -1;
    QString output; // standard output, trimmed
    QString error;  // standard error, or what went wrong, when !ok()
    bool ok() const { return started && exitCode == 0; }
};

// Runs `systemctl --user <arguments>` and waits for it (a limited time).
Result systemctl(const QStringList& arguments);

// Whether the user's service manager runs and answers. Asked only where its socket is
// there ($XDG_RUNTIME_DIR/systemd/private): a session without one starts no process.
bool answers(QString* why = nullptr);

// $XDG_CONFIG_HOME/systemd/user (~/.config/systemd/user).
QString unitFolder();

// One word of a command line in a unit file, quoted so that blanks, quotes, backslashes,
// "%" and "$" reach the program as they are.
QString commandWord(const QString& word);

// Writes `text` to `path` (a unit, an autostart entry) under a temporary name and renames
// it into place.
bool writeFile(const QString& path, const QString& text, QString* error);

} // namespace user_systemd
