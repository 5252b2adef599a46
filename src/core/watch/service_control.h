#pragma once

// Switching the companion on and off for this user: a systemd user service where the
// user's service manager runs, an autostart entry of the desktop where it does not.

#include <QString>
#include <QStringList>

namespace watch {

inline constexpr char kUnitName[] = "movra9-watch.service";

// The companion's program next to the running one (`programDir`).
QString companionExecutable(const QString& programDir);

QString userUnitPath();  // $XDG_CONFIG_HOME/systemd/user/movra9-watch.service
QString autostartPath(); // $XDG_CONFIG_HOME/autostart/movra9-watch.desktop

// A user unit that starts `executable`, for a program run from where no installed unit
// points (a build folder, say).
QString userUnitText(const QString& executable);
QString autostartText(const QString& executable);

// Where an installed package keeps the unit; `systemDirs` are the folders to look in.
QStringList packagedUnitDirs();
// Whether an installed unit starts exactly `executable`.
bool packagedUnitFits(const QString& executable, const QStringList& systemDirs);

enum class SwitchedBy { Nothing, Systemd, Autostart };

struct ServiceState {
    SwitchedBy enabledBy = SwitchedBy::Nothing;
    bool userSystemd = false; // the user's service manager answers
};

// Asks `systemctl --user` (found on PATH) and looks for the autostart entry.
ServiceState serviceState();

struct SwitchResult {
    bool ok = false;
    SwitchedBy by = SwitchedBy::Nothing;
    QString error; // the system's words when !ok
};

// On: `systemctl --user enable --now`, with a user unit written first where no installed
// one starts `executable`; without a user service manager an autostart entry, and the
// companion started right away.
SwitchResult switchOn(const QString& executable,
                      const QStringList& systemDirs = packagedUnitDirs());
// Off: `systemctl --user disable --now` and the autostart entry removed; a companion that
// still runs (started by the entry) is asked to stop.
SwitchResult switchOff();

} // namespace watch
