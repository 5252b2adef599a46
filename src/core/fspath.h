#pragma once

#include <QFile>
#include <QString>

#include <filesystem>

// Conversions between the texts the window shows and the paths the system uses.
// On POSIX a path is bytes. Names that are not UTF-8 do not survive the trip through a
// text, so the copy engine keeps the bytes it reads and converts only what it shows.
inline std::filesystem::path toFsPath(const QString& s) {
#ifdef _WIN32
    return std::filesystem::path(s.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(s).toStdString());
#endif
}

inline QString fromFsPath(const std::filesystem::path& p) {
#ifdef _WIN32
    return QString::fromStdWString(p.native());
#else
    return QFile::decodeName(QByteArray::fromStdString(p.native()));
#endif
}
