#pragma once

// Fixture helpers of the copy engine suites: files, attributes and listings on real
// paths as bytes, and a real worker run on the event loop with its signals recorded.

#include "config.h"
#include "copy_engine.h"
#include "folder_copy_thread.h"
#include "testsupport.h"
#include "trace.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QRandomGenerator>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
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

// Each test's own HOME and temporary folder, with the source folder made and the
// counters as earlier folders of the same run left them. The suites' init() and
// cleanup() call openFolders() and closeFolders() around their own layer's settings.
struct TempFolders {
    std::unique_ptr<TempHome> home;
    std::unique_ptr<QTemporaryDir> dir;
    QString src, dst;
    std::string s, d; // the same as bytes

    void openFolders() {
        home = std::make_unique<TempHome>();
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        src = dir->path() + QStringLiteral("/src");
        dst = dir->path() + QStringLiteral("/dst");
        s = raw(src);
        d = raw(dst);
        QVERIFY(QDir().mkpath(src));
        config.reset();
        config.copied_files_sum = 5;     // earlier folders of the same run
        config.dateienkopiertgesamt = 7; // completed earlier folders
    }

    void closeFolders() {
        // Names that are not UTF-8 do not survive QDir's removal.
        std::error_code ec;
        fs::remove_all(raw(dir->path()), ec);
        dir.reset();
        home.reset();
        config.reset();
    }
};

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

