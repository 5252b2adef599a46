/*
 * Works out the per-user folder and the database, configuration and log locations beneath it,
 * creating folders on the way. choose_app_dir only decides the path from its inputs. get_app_dir
 * gives it the running system's name, LOCALAPPDATA and the home folder, then creates the result.
 * Every other getter starts from get_app_dir, so each call repeats that lookup and folder creation
 * and can throw the same file-system error.
 */
#include "app_paths.h"

#include "fspath.h"

#include <QCoreApplication>
#include <QDir>
#include <QSysInfo>

#include <filesystem>

namespace app_paths {

QString os_name() {
#if defined(Q_OS_WIN)
    return QStringLiteral("Windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("Darwin");
#elif defined(Q_OS_LINUX)
    return QStringLiteral("Linux");
#else
    return QSysInfo::kernelType();
#endif
}

QString choose_app_dir(const QString& osName, const std::optional<QString>& localAppData,
                       const QString& home) {
    const QString name = QString::fromLatin1(APP_NAME);
    // On Windows an unset LOCALAPPDATA falls back to the home folder. A variable that is set
    // counts as given even when its value is empty.
    if (osName == QLatin1String("Windows"))
        return QDir(localAppData ? *localAppData : home).filePath(name);
    if (osName == QLatin1String("Darwin"))
        return QDir(home).filePath(QStringLiteral("Library/Application Support/") + name);
    // On Linux the folder is hidden and lower-cased, so a home of /home/u gives /home/u/.movra9.
    if (osName == QLatin1String("Linux"))
        return QDir(home).filePath(QLatin1Char('.') + name.toLower());
    // Any other system name, such as a kernel type from QSysInfo, gets the plain name directly
    // under home.
    return QDir(home).filePath(name);
}

void make_dirs(const QString& path) {
    // std::filesystem reports why (permission, a file in the way) in its exception.
    std::filesystem::create_directories(toFsPath(path));
}

QString get_app_dir() {
    std::optional<QString> localAppData;
    if (qEnvironmentVariableIsSet("LOCALAPPDATA"))
        localAppData = qEnvironmentVariable("LOCALAPPDATA");
    const QString dir = choose_app_dir(os_name(), localAppData, QDir::homePath());
    make_dirs(dir);
    return dir;
}

QString get_db_path() {
    const QString data = QDir(get_app_dir()).filePath(QStringLiteral("data"));
    make_dirs(data);
    return QDir(data).filePath(QStringLiteral("zevaviv.db3"));
}

QString get_config_path() {
    // Only the per-user folder is created here; the configuration file itself is never touched.
    return QDir(get_app_dir()).filePath(QStringLiteral("config.json"));
}

QString get_log_dir() {
    const QString logs = QDir(get_app_dir()).filePath(QStringLiteral("logs"));
    make_dirs(logs);
    return logs;
}

QString get_app_path() {
    return QCoreApplication::applicationDirPath();
}

QString get_resource_path(const QString& relative) {
    // Resources are compiled into the program, so the base is the resource root.
    return QStringLiteral(":/") + relative;
}

} // namespace app_paths
