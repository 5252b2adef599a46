// copy_bench: runs the folder copy worker by hand, and compares it with cp and rsync.
//
//   copy_bench run [--mode voll|zuwachs] [--quiet] SOURCE DEST
//   copy_bench compare [--dir FOLDER] [--repeat N]

#include "config.h"
#include "copy_engine.h"
#include "folder_copy_thread.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

int usage() {
    std::fprintf(stderr, "usage: copy_bench run [--mode voll|zuwachs] [--quiet] SOURCE DEST\n"
                         "       copy_bench compare [--dir FOLDER] [--repeat N]\n");
    return 2;
}

// The process's peak resident memory. Read from /proc rather than from getrusage, which
// also counts the memory of the process that started this one.
long peakRssKib() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1)
            break;
    std::fclose(status);
    return kib;
}

// ---------------------------------------------------------------------------------------
// run: one worker on an event loop, as the run dialog drives it.

int runWorker(int argc, char** argv) {
    BackupMode mode = BackupMode::Voll;
    bool quiet = false;
    std::vector<QString> paths;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--mode") == 0 && i + 1 < argc) {
            const char* m = argv[++i];
            if (std::strcmp(m, "voll") == 0)
                mode = BackupMode::Voll;
            else if (std::strcmp(m, "zuwachs") == 0)
                mode = BackupMode::Zuwachs;
            else
                return usage();
        } else if (std::strcmp(argv[i], "--quiet") == 0) {
            quiet = true;
        } else {
            paths.push_back(QString::fromLocal8Bit(argv[i]));
        }
    }
    if (paths.size() != 2)
        return usage();

    config.backup_mode = mode;
    config.copied_files_sum = 0;
    config.dateienkopiertgesamt = 0;
    // The run dialog creates the destination before it starts a worker.
    if (const int error = copy_engine::makeFolders(std::string(paths[1].toLocal8Bit()))) {
        std::fprintf(stderr, "cannot create %s: %s\n", argv[argc - 1], std::strerror(error));
        return 1;
    }

    FolderCopyThread worker(paths[0], paths[1]);
    long long nProgress = 0, nLabel = 0, nLabel0 = 0, nFinished = 0;
    QString outcome, lastLabel;
    QCoreApplication* app = QCoreApplication::instance();
    if (!quiet) {
        QObject::connect(&worker, &FolderCopyThread::progress, app, [&](int) { ++nProgress; });
        QObject::connect(&worker, &FolderCopyThread::label, app, [&](const QString& text) {
            ++nLabel;
            lastLabel = text;
        });
        QObject::connect(&worker, &FolderCopyThread::label0, app,
                         [&](const QString&) { ++nLabel0; });
    }
    QObject::connect(&worker, &FolderCopyThread::finished, app, [&](const QString& text) {
        ++nFinished;
        outcome = text;
    });
    QObject::connect(&worker, &QThread::finished, app, &QCoreApplication::quit);

    QElapsedTimer clock;
    clock.start();
    worker.start();
    QCoreApplication::exec();
    worker.wait();
    const double wall = double(clock.nsecsElapsed()) / 1e9;

    std::printf("outcome=%s\n", outcome.toUtf8().constData());
    std::printf("last_label=%s\n", lastLabel.toUtf8().constData());
    std::printf("signals progress=%lld label=%lld label0=%lld finished=%lld%s\n", nProgress, nLabel,
                nLabel0, nFinished, quiet ? " (only finished connected)" : "");
    std::printf("copied_files_sum=%lld\n", config.copied_files_sum.load());
    std::printf("dateienkopiertgesamt=%lld\n", config.dateienkopiertgesamt.load());
    std::printf("wall_s=%.6f\n", wall);
    std::printf("peak_rss_kib=%ld\n", peakRssKib());
    return outcome.startsWith(QStringLiteral("Fehler")) ? 1 : 0;
}

