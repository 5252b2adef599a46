#pragma once

#include <QString>

#include <optional>

namespace app_paths {

inline constexpr const char APP_NAME[] = "movra9";

// The name of the running operating system as the rest of the program compares it:
// "Windows", "Darwin", "Linux" or the kernel's own name.
QString os_name();

// Where the per-user folder lives, decided from the inputs alone (no side effects).
QString choose_app_dir(const QString& osName, const std::optional<QString>& localAppData,
                       const QString& home);

// The per-user folder for this system and user; created with its parents on every call.
// Throws std::filesystem::filesystem_error when it cannot be created.
QString get_app_dir();
QString get_db_path();     // <app>/data/zevaviv.db3; creates the data folder, never the file
QString get_config_path(); // <app>/config.json; only ever shown
QString get_log_dir();     // <app>/logs; created on every call
QString get_app_path();    // folder of the running program
QString get_resource_path(const QString& relative);

// Creates the folder and all missing parents; throws the system's error on failure.
void make_dirs(const QString& path);

} // namespace app_paths
