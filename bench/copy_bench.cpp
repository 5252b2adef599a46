// copy_bench: runs the folder copy worker by hand, and compares it with cp, rsync and the
// least an incremental walk must do.
//
//   copy_bench run [--mode voll|zuwachs] [--quiet] SOURCE DEST
//   copy_bench walk [--mode voll|zuwachs] SOURCE
//   copy_bench floor SOURCE
//   copy_bench place [--dir FOLDER] [--files N] [--repeat N] [--size BYTES]
//   copy_bench compare [--dir FOLDER] [--repeat N] [--cases LETTERS] [--big] [--million]
//                      [--baseline OTHER_COPY_BENCH]

#include "bench_support.h"
#include "config.h"
#include "copy_engine.h"
#include "floor_walk.h"
#include "folder_copy_thread.h"
#include "placement_bench.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace bench;

namespace {

// Prints the command forms to stderr; status 2 keeps argument errors apart from the status 1 of a
// failed run.
int usage() {
    std::fprintf(stderr,
                 "usage: copy_bench run [--mode voll|zuwachs] [--quiet] SOURCE DEST\n"
                 "       copy_bench walk [--mode voll|zuwachs] SOURCE\n"
                 "       copy_bench floor SOURCE\n"
                 "       copy_bench place [--dir FOLDER] [--files N] [--repeat N] [--size BYTES]\n"
                 "       copy_bench compare [--dir FOLDER] [--repeat N] [--cases LETTERS] [--big] "
                 "[--million]\n"
                 "                          [--baseline OTHER_COPY_BENCH]\n");
    return 2;
}

// Accepts only the exact words voll and zuwachs; for any other text mode stays unchanged, and
// false makes the caller print usage.
bool parseMode(const char* text, BackupMode& mode) {
    if (std::strcmp(text, "voll") == 0)
        mode = BackupMode::Voll;
    else if (std::strcmp(text, "zuwachs") == 0)
        mode = BackupMode::Zuwachs;
    else
        return false;
    return true;
}

// ---------------------------------------------------------------------------------------
// run: one worker on an event loop, as the run dialog drives it.

int runWorker(int argc, char** argv) {
    BackupMode mode = BackupMode::Voll;
    bool quiet = false;
    std::vector<QString> paths;
    // Every argument other than --mode with its value and --quiet is a path; exactly two must
    // remain, source then destination.
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--mode") == 0 && i + 1 < argc) {
            if (!parseMode(argv[++i], mode))
                return usage();
        } else if (std::strcmp(argv[i], "--quiet") == 0) {
            quiet = true;
        } else {
            paths.push_back(QString::fromLocal8Bit(argv[i]));
        }
    }
    if (paths.size() != 2)
        return usage();

    // The counters are reset so that the sums printed below count only this run.
    config.backup_mode = mode;
    config.copied_files_sum = 0;
    config.dateienkopiertgesamt = 0;
    // The run dialog creates the destination before it starts a worker.
    if (const int error = copy_engine::makeFolders(std::string(paths[1].toLocal8Bit()))) {
        // A nonzero result of makeFolders is treated as an errno value and turned into text by
        // strerror.
        std::fprintf(stderr, "cannot create %s: %s\n", argv[argc - 1], std::strerror(error));
        return 1;
    }

    FolderCopyThread worker(paths[0], paths[1]);
    long long nProgress = 0, nLabel = 0, nLabel0 = 0, nFinished = 0;
    QString outcome, lastLabel;
    QCoreApplication* app = QCoreApplication::instance();
    // With quiet, the three frequent signals stay unconnected, so the run measures the worker
    // without their delivery; their counters then print as 0.
    if (!quiet) {
        // With app as the context object, the lambdas run in the main thread's event loop, so the
        // counters and strings are touched only there and read after exec returns.
        QObject::connect(&worker, &FolderCopyThread::progress, app, [&](int) { ++nProgress; });
        QObject::connect(&worker, &FolderCopyThread::label, app, [&](const QString& text) {
            ++nLabel;
            lastLabel = text;
        });
        QObject::connect(&worker, &FolderCopyThread::label0, app,
                         [&](const QString&) { ++nLabel0; });
    }
    // The worker's own finished(QString) carries the outcome text and is connected in both modes,
    // unlike QThread::finished below.
    QObject::connect(&worker, &FolderCopyThread::finished, app, [&](const QString& text) {
        ++nFinished;
        outcome = text;
    });
    // The end of the thread stops the event loop; every connection is made before start, so no
    // signal is emitted before its slot is attached.
    QObject::connect(&worker, &QThread::finished, app, &QCoreApplication::quit);

    // CPU is this process's total minus what it had used before this point, so Qt's start and the
    // argument handling are not counted.
    const double cpuBefore = cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    worker.start();
    QCoreApplication::exec();
    // exec returns on quit; wait then joins the thread before the clocks are read.
    worker.wait();
    const double wall = double(clock.nsecsElapsed()) / 1e9;
    const double cpu = cpuSeconds() - cpuBefore;

    // Each result is one key=value line, the form that field reads back in runEngine, which relies
    // on copied_files_sum, wall_s, cpu_s and peak_rss_kib.
    std::printf("outcome=%s\n", outcome.toUtf8().constData());
    std::printf("last_label=%s\n", lastLabel.toUtf8().constData());
    std::printf("signals progress=%lld label=%lld label0=%lld finished=%lld%s\n", nProgress, nLabel,
                nLabel0, nFinished, quiet ? " (only finished connected)" : "");
    std::printf("copied_files_sum=%lld\n", config.copied_files_sum.load());
    std::printf("dateienkopiertgesamt=%lld\n", config.dateienkopiertgesamt.load());
    std::printf("wall_s=%.6f\n", wall);
    std::printf("cpu_s=%.6f\n", cpu);
    std::printf("peak_rss_kib=%ld\n", peakRssKib());
    // An outcome starting with Fehler gives status 1, which runEngine treats as a failed run.
    return outcome.startsWith(QStringLiteral("Fehler")) ? 1 : 0;
}

