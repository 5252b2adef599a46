/*
 * Times four ways of giving a newly written file its final name: linking an unnamed O_TMPFILE file
 * through /proc, linking it with AT_EMPTY_PATH, renaming from a temporary name, and creating the
 * final name directly. writeFiles runs one way for one round: it makes the folder, writes every
 * file, measures wall and CPU time, then removes the folder. placementBench rotates the order of
 * the ways in each round and collects each way's times in Rounds to print per-file medians and
 * spreads.
 */
#include "placement_bench.h"

#include "bench_support.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bench {

namespace {

// Way indexes both kWayNames and the per-way timing arrays; kWays is the number of ways.
enum Way { ProcLink, EmptyPathLink, NamedRename, DirectCreate, kWays };

const char* const kWayNames[kWays] = {
    "unnamed (O_TMPFILE), linkat through /proc",
    "unnamed (O_TMPFILE), linkat AT_EMPTY_PATH",
    "temporary name, renameat",
    "final name at once (no guarantee)",
};

// Prints the failing step with errno's message and ends the process with status 1.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

struct Timing {
    double wall = 0;
    double cpu = 0;
};

// One round of one way.
Timing writeFiles(const std::string& folder, Way way, int files, const std::vector<char>& data) {
    // The folder is removed after each round, so the O_EXCL creates below never meet a leftover
    // name.
    makeDir(folder);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        fail("open folder");
    char name[32], temp[48], proc[48];
    const double cpuBefore = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < files; ++i) {
        std::snprintf(name, sizeof name, "f%07d.dat", i);
        int fd = -1;
        if (way == ProcLink || way == EmptyPathLink)
            fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        else if (way == NamedRename) {
            // The hidden temporary name carries the process id and the index, so it cannot clash
            // with a final name or with another bench process.
            std::snprintf(temp, sizeof temp, ".movra9-%d-%d.tmp", int(::getpid()), i);
            fd = ::openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        } else {
            fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        }
        if (fd < 0)
            fail("create");
        if (::write(fd, data.data(), data.size()) != ssize_t(data.size()))
            fail("write");
        ::fchmod(fd, 0644);
        if (way == ProcLink) {
            std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
            // AT_SYMLINK_FOLLOW makes linkat resolve the /proc link to the open unnamed file
            // itself rather than to the link.
            if (::linkat(AT_FDCWD, proc, dir, name, AT_SYMLINK_FOLLOW) != 0)
                fail("linkat through /proc");
        } else if (way == EmptyPathLink) {
            if (::linkat(fd, "", dir, name, AT_EMPTY_PATH) != 0)
                fail("linkat AT_EMPTY_PATH (refused by kernels before 6.10)");
        }
        if (::close(fd) != 0)
            fail("close");
        // The rename comes after close, so the final name only ever appears on a complete file.
        if (way == NamedRename && ::renameat(dir, temp, dir, name) != 0)
            fail("renameat");
    }
    Timing timing;
    // Timing covers only the file loop, not the folder's creation or removal.
    timing.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    timing.cpu = cpuSeconds() - cpuBefore;
    ::close(dir);
    removeTree(folder);
    return timing;
}

} // namespace

int placementBench(const std::string& dir, int files, int rounds, std::size_t size) {
    std::vector<char> data(size, 'x');
    Rounds wall[kWays], cpu[kWays];
    for (int r = 0; r < rounds; ++r)
        for (int k = 0; k < kWays; ++k) {
            // Rotates which way goes first: round 0 runs 0,1,2,3, round 1 runs 1,2,3,0. With 4
            // rounds, each way runs once in each position.
            const Way way = Way((r + k) % kWays);
            const Timing t = writeFiles(dir + "/place", way, files, data);
            wall[way].add(t.wall);
            cpu[way].add(t.cpu);
        }
    std::printf("%d files of %zu bytes in %s, median of %d rounds\n", files, size, dir.c_str(),
                rounds);
    std::printf("%-44s %22s %22s\n", "", "wall us/file", "CPU us/file");
    // Per-file microseconds are the median seconds divided by files, times 1e6. For example, 0.5 s
    // for 10000 files prints 50.00.
    for (int w = 0; w < kWays; ++w)
        std::printf("%-44s %8.2f (spread %3.0f%%) %8.2f (spread %3.0f%%)\n", kWayNames[w],
                    wall[w].median() / files * 1e6, wall[w].spread() * 100,
                    cpu[w].median() / files * 1e6, cpu[w].spread() * 100);
    return 0;
}

} // namespace bench
