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
#include <QRegularExpression>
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

// What a walk found: the kept entries' relative paths and kinds, the counts it reported,
// and the problems it named.
struct Walked {
    std::vector<std::string> paths;
    std::vector<int> kinds;
    std::vector<std::size_t> counts;
    std::size_t counted = 0;
    QStringList problems; // "<relative path>: <error text>"
};

inline Walked collect(const copy_engine::FileList& files, Walked w) {
    w.paths = files.relativePaths();
    copy_engine::FileList::Reader reader = files.reader();
    copy_engine::FileList::Entry entry;
    while (reader.next(entry))
        w.kinds.push_back(int(entry.kind));
    return w;
}

inline copy_engine::WalkCallbacks recordingCallbacks(Walked& w) {
    copy_engine::WalkCallbacks callbacks;
    callbacks.found = [&w](std::size_t n) { w.counts.push_back(n); };
    callbacks.problem = [&w](const std::string& relative, const std::error_code& error) {
        w.problems << QString::fromStdString(relative) + QStringLiteral(": ") +
                          copy_engine::errorDescription(error);
    };
    return callbacks;
}

// The Linux walk of `source`, as the worker runs it on the open folder.
inline Walked walkLinux(const std::string& source, const copy_engine::WalkRules& rules = {}) {
    Walked w;
    copy_engine::FileList files;
    const int fd = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return w;
    copy_engine::WalkCallbacks callbacks = recordingCallbacks(w);
    w.counted = copy_engine::walk(fd, source, rules, files, callbacks);
    ::close(fd);
    return collect(files, std::move(w));
}

inline Walked walkPortable(const std::string& source, const copy_engine::WalkRules& rules = {}) {
    Walked w;
    copy_engine::FileList files;
    copy_engine::WalkCallbacks callbacks = recordingCallbacks(w);
    w.counted = copy_engine::portable::walk(source, rules, files, callbacks);
    return collect(files, std::move(w));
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
                     std::function<void(const QString&, FolderCopyThread&)> onTrace = {},
                     std::function<void(FolderCopyThread&)> afterwards = {}) {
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
    if (afterwards)
        afterwards(worker);
    return run;
}

// Worker scenarios that both file layers must pass alike: each suite switches on its own
// layer and calls them with its source and destination. The counters start at 5 copied
// and 7 completed files, from earlier folders of the same run.
namespace scenario {

// What the worker sends for a.txt and sub/b.txt copied to `dst` + `destination`. With two
// files the collection shows its first count and its total, which are all there are.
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

// While collecting, the count shows the first file found at once and the total last, in
// between growing counts, far fewer than one per file: each text would replace the one
// before it sooner than a person can read it. An incremental run counts every file found,
// pending or not.
inline void collectLabelsShowFirstAndTotalData() {
    QTest::addColumn<int>("mode");
    QTest::newRow("voll") << int(BackupMode::Voll);
    QTest::newRow("zuwachs") << int(BackupMode::Zuwachs);
}

inline void collectLabelsShowFirstAndTotal(int mode, const QString& src, const QString& dst) {
    const std::string s = raw(src);
    constexpr int files = 300;
    for (int i = 0; i < files; ++i) {
        const std::string file = s + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i);
        QVERIFY(writeRaw(file, "x"));
        if (i % 10 == 0)
            QVERIFY(setX(file, "user.backup", "pending"));
    }
    const Run run = runWorker(src, dst, BackupMode(mode));
    QVERIFY(run.ended);
    const QRegularExpression form(QStringLiteral("^Dateien sammeln\\.\\.\\. ([0-9]+)$"));
    QList<int> counts;
    bool copying = false;
    for (const Event& e : run.events) {
        if (e.kind == QLatin1String("progress"))
            copying = true;
        if (e.kind != QLatin1String("label"))
            continue;
        const QRegularExpressionMatch match = form.match(e.text);
        if (!match.hasMatch())
            continue;
        QVERIFY2(!copying, "a count of the collection after the first copied file");
        counts << match.captured(1).toInt();
    }
    QVERIFY(!counts.isEmpty());
    QCOMPARE(counts.first(), 1);
    QCOMPARE(counts.last(), files);
    QVERIFY2(std::adjacent_find(counts.begin(), counts.end(), std::greater_equal<int>()) ==
                 counts.end(),
             "the counts do not grow");
    QVERIFY2(counts.size() <= files / 10,
             qPrintable(QStringLiteral("%1 counts").arg(counts.size())));
    const int copied = mode == int(BackupMode::Voll) ? files : files / 10;
    QCOMPARE(run.progressCount(), copied);
    QCOMPARE(run.lastLabel(),
             QStringLiteral("%1 Dateien aus diesem Quellordner kopiert!").arg(copied));
}