// Worker scenarios that both file layers must pass alike: each suite switches on its own
// layer and calls them with its source and destination. The counters start at 5 copied
// and 7 completed files, from earlier folders of the same run.
namespace scenario {

// What the worker sends for a.txt and sub/b.txt copied to `dst` + `destination`.
inline QList<Event> signalsOfTwoFiles(const QString& dst, const QString& destination) {
    return {
        labelEvent(QStringLiteral("Dateien sammeln... 1")),
        labelEvent(QStringLiteral("Dateien sammeln... 2")),
        progressEvent(50),
        labelEvent(QStringLiteral("1 / 2 -- ") + dst + QStringLiteral("/a.txt")),
        label0Event(dst + destination),
        progressEvent(100),
        labelEvent(QStringLiteral("2 / 2 -- ") + dst + QStringLiteral("/sub/b.txt")),
        label0Event(dst + destination),
        finishedEvent(QStringLiteral("Ordnerkopie abgeschlossen!")),
        labelEvent(QStringLiteral("2 Dateien aus diesem Quellordner kopiert!")),
    };
}

inline void errorEndsTheFolderData() {
    QTest::addColumn<QString>("fault");
    QTest::newRow("link whose target is missing") << QStringLiteral("dangling link");
    QTest::newRow("destination name taken by a folder") << QStringLiteral("blocked file");
    QTest::newRow("destination folder name taken by a file") << QStringLiteral("blocked folder");
}

inline void errorEndsTheFolder(const QString& fault, const QString& src, const QString& dst) {
    const std::string s = raw(src), d = raw(dst);
    // The two files of the top come first, then sub/x, then sub/deeper/c.txt.
    QVERIFY(writeRaw(s + "/a.txt", "a"));
    QVERIFY(writeRaw(s + "/b.txt", "b"));
    QVERIFY(writeRaw(s + "/sub/deeper/c.txt", "c"));
    std::string failing;
    int error = 0;
    if (fault == QLatin1String("dangling link")) {
        QVERIFY(::symlink("../nowhere", (s + "/sub/x").c_str()) == 0);
        failing = s + "/sub/x";
        error = ENOENT;
    } else if (fault == QLatin1String("blocked file")) {
        QVERIFY(writeRaw(s + "/sub/x", "x"));
        QVERIFY(writeRaw(d + "/sub/x/keep.txt", "keep"));
        failing = d + "/sub/x";
        error = EISDIR;
    } else {
        QVERIFY(writeRaw(s + "/sub/x", "x"));
        QVERIFY(writeRaw(d + "/sub", "a file"));
        failing = d + "/sub";
        error = ENOTDIR;
    }

    const Run run = runWorker(src, dst, BackupMode::Voll);
    QVERIFY(run.ended);
    const QString text = QStringLiteral("Fehler: ") + copy_engine::errorDescription(error) +
                         QStringLiteral(": ") + QString::fromStdString(failing);
    QCOMPARE(run.outcome(), text);
    QVERIFY(run.events.size() >= 2);
    QCOMPARE(describe(run.events.mid(run.events.size() - 2)),
             describe({finishedEvent(text), labelEvent(text)}));
    QVERIFY(run.traces.contains(text));
    QCOMPARE(run.progressCount(), 2);

    // The files before the error stay copied and counted in this run only.
    QCOMPARE(readRaw(d + "/a.txt").value_or(""), std::string("a"));
    QCOMPARE(readRaw(d + "/b.txt").value_or(""), std::string("b"));
    QCOMPARE(getX(s + "/a.txt", "user.backup").value_or("-"), std::string("done"));
    QVERIFY(!exists(d + "/sub/deeper"));
    QVERIFY(!getX(s + "/sub/deeper/c.txt", "user.backup"));
    QCOMPARE(copiedSum(), 5LL + 2);
    QCOMPARE(completedSum(), 7LL);
    QVERIFY(!hasLeftovers(d));
    if (fault == QLatin1String("blocked file")) {
        QCOMPARE(readRaw(d + "/sub/x/keep.txt").value_or(""), std::string("keep"));
        QVERIFY(!getX(s + "/sub/x", "user.backup"));
    }
}

inline void stopTakesEffectBeforeTheNextFile(const QString& src, const QString& dst) {
    const std::string s = raw(src), d = raw(dst);
    // a.txt and b.txt, then s/fifo (whose trace line presses Stop), then s/t/c.txt.
    QVERIFY(writeRaw(s + "/a.txt", "a"));
    QVERIFY(writeRaw(s + "/b.txt", "b"));
    QVERIFY(QDir().mkpath(src + QStringLiteral("/s")));
    QVERIFY(::mkfifo((s + "/s/fifo").c_str(), 0644) == 0);
    QVERIFY(writeRaw(s + "/s/t/c.txt", "c"));

    const Run run = runWorker(src, dst, BackupMode::Voll, {},
                              [](const QString& line, FolderCopyThread& worker) {
                                  if (line.startsWith(QStringLiteral("Übersprungen")))
                                      worker.stop();
                              });
    QVERIFY(run.ended);
    QVERIFY(run.events.size() >= 2);
    QCOMPARE(describe(run.events.mid(run.events.size() - 2)),
             describe({finishedEvent(QStringLiteral("Abgebrochen!")),
                       labelEvent(QStringLiteral("!!Abbruch!!"))}));
    QCOMPARE(run.progressCount(), 2);
    QCOMPARE(names(tree(d)), names({"a.txt", "b.txt"}));
    QVERIFY(!getX(s + "/s/t/c.txt", "user.backup"));
    QCOMPARE(copiedSum(), 5LL + 2);
    QCOMPARE(completedSum(), 7LL);
}

// `setAfterContentHook` is the layer's own hook; its suite clears it in cleanup().
inline void fileChangedWhileCopiedIsNotMarked(
    const QString& src, const QString& dst,
    const std::function<void(std::function<void()>)>& setAfterContentHook) {
    const std::string file = raw(src) + "/growing.log";
    QVERIFY(writeRaw(file, "first line\n"));
    QVERIFY(setX(file, "user.backup", "pending"));
    setAfterContentHook([file] { std::ofstream(file, std::ios::app) << "second line\n"; });
    const Run run = runWorker(src, dst, BackupMode::Zuwachs);
    QCOMPARE(run.outcome(), QStringLiteral("Ordnerkopie abgeschlossen!"));
    QCOMPARE(run.lastLabel(), QStringLiteral("1 Dateien aus diesem Quellordner kopiert!"));
    QVERIFY(run.traces.contains(
        QStringLiteral("Datei hat sich beim Kopieren geändert, nicht als gesichert markiert: ") +
        QString::fromStdString(file)));
    QCOMPARE(readRaw(raw(dst) + "/growing.log").value_or(""), std::string("first line\n"));
    QCOMPARE(getX(file, "user.backup").value_or("-"), std::string("pending"));
    QCOMPARE(copiedSum(), 5LL + 1);
}

} // namespace scenario

} // namespace copyfixture