// ---------------------------------------------------------------------------------------
// compare: builds trees and times the engine, cp -a and rsync -aX on each.

struct Child {
    int status = -1;
    double wall = 0;
    long maxrssKib = 0;
    std::string out;
};

Child spawn(const std::vector<std::string>& args, bool capture) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    if (capture && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    Child child;
    const auto start = std::chrono::steady_clock::now();
    // fork rather than posix_spawn: a child that shares this process's memory until it
    // starts the tool would be reported with this process's peak memory.
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (capture)
            ::dup2(pipeFds[1], 1);
        ::execvp(argv[0], argv.data());
        std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    if (capture)
        ::close(pipeFds[1]);
    if (pid < 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(errno));
        std::exit(1);
    }
    if (capture) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
            child.out.append(buffer, std::size_t(n));
        ::close(pipeFds[0]);
    }
    struct rusage usage {};
    int status = 0;
    ::wait4(pid, &status, 0, &usage);
    child.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    child.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    child.maxrssKib = usage.ru_maxrss;
    return child;
}

std::string field(const std::string& out, const std::string& key) {
    const std::string tag = key + "=";
    std::size_t at = 0;
    while ((at = out.find(tag, at)) != std::string::npos) {
        if (at == 0 || out[at - 1] == '\n') {
            const std::size_t end = out.find('\n', at);
            return out.substr(at + tag.size(),
                              end == std::string::npos ? end : end - at - tag.size());
        }
        at += tag.size();
    }
    return {};
}

void removeTree(const std::string& path) {
    spawn({"rm", "-rf", path}, false);
    ::sync(); // start the next timing from a quiet disk
}

// Fast, reproducible file content.
struct Noise {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    void fill(char* data, std::size_t size) {
        for (std::size_t i = 0; i + 8 <= size; i += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(data + i, &state, 8);
        }
    }
};

void writeFile(const std::string& path, const char* data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, data, size) != ssize_t(size) || ::close(fd) != 0) {
        std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        std::exit(1);
    }
}

void makeDir(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "cannot create %s: %s\n", path.c_str(), std::strerror(errno));
        std::exit(1);
    }
}

std::string fileName(const std::string& folder, int index) {
    char name[32];
    std::snprintf(name, sizeof name, "/f%06d.dat", index);
    return folder + name;
}

void buildSmallFiles(const std::string& root, int folders, int files, std::size_t size) {
    makeDir(root);
    Noise noise;
    std::vector<char> data(size);
    for (int d = 0; d < folders; ++d) {
        char name[32];
        std::snprintf(name, sizeof name, "/d%03d", d);
        const std::string folder = root + name;
        makeDir(folder);
        for (int f = d; f < files; f += folders) {
            noise.fill(data.data(), data.size());
            writeFile(fileName(folder, f), data.data(), data.size());
        }
    }
}

// Written in pieces, so that this process stays small (its memory would count in what
// the operating system reports for the tools it starts).
void buildLargeFiles(const std::string& root, int files, std::size_t size) {
    makeDir(root);
    Noise noise;
    std::vector<char> data(std::size_t(1) << 20);
    for (int f = 0; f < files; ++f) {
        const std::string path = fileName(root, f);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        for (std::size_t done = 0; fd >= 0 && done < size; done += data.size()) {
            noise.fill(data.data(), data.size());
            if (::write(fd, data.data(), data.size()) != ssize_t(data.size())) {
                std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), std::strerror(errno));
                std::exit(1);
            }
        }
        if (fd < 0 || ::close(fd) != 0) {
            std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), std::strerror(errno));
            std::exit(1);
        }
    }
}