// ---------------------------------------------------------------------------------------
// walk: the collection alone, with what its list holds.

int runWalk(int argc, char** argv) {
    copy_engine::WalkRules rules;
    rules.system = "Linux";
    std::string source;
    // The last argument that is not --mode or its value becomes the source; without one, usage is
    // printed.
    for (int i = 2; i < argc; ++i) {
        // mode is read only after parseMode has returned true, that is after it has been set.
        BackupMode mode;
        if (std::strcmp(argv[i], "--mode") == 0 && i + 1 < argc) {
            if (!parseMode(argv[++i], mode))
                return usage();
            rules.pendingOnly = mode == BackupMode::Zuwachs;
        } else {
            source = argv[i];
        }
    }
    if (source.empty())
        return usage();
    // walk is handed both an open directory descriptor and the path; the descriptor is closed
    // right after the timed walk.
    const int fd = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "cannot open %s: %s\n", source.c_str(), std::strerror(errno));
        return 1;
    }
    copy_engine::FileList files;
    copy_engine::WalkCallbacks callbacks;
    // Only walk is timed; reading the list back afterwards is not.
    const auto start = std::chrono::steady_clock::now();
    const std::size_t counted = copy_engine::walk(fd, source, rules, files, callbacks);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    // Sums the name lengths over the list, so that compare can set the list's bytes against the
    // bytes of the names alone.
    std::size_t nameBytes = 0;
    copy_engine::FileList::Reader reader = files.reader();
    copy_engine::FileList::Entry entry;
    while (reader.next(entry))
        nameBytes += std::strlen(entry.name);
    // counted is what walk returned and kept is the number of entries in the list; compare reads
    // list_bytes and name_bytes from these lines.
    std::printf("counted=%zu\nkept=%zu\nfolders=%zu\nname_bytes=%zu\nlist_bytes=%zu\n", counted,
                files.size(), files.folders().size(), nameBytes, files.bytesHeld());
    std::printf("wall_s=%.6f\npeak_rss_kib=%ld\n", wall, peakRssKib());
    return 0;
}

// ---------------------------------------------------------------------------------------
// floor: the least an incremental walk must do.