// A problem with one entry never ends the folder: every other file is copied and counted
// as in a completed folder, and the folder ends naming how many entries were left out.
inline void entryProblemsDoNotEndTheFolderData() {
    QTest::addColumn<QString>("fault");
    QTest::newRow("destination name taken by a folder") << QStringLiteral("blocked file");
    QTest::newRow("destination folder name taken by a file") << QStringLiteral("blocked folder");
}

inline void entryProblemsDoNotEndTheFolder(const QString& fault, const QString& src,
                                           const QString& dst) {
    const std::string s = raw(src), d = raw(dst);
    QVERIFY(writeRaw(s + "/a.txt", "a"));
    QVERIFY(writeRaw(s + "/b.txt", "b"));
    QVERIFY(writeRaw(s + "/sub/x", "x"));
    QVERIFY(writeRaw(s + "/sub/deeper/c.txt", "c"));
    std::string failing;
    int error = 0;
    long long notBackedUp = 1;
    if (fault == QLatin1String("blocked file")) {
        QVERIFY(writeRaw(d + "/sub/x/keep.txt", "keep"));
        failing = d + "/sub/x";
        error = EISDIR;
    } else {
        QVERIFY(writeRaw(d + "/sub", "a file"));
        failing = d + "/sub";
        error = ENOTDIR;
        notBackedUp = 2; // sub/x and sub/deeper/c.txt
    }

    copy_engine::FolderResult result;
    const Run run = runWorker(src, dst, BackupMode::Voll, {}, {},
                              [&](FolderCopyThread& w) { result = w.result(); });
    QVERIFY(run.ended);
    const QString first = copy_engine::errorDescription(error) + QStringLiteral(": ") +
                          QString::fromStdString(failing);
    const QString text = QStringLiteral("Fehler: %1 Einträge nicht gesichert, zuerst: ")
                             .arg(notBackedUp) +
                         first;
    QCOMPARE(run.outcome(), text);
    QCOMPARE(run.lastLabel(), text);
    QVERIFY(run.traces.contains(text));

    const long long copied = 4 - notBackedUp;
    QCOMPARE(readRaw(d + "/a.txt").value_or(""), std::string("a"));
    QCOMPARE(readRaw(d + "/b.txt").value_or(""), std::string("b"));
    QCOMPARE(getX(s + "/a.txt", "user.backup").value_or("-"), std::string("done"));
    QVERIFY(!getX(s + "/sub/x", "user.backup"));
    if (fault == QLatin1String("blocked file")) {
        QCOMPARE(readRaw(d + "/sub/x/keep.txt").value_or(""), std::string("keep"));
        QCOMPARE(readRaw(d + "/sub/deeper/c.txt").value_or(""), std::string("c"));
    } else {
        QCOMPARE(readRaw(d + "/sub").value_or(""), std::string("a file"));
    }
    // Counted like a completed folder's files: no outcome may say fewer were copied.
    QCOMPARE(copiedSum(), 5LL + copied);
    QCOMPARE(completedSum(), 7LL + copied);
    QCOMPARE(result.outcome, copy_engine::FolderResult::Outcome::WithProblems);
    QCOMPARE(result.copied, std::int64_t(copied));
    QCOMPARE(result.notBackedUp, std::int64_t(notBackedUp));
    QCOMPARE(result.problems.size(), std::size_t(notBackedUp));
    QCOMPARE(result.problems.front().path, src + QStringLiteral("/sub/x"));
    QCOMPARE(result.problems.front().text, first);
    QVERIFY(!hasLeftovers(d));
}

// A link whose target is missing (a program's lock link) is kept as a link.
inline void danglingLinkIsCopiedAsLink(const QString& src, const QString& dst) {
    const std::string s = raw(src), d = raw(dst);
    QVERIFY(writeRaw(s + "/a.txt", "a"));
    QVERIFY(::symlink("host:4711", (s + "/lock").c_str()) == 0);
    QVERIFY(writeRaw(s + "/z.txt", "z"));
    const Run run = runWorker(src, dst, BackupMode::Voll);
    QCOMPARE(run.outcome(), QStringLiteral("Ordnerkopie abgeschlossen!"));
    QCOMPARE(run.lastLabel(), QStringLiteral("3 Dateien aus diesem Quellordner kopiert!"));
    QVERIFY(run.traces.contains(QStringLiteral("Verknüpfung ohne Ziel als Verknüpfung gesichert: ") +
                                src + QStringLiteral("/lock")));
    char target[64] = {};
    QCOMPARE(::readlink((d + "/lock").c_str(), target, sizeof target - 1), ssize_t(9));
    QCOMPARE(std::string(target), std::string("host:4711"));
    QCOMPARE(readRaw(d + "/z.txt").value_or(""), std::string("z"));
    QCOMPARE(completedSum(), 7LL + 3);
    QVERIFY(!hasLeftovers(d));
}