// Every file carries a marker: "done" after an earlier backup, "pending" for one in 100.
void setMarkers(const std::string& root, int folders, int files, bool onlyPending) {
    for (int d = 0; d < folders; ++d) {
        char name[32];
        std::snprintf(name, sizeof name, "/d%03d", d);
        const std::string folder = root + name;
        for (int f = d; f < files; f += folders) {
            const bool pending = f % 100 == 0;
            if (onlyPending && !pending)
                continue;
            const char* value = pending ? "pending" : "done";
            if (::setxattr(fileName(folder, f).c_str(), "user.backup", value, std::strlen(value),
                           0) != 0) {
                std::fprintf(stderr, "setxattr: %s\n", std::strerror(errno));
                std::exit(1);
            }
        }
    }
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct EngineRun {
    double wall = 0;
    long maxrssKib = 0;
};

EngineRun runEngine(const std::string& self, const char* mode, const std::string& source,
                    const std::string& destination, long long expected, bool quiet = false) {
    std::vector<std::string> args{self, "run", "--mode", mode};
    if (quiet)
        args.push_back("--quiet");
    args.push_back(source);
    args.push_back(destination);
    const Child child = spawn(args, true);
    const std::string copied = field(child.out, "copied_files_sum");
    if (child.status != 0 || copied != std::to_string(expected)) {
        std::fprintf(stderr, "engine run failed (expected %lld files):\n%s\n", expected,
                     child.out.c_str());
        std::exit(1);
    }
    return {std::atof(field(child.out, "wall_s").c_str()),
            std::atol(field(child.out, "peak_rss_kib").c_str())};
}

double runTool(const std::vector<std::string>& args) {
    const Child child = spawn(args, false);
    if (child.status != 0) {
        std::fprintf(stderr, "%s failed with status %d\n", args[0].c_str(), child.status);
        std::exit(1);
    }
    return child.wall;
}

void printRow(const char* name, double engine, double cp, double rsync) {
    char cpText[16] = "-", cpRatio[16] = "-";
    if (cp > 0) {
        std::snprintf(cpText, sizeof cpText, "%.3f", cp);
        std::snprintf(cpRatio, sizeof cpRatio, "%.2f", engine / cp);
    }
    std::printf("%-44s %9.3f %9s %9.3f %10s %12.2f\n", name, engine, cpText, rsync, cpRatio,
                engine / rsync);
    std::fflush(stdout);
}

int compare(int argc, char** argv) {
    QString base;
    int repeat = 3;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc)
            base = QString::fromLocal8Bit(argv[++i]);
        else if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc)
            repeat = std::max(1, std::atoi(argv[++i]));
        else
            return usage();
    }
    QTemporaryDir temp(base.isEmpty() ? QDir::tempPath() + QStringLiteral("/copy_bench-XXXXXX")
                                      : base + QStringLiteral("/copy_bench-XXXXXX"));
    if (!temp.isValid()) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    const std::string root = temp.path().toStdString();
    const std::string self = QCoreApplication::applicationFilePath().toStdString();
    const std::string out = root + "/out";
    std::printf("trees in %s, median of %d runs each, times in seconds\n", root.c_str(), repeat);

    constexpr int smallFiles = 20000, smallFolders = 200;
    constexpr int largeFiles = 8;
    constexpr std::size_t largeSize = std::size_t(128) << 20;
    constexpr int incFiles = 100000, incFolders = 1000;

    // (a) and (b): full runs; each tool copies into a fresh folder, removed after it.
    const auto fullCase = [&](const std::string& source, long long files, double& engineOut,
                              double& cpOut, double& rsyncOut) {
        std::vector<double> engine, cp, rsync;
        runTool({"cp", "-a", source, out}); // warm-up, not timed
        removeTree(out);
        for (int r = 0; r < repeat; ++r) {
            // Rotate the order so that no tool always runs first.
            for (int k = 0; k < 3; ++k) {
                switch ((r + k) % 3) {
                case 0:
                    engine.push_back(runEngine(self, "voll", source, out, files).wall);
                    break;
                case 1:
                    cp.push_back(runTool({"cp", "-a", source, out}));
                    break;
                default:
                    rsync.push_back(runTool({"rsync", "-aX", source + "/", out + "/"}));
                    break;
                }
                removeTree(out);
            }
        }
        engineOut = median(engine);
        cpOut = median(cp);
        rsyncOut = median(rsync);
    };

    std::printf("%-44s %9s %9s %9s %10s %12s\n", "case", "engine", "cp -a", "rsync -aX",
                "engine/cp", "engine/rsync");

    const std::string smallSource = root + "/small";
    buildSmallFiles(smallSource, smallFolders, smallFiles, 4096);
    ::sync();
    double aEngine, aCp, aRsync;
    fullCase(smallSource, smallFiles, aEngine, aCp, aRsync);
    printRow("(a) 20000 x 4 KiB in 200 folders, voll", aEngine, aCp, aRsync);
    // What the signal traffic costs: the same run with only `finished` connected.
    std::vector<double> quiet;
    for (int r = 0; r < repeat; ++r) {
        quiet.push_back(runEngine(self, "voll", smallSource, out, smallFiles, true).wall);
        removeTree(out);
    }
    const double aQuiet = median(quiet);
    removeTree(smallSource);

    const std::string largeSource = root + "/large";
    buildLargeFiles(largeSource, largeFiles, largeSize);
    ::sync();
    double bEngine, bCp, bRsync;
    fullCase(largeSource, largeFiles, bEngine, bCp, bRsync);
    printRow("(b) 8 x 128 MiB, voll", bEngine, bCp, bRsync);
    removeTree(largeSource);

    // (c): an incremental run over a tree of which 1% is pending, against rsync's rescan
    // of an already copied tree in which nothing changed.
    const std::string incSource = root + "/inc";
    const std::string incCopy = root + "/inc_copy";
    buildSmallFiles(incSource, incFolders, incFiles, 1024);
    setMarkers(incSource, incFolders, incFiles, false);
    runTool({"cp", "-a", incSource, incCopy});
    ::sync();
    std::vector<double> cEngine, cRsync;
    long cPeak = 0;
    for (int r = 0; r < repeat; ++r) {
        setMarkers(incSource, incFolders, incFiles, true); // the engine marked them "done"
        ::sync();
        cRsync.push_back(runTool({"rsync", "-aX", incSource + "/", incCopy + "/"}));
        const EngineRun run = runEngine(self, "zuwachs", incSource, out, incFiles / 100);
        cEngine.push_back(run.wall);
        cPeak = std::max(cPeak, run.maxrssKib);
        removeTree(out);
    }
    printRow("(c) 100000 x 1 KiB, 1% pending, zuwachs", median(cEngine), 0, median(cRsync));

    // (d): peak memory of (c), next to a run over an empty folder and rsync's own.
    const std::string empty = root + "/empty";
    makeDir(empty);
    const long emptyPeak = std::atol(
        field(spawn({self, "run", "--mode", "zuwachs", empty, out}, true).out, "peak_rss_kib")
            .c_str());
    removeTree(out);
    const Child rsyncChild = spawn({"rsync", "-aX", incSource + "/", incCopy + "/"}, false);
    std::printf("(d) peak memory of (c): engine %.1f MiB (empty folder: %.1f MiB), "
                "rsync -aX rescan %.1f MiB (its largest process)\n",
                double(cPeak) / 1024, double(emptyPeak) / 1024,
                double(rsyncChild.maxrssKib) / 1024);
    std::printf("signal traffic in (a): %.3f s with all four signals received, %.3f s with "
                "only finished connected\n",
                aEngine, aQuiet);
    removeTree(incSource);
    removeTree(incCopy);

    std::printf("ratio_full_small=%.2f ratio_full_large=%.2f ratio_incremental=%.2f\n",
                aEngine / std::min(aCp, aRsync), bEngine / std::min(bCp, bRsync),
                median(cEngine) / median(cRsync));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "run") == 0)
        return runWorker(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "compare") == 0)
        return compare(argc, argv);
    return usage();
}