int runFloor(int argc, char** argv) {
    // Exactly one argument, the source folder.
    if (argc != 3)
        return usage();
    // Both clocks are read around floorWalk alone, so the process's start lies outside them.
    const double cpuBefore = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const FloorResult result = floorWalk(argv[2]);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("files=%zu\npending=%zu\nmethod=%s\nwall_s=%.6f\ncpu_s=%.6f\npeak_rss_kib=%ld\n",
                result.files, result.pending, result.method, wall, cpuSeconds() - cpuBefore,
                peakRssKib());
    // The exit status follows result.ok; runFloorWalk checks it along with the file count.
    return result.ok ? 0 : 1;
}

// ---------------------------------------------------------------------------------------
// place: the ways of giving a complete copy its final name.

int runPlace(int argc, char** argv) {
    // Defaults: Qt's temporary folder, 20000 files, 7 rounds and 4096 bytes. Counts below 1 become
    // 1, a negative size becomes 0, and any unknown argument prints usage.
    std::string dir = QDir::tempPath().toStdString();
    int files = 20000, rounds = 7;
    std::size_t size = 4096;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc)
            dir = argv[++i];
        else if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc)
            files = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc)
            size = std::size_t(std::max(0, std::atoi(argv[++i])));
        else
            return usage();
    }
    // placementBench's return value becomes the exit status.
    return placementBench(dir, files, rounds, size);
}

// ---------------------------------------------------------------------------------------
// compare: builds trees and times the engine, cp -a, rsync -aX and the floor walk on each.

struct Measure {
    // Wall and CPU in seconds, peak resident memory in KiB.
    double wall = 0;
    double cpu = 0;
    long peakKib = 0;
};

// The engine as its own process; its own wall time, from the worker's start to its end.
Measure runEngine(const std::string& self, const char* mode, const std::string& source,
                  const std::string& destination, long long expected, bool quiet = false) {
    // Starts this same program with run, so the engine's figures come from a process of its own
    // and are parsed back from its key=value lines.
    std::vector<std::string> args{self, "run", "--mode", mode};
    if (quiet)
        args.push_back("--quiet");
    args.push_back(source);
    args.push_back(destination);
    const Child child = spawn(args, true);
    const std::string copied = field(child.out, "copied_files_sum");
    // A nonzero status, or a copied count that differs from expected, ends the whole comparison
    // and shows the child's output; an expected value below 0 skips the count check.
    if (child.status != 0 || (expected >= 0 && copied != std::to_string(expected))) {
        std::fprintf(stderr, "engine run failed (expected %lld files):\n%s\n", expected,
                     child.out.c_str());
        std::exit(1);
    }
    // Its own CPU time too, like its wall time: the program's start is no part of a run.
    return {std::atof(field(child.out, "wall_s").c_str()),
            std::atof(field(child.out, "cpu_s").c_str()),
            std::atol(field(child.out, "peak_rss_kib").c_str())};
}

Measure runFloorWalk(const std::string& self, const std::string& source, std::size_t files) {
    const Child child = spawn({self, "floor", source}, true);
    // The walk must see exactly files files, or its time would not belong to the same tree.
    if (child.status != 0 || field(child.out, "files") != std::to_string(files)) {
        std::fprintf(stderr, "floor walk failed:\n%s\n", child.out.c_str());
        std::exit(1);
    }
    return {std::atof(field(child.out, "wall_s").c_str()),
            std::atof(field(child.out, "cpu_s").c_str()),
            std::atol(field(child.out, "peak_rss_kib").c_str())};
}

// A tool's process, timed from its start to its end.
Measure runTool(const std::vector<std::string>& args) {
    // Without capture, the tool's output goes to this process's stdout. Unlike runEngine, wall and
    // CPU here include the tool's start, from fork to exit.
    const Child child = spawn(args, false);
    if (child.status != 0) {
        std::fprintf(stderr, "%s failed with status %d\n", args[0].c_str(), child.status);
        std::exit(1);
    }
    return {child.wall, child.cpu, child.maxrssKib};
}