// A file removed between collecting and copying (a temporary file) is no loss.
inline void fileGoneBeforeItsCopyIsSkipped(
    const QString& src, const QString& dst,
    const std::function<void(std::function<void()>)>& setAfterContentHook) {
    const std::string s = raw(src);
    for (const char* f : {"/a.txt", "/b.txt", "/c.txt"})
        QVERIFY(writeRaw(s + f, "x"));
    const std::string last = s + "/" + listing(s).back();
    setAfterContentHook([last] { ::unlink(last.c_str()); });
    const Run run = runWorker(src, dst, BackupMode::Voll);
    QCOMPARE(run.outcome(), QStringLiteral("Ordnerkopie abgeschlossen!"));
    QCOMPARE(run.lastLabel(), QStringLiteral("2 Dateien aus diesem Quellordner kopiert!"));
    QVERIFY(run.traces.contains(QStringLiteral("Übersprungen (nicht mehr vorhanden): ") +
                                QString::fromStdString(last)));
    QCOMPARE(completedSum(), 7LL + 2);
}

// A target that cannot take more (here: its folder removed during the run) ends the
// folder at once; what failed leaves nothing behind.
inline void targetGoneEndsTheFolder(
    const QString& src, const QString& dst,
    const std::function<void(std::function<void()>)>& setAfterContentHook) {
    const std::string s = raw(src), d = raw(dst);
    for (const char* f : {"/a.txt", "/b.txt"})
        QVERIFY(writeRaw(s + f, "x"));
    const std::string first = listing(s).front();
    setAfterContentHook([d] {
        std::error_code ignored;
        fs::remove_all(d, ignored);
    });
    const Run run = runWorker(src, dst, BackupMode::Voll);
    QVERIFY(run.ended);
    const QString text = QStringLiteral("Fehler: ") + copy_engine::errorDescription(ENOENT) +
                         QStringLiteral(": ") + dst + QStringLiteral("/") +
                         QString::fromStdString(first);
    QCOMPARE(run.outcome(), text);
    QCOMPARE(run.lastLabel(), text);
    QCOMPARE(run.progressCount(), 0);
    QCOMPARE(copiedSum(), 5LL);
    QCOMPARE(completedSum(), 7LL);
    QVERIFY(!getX(s + "/" + first, "user.backup"));
}

// An unplugged stick or a renamed folder is an error, and nothing is made in the target.
inline void missingSourceIsAnError_data() {
    QTest::addColumn<QString>("shape");
    QTest::newRow("missing") << QStringLiteral("missing");
    QTest::newRow("a file") << QStringLiteral("file");
}

inline void missingSourceIsAnError(const QString& shape, const QString& src, const QString& dst) {
    QString source = src + QStringLiteral("/gibt-es-nicht");
    if (shape == QLatin1String("file")) {
        source = src + QStringLiteral("/plain.txt");
        QVERIFY(writeRaw(raw(source), "x"));
    }
    const Run run = runWorker(source, dst, BackupMode::Voll);
    QVERIFY(run.ended);
    const QString text = QStringLiteral("Fehler: Quellordner nicht gefunden: ") + source;
    QCOMPARE(describe(run.events), describe({finishedEvent(text), labelEvent(text)}));
    QVERIFY(!exists(raw(dst)));
    QCOMPARE(copiedSum(), 5LL);
    QCOMPARE(completedSum(), 7LL);
}

