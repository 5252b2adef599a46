/*
 * Builds the paths of change marking's files below the application folder, creating each folder on
 * every call, and gives each source folder one normalised text form, a test for lying below
 * another and a short hashed key for file names.
 */
#include "watch_paths.h"

#include "app_paths.h"
#include "fspath.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

namespace watch {

namespace {
QString madeDir(const QString& path) {
    app_paths::make_dirs(path);
    return path;
}
} // namespace

QString watchDir() {
    return madeDir(QDir(app_paths::get_app_dir()).filePath(QStringLiteral("watch")));
}

QString rootsDir() {
    return madeDir(QDir(watchDir()).filePath(QStringLiteral("roots")));
}

QString journalDir() {
    return madeDir(QDir(watchDir()).filePath(QStringLiteral("done")));
}

QString lockPath() {
    return QDir(watchDir()).filePath(QStringLiteral("lock"));
}

// The runtime folder is used only when the variable is set and the folder exists; both ends must
// apply the same rule to meet at one socket.
QString socketPath() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(runtime).exists())
        return QDir(runtime).filePath(QStringLiteral("movra9-watch.sock"));
    return QDir(watchDir()).filePath(QStringLiteral("socket"));
}

std::string normalizedRoot(const QString& path) {
    // A relative path is resolved against the current folder at call time, so the same relative
    // text can give different roots.
    QString absolute = QDir::cleanPath(QDir(QDir::currentPath()).absoluteFilePath(path));
    return toFsPath(absolute).native();
}

bool isSameOrBelow(const std::string& inner, const std::string& outer) {
    if (inner.size() < outer.size() || inner.compare(0, outer.size(), outer) != 0)
        return false;
    // A slash must follow the prefix, so /home/ab is not below /home/a; / is the one case where
    // the outer root already ends in a slash.
    return inner.size() == outer.size() || outer == "/" || inner[outer.size()] == '/';
}

QString rootKey(const std::string& root) {
    const QByteArray hash =
        QCryptographicHash::hash(QByteArray::fromStdString(root), QCryptographicHash::Sha256);
    // The first 8 bytes of the SHA-256 digest in hex give the 16 digits.
    return QString::fromLatin1(hash.left(8).toHex());
}

} // namespace watch