// What one case measured per tool, round by round.
struct Case {
    // Wall seconds per tool, one value per round in the same order, so that ratios can pair them
    // round by round.
    Rounds engine, cp, rsync, floor;
    Rounds baseline; // another build of the engine, with --baseline
    Rounds engineCpu, cpCpu, rsyncCpu, floorCpu;
    // Peak memory of each engine run in KiB, used by the memory lines of cases b and e.
    Rounds enginePeak;
};

std::string timeCell(const Rounds& r) {
    if (r.empty())
        return "-";
    char text[32];
    // Half the spread as a percentage, e.g. median 2.0 with spread 0.1 prints "2.000 ±5%".
    std::snprintf(text, sizeof text, "%.3f ±%.0f%%", r.median(), r.spread() * 50);
    return text;
}

std::string ratioCell(const Rounds& a, const Rounds& b) {
    if (a.empty() || b.empty())
        return "-";
    const Rounds perRound = ratios(a, b);
    char text[40];
    // The ratio of the medians, with the range of the per-round ratios; e.g. engine {1.0,1.2,1.1}
    // and cp {2.0,2.0,2.2} give 1.1/2.0 and per-round values 0.5, 0.6 and 0.5, printed as "0.55
    // (0.50-0.60)".
    std::snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", a.median() / b.median(), perRound.min(),
                  perRound.max());
    return text;
}

void printHeader() {
    // Column widths must match printCase's format: 42 for the name, 13 per tool and 17 per ratio.
    std::printf("%-42s %13s %13s %13s %13s  %-17s %-17s %-17s\n", "case", "engine", "cp -a",
                "rsync -aX", "floor", "engine/cp", "engine/rsync", "engine/floor");
}

std::string cpuCell(const Rounds& r) {
    if (r.empty())
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", r.median());
    return text;
}

void printCase(const char* name, const Case& c) {
    std::printf("%-42s %13s %13s %13s %13s  %-17s %-17s %-17s\n", name, timeCell(c.engine).c_str(),
                timeCell(c.cp).c_str(), timeCell(c.rsync).c_str(), timeCell(c.floor).c_str(),
                ratioCell(c.engine, c.cp).c_str(), ratioCell(c.engine, c.rsync).c_str(),
                ratioCell(c.engine, c.floor).c_str());
    // The second row holds median CPU seconds under the same tool columns; the baseline row
    // appears only when --baseline was given.
    std::printf("%-42s %13s %13s %13s %13s  (CPU seconds, user + system)\n", "    CPU",
                cpuCell(c.engineCpu).c_str(), cpuCell(c.cpCpu).c_str(), cpuCell(c.rsyncCpu).c_str(),
                cpuCell(c.floorCpu).c_str());
    if (!c.baseline.empty())
        std::printf("    baseline engine %s, engine/baseline %s\n", timeCell(c.baseline).c_str(),
                    ratioCell(c.engine, c.baseline).c_str());
    // Flushed after each case, so results show while later cases still run.
    std::fflush(stdout);
}

struct CompareOptions {
    std::string root;
    std::string self;
    std::string out;
    std::string baseline; // another copy_bench whose engine runs in the same rounds
    int repeat = 5;
};

