#pragma once

// What the benchmarks share: child processes timed on their own, trees of files built
// quickly and reproducibly, and the statistics of interleaved rounds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// The process's peak resident memory. Read from /proc rather than from getrusage, which
// also counts the memory of the process that started this one.
long peakRssKib();

// This process's user and system CPU time so far, in seconds.
double cpuSeconds();

struct Child {
    int status = -1;
    double wall = 0; // from fork to exit
    double cpu = 0;  // user + system of the child
    long maxrssKib = 0;
    std::string out;
};

// Runs `args` as a child process (fork, so that a child's peak memory is its own).
Child spawn(const std::vector<std::string>& args, bool capture);

// The value of "key=value" on a line of `out`.
std::string field(const std::string& out, const std::string& key);

// Removes a tree and syncs, so that the next timing starts from a quiet disk.
void removeTree(const std::string& path);

void makeDir(const std::string& path);

// A tree of `files` files of `size` bytes spread over `folders` folders ("d00042/f000123.dat").
void buildSmallFiles(const std::string& root, int folders, int files, std::size_t size);
// `files` files of `size` bytes in one folder, written in pieces.
void buildLargeFiles(const std::string& root, int files, std::size_t size);
// Every file of a buildSmallFiles tree gets a marker: "pending" for one in 100, "done" for
// the others (only the pending ones with `onlyPending`).
void setMarkers(const std::string& root, int folders, int files, bool onlyPending);

// The rounds of one tool in one case.
struct Rounds {
    std::vector<double> values;
    void add(double v) { values.push_back(v); }
    bool empty() const { return values.empty(); }
    double median() const;
    double min() const;
    double max() const;
    // (max - min) / median: how far the rounds of the same tool lay apart.
    double spread() const;
};

// Per-round ratios a[i] / b[i] (both measured in the same round, close in time).
Rounds ratios(const Rounds& a, const Rounds& b);

} // namespace bench