// A target that is the source itself: earlier run folders are left out, so every run
// copies the same files and no run holds the runs before it.
inline void runFoldersOfTheSourceAsTargetAreLeftOut(const QString& src) {
    const std::string s = raw(src);
    QVERIFY(writeRaw(s + "/a.txt", "a"));
    QVERIFY(writeRaw(s + "/2024-01-01_10-00-00_VollSicherung/src/a.txt", "old run"));
    QVERIFY(writeRaw(s + "/2024-01-02_10-00-00_ZuwachsSicherung/src/a.txt", "old run"));
    QVERIFY(writeRaw(s + "/Urlaub_VollSicherung/b.txt", "not a run folder"));
    const QString destination = src + QStringLiteral("/2024-01-03_10-00-00_VollSicherung/src");
    const Run run = runWorker(src, destination, BackupMode::Voll, {src});
    QCOMPARE(run.outcome(), QStringLiteral("Ordnerkopie abgeschlossen!"));
    QCOMPARE(run.lastLabel(), QStringLiteral("2 Dateien aus diesem Quellordner kopiert!"));
    QVERIFY(run.traces.contains(QStringLiteral("Ordner ausgelassen: ") + src +
                                QStringLiteral("/2024-01-01_10-00-00_VollSicherung")));
    QCOMPARE(names(tree(raw(destination))),
             names({"Urlaub_VollSicherung", "Urlaub_VollSicherung/b.txt", "a.txt"}));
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

// A file that changes while it is copied is copied again, up to twice more; one that
// keeps changing is kept as last copied, counted as changed, and not marked, so that the
// next run takes it again. `setAfterContentHook` is the layer's own hook; its suite clears
// it in cleanup().
inline void fileChangedWhileCopiedData() {
    QTest::addColumn<QString>("change");
    QTest::newRow("grows once") << QStringLiteral("grows once");
    QTest::newRow("cut short once") << QStringLiteral("cut short once");
    QTest::newRow("keeps growing") << QStringLiteral("keeps growing");
}

inline void fileChangedWhileCopied(
    const QString& change, const QString& src, const QString& dst,
    const std::function<void(std::function<void()>)>& setAfterContentHook) {
    const std::string file = raw(src) + "/growing.log";
    QVERIFY(writeRaw(file, std::string(4000, 'a')));
    QVERIFY(setX(file, "user.backup", "pending"));
    auto calls = std::make_shared<int>(0);
    setAfterContentHook([file, change, calls] {
        ++*calls;
        if (change == QLatin1String("cut short once")) {
            if (*calls == 1)
                ::truncate(file.c_str(), 100);
        } else if (change == QLatin1String("keeps growing") || *calls == 1) {
            std::ofstream(file, std::ios::app) << "more\n";
        }
    });
    copy_engine::FolderResult result;
    const Run run = runWorker(src, dst, BackupMode::Zuwachs, {}, {},
                              [&](FolderCopyThread& w) { result = w.result(); });
    QCOMPARE(run.outcome(), QStringLiteral("Ordnerkopie abgeschlossen!"));
    const QString changedTrace =
        QStringLiteral("Datei hat sich beim Kopieren geändert, nicht als gesichert markiert: ") +
        QString::fromStdString(file);
    QCOMPARE(copiedSum(), 5LL + 1);
    QCOMPARE(completedSum(), 7LL + 1);
    if (change == QLatin1String("keeps growing")) {
        QCOMPARE(*calls, 3);
        QCOMPARE(run.lastLabel(), QStringLiteral("1 Dateien aus diesem Quellordner kopiert! 1 davon "
                                                 "haben sich beim Kopieren geändert und sind nicht "
                                                 "als gesichert markiert."));
        QVERIFY(run.traces.contains(changedTrace));
        // The last copy is kept: what the file held when it was read the third time.
        QCOMPARE(readRaw(raw(dst) + "/growing.log").value_or(""),
                 std::string(4000, 'a') + "more\nmore\n");
        QCOMPARE(getX(file, "user.backup").value_or("-"), std::string("pending"));
        QCOMPARE(result.changed, std::int64_t(1));
        QCOMPARE(int(result.problems.size()), 1);
        QCOMPARE(result.problems.front().kind, copy_engine::EntryProblem::Kind::ChangedDuringCopy);
    } else {
        // Copied again: the copy is the file as it is now, and it is marked.
        QCOMPARE(*calls, 2);
        QCOMPARE(run.lastLabel(), QStringLiteral("1 Dateien aus diesem Quellordner kopiert!"));
        QVERIFY(!run.traces.contains(changedTrace));
        QCOMPARE(readRaw(raw(dst) + "/growing.log"), readRaw(file));
        QCOMPARE(getX(file, "user.backup").value_or("-"), std::string("done"));
        QCOMPARE(result.changed, std::int64_t(0));
    }
    QVERIFY(!hasLeftovers(raw(dst)));
}

} // namespace scenario

} // namespace copyfixture