// A full run of every tool into a fresh folder, removed after it; the tools take turns
// in going first. `quiet` adds the engine with only `finished` connected.
Case fullCase(const CompareOptions& o, const std::string& source, long long files,
              Rounds* quiet = nullptr, Rounds* quietCpu = nullptr) {
    Case c;
    // An untimed cp -a brings the source into the page cache, so the first timed tool does not pay
    // alone for reading it from disk.
    runTool({"cp", "-a", source, o.out}); // warm-up, not timed
    removeTree(o.out);
    // Tool numbers: 0 engine, 1 cp, 2 rsync, 3 engine with only finished connected, 4 baseline
    // engine.
    std::vector<int> tools{0, 1, 2};
    if (quiet)
        tools.push_back(3);
    if (!o.baseline.empty())
        tools.push_back(4);
    const int n = int(tools.size());
    for (int r = 0; r < o.repeat; ++r) {
        for (int k = 0; k < n; ++k) {
            // Round r starts at position r of the list, so every tool goes first in turn; e.g.
            // with three tools round 0 runs 0,1,2, round 1 runs 1,2,0 and round 2 runs 2,0,1.
            switch (tools[std::size_t((r + k) % n)]) {
            case 0: {
                const Measure m = runEngine(o.self, "voll", source, o.out, files);
                c.engine.add(m.wall);
                c.engineCpu.add(m.cpu);
                c.enginePeak.add(double(m.peakKib));
                break;
            }
            case 1: {
                const Measure m = runTool({"cp", "-a", source, o.out});
                c.cp.add(m.wall);
                c.cpCpu.add(m.cpu);
                break;
            }
            case 2: {
                // The trailing slashes make rsync copy the contents of source into out, the same
                // layout cp -a gives when out does not exist.
                const Measure m = runTool({"rsync", "-aX", source + "/", o.out + "/"});
                c.rsync.add(m.wall);
                c.rsyncCpu.add(m.cpu);
                break;
            }
            // Reached only when quiet was passed, so quiet and quietCpu must then both be
            // non-null.
            case 3: {
                const Measure m = runEngine(o.self, "voll", source, o.out, files, true);
                quiet->add(m.wall);
                quietCpu->add(m.cpu);
                break;
            }
            // Only tool 4, the other build, reaches here, and only its wall time is kept.
            default:
                c.baseline.add(runEngine(o.baseline, "voll", source, o.out, files).wall);
                break;
            }
            // Every run starts from a missing destination and a synced disk.
            removeTree(o.out);
        }
    }
    return c;
}

// An incremental run over a tree of which 1 % is pending, against rsync's rescan of an
// already copied tree in which nothing changed and against the floor walk.
Case incrementalCase(const CompareOptions& o, const std::string& source, const std::string& copy,
                     int folders, int files, long& rsyncPeakKib) {
    Case c;
    // Sets the pending markers back before each timed run, so that every tool faces the same tree.
    const auto pendingAgain = [&] {
        setMarkers(source, folders, files, true); // the engine marked them "done"
        ::sync();
    };
    // Warm-up: the metadata of both trees in the cache.
    runTool({"rsync", "-aX", source + "/", copy + "/"});
    // The warm-up also checks that the floor walk counts every file before any round is timed.
    runFloorWalk(o.self, source, std::size_t(files));
    // Three tools, or four with --baseline; the order rotates with the round as in fullCase.
    const int n = o.baseline.empty() ? 3 : 4;
    for (int r = 0; r < o.repeat; ++r) {
        for (int k = 0; k < n; ++k) {
            switch ((r + k) % n) {
            case 0: {
                pendingAgain();
                // The engine must copy files / 100 files, the count of indices divisible by 100;
                // e.g. 300000 gives 3000.
                const Measure m = runEngine(o.self, "zuwachs", source, o.out, files / 100);
                c.engine.add(m.wall);
                c.engineCpu.add(m.cpu);
                c.enginePeak.add(double(m.peakKib));
                removeTree(o.out);
                break;
            }
            case 1: {
                pendingAgain(); // the copy holds them as "pending": nothing to change
                const Measure m = runTool({"rsync", "-aX", source + "/", copy + "/"});
                c.rsync.add(m.wall);
                c.rsyncCpu.add(m.cpu);
                // Keeps the largest rsync peak over all rounds for the caller's memory line.
                rsyncPeakKib = std::max(rsyncPeakKib, m.peakKib);
                break;
            }
            case 2: {
                pendingAgain(); // the same state and a synced disk, as for the others
                const Measure m = runFloorWalk(o.self, source, std::size_t(files));
                c.floor.add(m.wall);
                c.floorCpu.add(m.cpu);
                break;
            }
            default:
                pendingAgain();
                c.baseline.add(runEngine(o.baseline, "zuwachs", source, o.out, files / 100).wall);
                removeTree(o.out);
                break;
            }
        }
    }
    // Leaves the source with the same pending markers it had before the first round.
    pendingAgain();
    return c;
}

