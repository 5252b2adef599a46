#pragma once

// Fixture helpers of the copy engine suites: files, attributes and listings on real
// paths as bytes, and a real worker run on the event loop with its signals recorded.

#include "config.h"
#include "copy_engine.h"
#include "folder_copy_thread.h"
#include "trace.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QRandomGenerator>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace copyfixture {

namespace fs = std::filesystem;

inline std::string raw(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

inline bool writeRaw(const std::string& path, const std::string& content, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, content.data(), content.size()) == ssize_t(content.size());
    return ::close(fd) == 0 && ok && ::chmod(path.c_str(), mode) == 0;
}

inline std::optional<std::string> readRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

inline bool setX(const std::string& path, const char* name, const std::string& value) {
    return ::setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

inline std::optional<std::string> getX(const std::string& path, const char* name) {
    char buffer[4096];
    const ssize_t n = ::getxattr(path.c_str(), name, buffer, sizeof buffer);
    if (n < 0)
        return std::nullopt;
    return std::string(buffer, std::size_t(n));
}

inline std::string randomBytes(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; i += 4) {
        const quint32 r = QRandomGenerator::global()->generate();
        std::memcpy(data.data() + i, &r, std::min<std::size_t>(4, size - i));
    }
    return data;
}

// Names of a folder in the order the system lists them.
inline std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return names;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(d);
    return names;
}

// Every entry below `root` as a relative path, sorted.
inline std::vector<std::string> tree(const std::string& root) {
    std::vector<std::string> paths;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); it.increment(ec))
        paths.push_back(fs::relative(it->path(), root).native());
    std::sort(paths.begin(), paths.end());
    return paths;
}

inline bool hasLeftovers(const std::string& root) {
    const auto paths = tree(root);
    return std::any_of(paths.begin(), paths.end(), [](const std::string& p) {
        return fs::path(p).filename().native().rfind(".movra9-", 0) == 0;
    });
}

struct Event {
    QString kind;
    QString text;
    int value = -1;
};

inline QStringList describe(const QList<Event>& events) {
    QStringList list;
    for (const Event& e : events)
        list << e.kind + QLatin1Char('(') + (e.value >= 0 ? QString::number(e.value) : e.text) +
                    QLatin1Char(')');
    return list;
}

// Paths as bytes, with anything outside ASCII escaped, for readable comparisons.
inline QStringList names(const std::vector<std::string>& paths) {
    QStringList list;
    for (const std::string& p : paths) {
        QString text;
        for (unsigned char c : p)
            text += c < 0x80 ? QString(QChar(c))
                             : QStringLiteral("\\x%1").arg(c, 2, 16, QLatin1Char('0'));
        list << text;
    }
    return list;
}

inline long long copiedSum() {
    return config.copied_files_sum.load();
}
inline long long completedSum() {
    return config.dateienkopiertgesamt.load();
}

inline Event progressEvent(int v) {
    return {QStringLiteral("progress"), {}, v};
}
inline Event labelEvent(const QString& t) {
    return {QStringLiteral("label"), t};
}
inline Event label0Event(const QString& t) {
    return {QStringLiteral("label0"), t};
}
inline Event finishedEvent(const QString& t) {
    return {QStringLiteral("finished"), t};
}

struct Run {
    QList<Event> events;
    QStringList traces;
    bool ended = false;

    QList<Event> of(const QString& kind) const {
        QList<Event> list;
        for (const Event& e : events)
            if (e.kind == kind)
                list << e;
        return list;
    }
    QString outcome() const {
        const auto f = of(QStringLiteral("finished"));
        return f.size() == 1 ? f.first().text : QStringLiteral("<%1 finished>").arg(f.size());
    }
    QString lastLabel() const {
        const auto l = of(QStringLiteral("label"));
        return l.isEmpty() ? QString() : l.last().text;
    }
    int progressCount() const { return int(of(QStringLiteral("progress")).size()); }
};

// Runs one real worker on the event loop, recording its signals in the order received
// and the trace lines written meanwhile. `onTrace` runs on the thread that traces.
inline Run runWorker(const QString& source, const QString& destination, BackupMode mode,
                     const QStringList& excluded = {},
                     std::function<void(const QString&, FolderCopyThread&)> onTrace = {}) {
    config.backup_mode = mode;
    Run run;
    FolderCopyThread worker(source, destination);
    worker.setExcludedFolders(excluded);
    QObject receiver;
    QObject::connect(&worker, &FolderCopyThread::progress, &receiver,
                     [&](int v) { run.events << progressEvent(v); });
    QObject::connect(&worker, &FolderCopyThread::label, &receiver,
                     [&](const QString& t) { run.events << labelEvent(t); });
    QObject::connect(&worker, &FolderCopyThread::label0, &receiver,
                     [&](const QString& t) { run.events << label0Event(t); });
    QObject::connect(&worker, &FolderCopyThread::finished, &receiver,
                     [&](const QString& t) { run.events << finishedEvent(t); });
    std::mutex tracesMutex;
    const TraceHandler previous = setTraceHandler([&](const QString& line) {
        {
            std::lock_guard<std::mutex> lock(tracesMutex);
            run.traces << line;
        }
        if (onTrace)
            onTrace(line, worker);
    });
    QEventLoop loop;
    QObject::connect(&worker, &QThread::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit); // a hang fails instead of blocking
    worker.start();
    loop.exec();
    run.ended = worker.wait(60000);
    QCoreApplication::sendPostedEvents(); // anything still under way
    setTraceHandler(previous);
    return run;
}

} // namespace copyfixture