// The median peak of engine runs over an empty folder.
double emptyPeakKib(const CompareOptions& o, const char* mode) {
    // The median of three runs with 0 files expected is the engine's memory with nothing to hold,
    // which the caller subtracts from the peaks of cases b and e.
    const std::string empty = o.root + "/empty";
    makeDir(empty);
    Rounds peaks;
    for (int r = 0; r < 3; ++r) {
        peaks.add(double(runEngine(o.self, mode, empty, o.out, 0).peakKib));
        removeTree(o.out);
    }
    return peaks.median();
}

int compare(int argc, char** argv) {
    QString base;
    CompareOptions o;
    // Default cases are a, b, c and e; --big adds d and --million adds f, each at most once.
    std::string cases = "abce";
    bool big = false, million = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc)
            base = QString::fromLocal8Bit(argv[++i]);
        else if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc)
            o.repeat = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--cases") == 0 && i + 1 < argc)
            cases = argv[++i];
        else if (std::strcmp(argv[i], "--big") == 0)
            big = true;
        else if (std::strcmp(argv[i], "--million") == 0)
            million = true;
        else if (std::strcmp(argv[i], "--baseline") == 0 && i + 1 < argc)
            o.baseline = argv[++i];
        else
            return usage();
    }
    if (big && cases.find('d') == std::string::npos)
        cases += 'd';
    if (million && cases.find('f') == std::string::npos)
        cases += 'f';
    const auto wanted = [&](char c) { return cases.find(c) != std::string::npos; };

    // QTemporaryDir fills in the XXXXXX and removes the whole folder when temp is destroyed at the
    // end of compare.
    QTemporaryDir temp(base.isEmpty() ? QDir::tempPath() + QStringLiteral("/copy_bench-XXXXXX")
                                      : base + QStringLiteral("/copy_bench-XXXXXX"));
    if (!temp.isValid()) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    o.root = temp.path().toStdString();
    // The path of this program, which runEngine, runFloorWalk and the walk below start again as
    // children.
    o.self = QCoreApplication::applicationFilePath().toStdString();
    o.out = o.root + "/out";
    std::printf("trees in %s; medians of %d interleaved rounds, wall seconds ± half the spread "
                "of the rounds; ratios with their range over the rounds\n",
                o.root.c_str(), o.repeat);
    printHeader();
    std::fflush(stdout);

    std::vector<std::pair<std::string, double>> summary;

    if (wanted('a')) {
        const std::string source = o.root + "/small";
        // 200 folders of 100 files each; only this case adds the quiet rounds that give the
        // signal-traffic line.
        buildSmallFiles(source, 200, 20000, 4096);
        ::sync();
        Rounds quiet, quietCpu;
        const Case c = fullCase(o, source, 20000, &quiet, &quietCpu);
        printCase("(a) 20,000 x 4 KiB in 200 folders, voll", c);
        std::printf("    signal traffic: %.3f s (CPU %.3f s) with all four signals received, "
                    "%.3f s (CPU %.3f s) with only finished connected\n",
                    c.engine.median(), c.engineCpu.median(), quiet.median(), quietCpu.median());
        // The summary ratios for full runs set the engine's median against the median of cp -a.
        summary.push_back({"ratio_full_small", c.engine.median() / c.cp.median()});
        removeTree(source);
    }

    if (wanted('b')) {
        const std::string source = o.root + "/many";
        constexpr int files = 200000;
        buildSmallFiles(source, 3000, files, 1024);
        ::sync();
        const Case c = fullCase(o, source, files);
        printCase("(b) 200,000 x 1 KiB in 3,000 folders, voll", c);
        summary.push_back({"ratio_full_many", c.engine.median() / c.cp.median()});
        // What the full run keeps per file.
        const double empty = emptyPeakKib(o, "voll");
        const Child walk = spawn({o.self, "walk", "--mode", "voll", source}, true);
        const double listBytes = std::atof(field(walk.out, "list_bytes").c_str());
        const double nameBytes = std::atof(field(walk.out, "name_bytes").c_str());
        // Per-file memory is (peak - empty) KiB * 1024 / files; e.g. 61440 KiB against 20480 KiB
        // over 200000 files gives about 209.7 bytes.
        std::printf("    memory: engine peak %.1f MiB, over an empty folder %.1f MiB: %.1f bytes "
                    "per file; its file list holds %.1f bytes per file for names of %.1f bytes "
                    "(at most 24 + the name)\n",
                    c.enginePeak.median() / 1024, empty / 1024,
                    (c.enginePeak.median() - empty) * 1024 / files, listBytes / files,
                    nameBytes / files);
        std::fflush(stdout);
        removeTree(source);
    }

    // Cases c and d share one source folder, which is rebuilt and removed for each case.
    const auto largeCase = [&](const char* name, const char* key, int count, std::size_t size) {
        const std::string source = o.root + "/large";
        buildLargeFiles(source, count, size);
        ::sync();
        const Case c = fullCase(o, source, count);
        printCase(name, c);
        summary.push_back({key, c.engine.median() / c.cp.median()});
        removeTree(source);
    };
    if (wanted('c'))
        largeCase("(c) 8 x 128 MiB, voll", "ratio_full_large", 8, std::size_t(128) << 20);
    if (wanted('d'))
        largeCase("(d) 1 x 2 GiB, voll", "ratio_full_huge", 1, std::size_t(2) << 30);

    const auto incremental = [&](const char* name, const char* key, int folders, int files,
                                 bool memory) {
        const std::string source = o.root + "/inc";
        const std::string copy = o.root + "/inc_copy";
        // The source gets all its markers, 1 in 100 pending, and is then copied once with cp -a,
        // giving rsync an up-to-date copy to rescan.
        buildSmallFiles(source, folders, files, 1024);
        setMarkers(source, folders, files, false);
        runTool({"cp", "-a", source, copy});
        ::sync();
        long rsyncPeak = 0;
        const Case c = incrementalCase(o, source, copy, folders, files, rsyncPeak);
        printCase(name, c);
        // The incremental ratios set the engine against rsync's rescan and against the floor walk.
        summary.push_back({key, c.engine.median() / c.rsync.median()});
        summary.push_back({std::string(key) + "_floor", c.engine.median() / c.floor.median()});
        // Only case e measures memory; case f skips the three extra runs over an empty folder.
        if (memory) {
            const double empty = emptyPeakKib(o, "zuwachs");
            std::printf("    memory: engine peak %.1f MiB, over an empty folder %.1f MiB: %.1f MiB "
                        "more (at most 5); rsync -aX rescan %.1f MiB (its largest process)\n",
                        c.enginePeak.median() / 1024, empty / 1024,
                        (c.enginePeak.median() - empty) / 1024, double(rsyncPeak) / 1024);
            std::fflush(stdout);
        }
        removeTree(source);
        removeTree(copy);
    };
    if (wanted('e'))
        incremental("(e) 300,000 x 1 KiB, 1% pending, zuwachs", "ratio_incremental", 3000, 300000,
                    true);
    if (wanted('f'))
        incremental("(f) 1,000,000 x 1 KiB, 1% pending, zuwachs", "ratio_incremental_million",
                    10000, 1000000, false);

    // Ends with one line of space-separated key=value ratios, e.g. "ratio_full_small=0.85
    // ratio_full_many=1.10".
    std::string line;
    for (const auto& [key, value] : summary) {
        char text[64];
        std::snprintf(text, sizeof text, "%s%s=%.2f", line.empty() ? "" : " ", key.c_str(), value);
        line += text;
    }
    std::printf("%s\n", line.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // floor, place and walk are dispatched before any QCoreApplication exists; run needs its event
    // loop and compare needs its applicationFilePath.
    if (argc >= 2 && std::strcmp(argv[1], "floor") == 0)
        return runFloor(argc, argv); // no Qt: the floor is measured alone
    if (argc >= 2 && std::strcmp(argv[1], "place") == 0)
        return runPlace(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "walk") == 0)
        return runWalk(argc, argv);
    QCoreApplication app(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "run") == 0)
        return runWorker(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "compare") == 0)
        return compare(argc, argv);
    return usage();
}
