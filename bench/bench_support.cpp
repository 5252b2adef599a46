/*
 * Supplies the benchmarks with timed child processes, reproducible file trees and per-round
 * statistics. spawn forks and execs a tool, optionally collecting its standard output, and reports
 * that child's own wall time, CPU time, exit code and peak memory from wait4. field then pulls
 * key=value lines back out of that output. buildSmallFiles and setMarkers share one layout, with
 * file f in folder f modulo the folder count, so setMarkers must be given the same counts the tree
 * was built with. Rounds collects one value per round, and ratios pairs two tools' rounds by
 * index.
 */
#include "bench_support.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace bench {

namespace {

// Reports the failing step with errno's text and ends the process with status 1, so callers need
// no error paths of their own.
[[noreturn]] void fail(const char* what, const std::string& path) {
    std::fprintf(stderr, "%s %s: %s\n", what, path.c_str(), std::strerror(errno));
    std::exit(1);
}

// Converts a timeval to seconds, e.g. 2 s and 500000 µs give 2.5.
double seconds(const struct timeval& tv) {
    return double(tv.tv_sec) + double(tv.tv_usec) / 1e6;
}

// Fast, reproducible file content.
struct Noise {
    // Fixed start state: every Noise object produces the same byte sequence, so the trees come out
    // identical from run to run.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    // Each 8 bytes take the next xorshift state; a trailing part shorter than 8 bytes keeps
    // whatever it held.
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
    // Truncates an existing file; a failed open, a short write or a failed close each end the
    // process through fail.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, data, size) != ssize_t(size) || ::close(fd) != 0)
        fail("cannot write", path);
}

// Zero-padded five-digit folder names, e.g. index 42 gives root + "/d00042".
std::string folderName(const std::string& root, int index) {
    char name[32];
    std::snprintf(name, sizeof name, "/d%05d", index);
    return root + name;
}

// Seven zero-padded digits, e.g. index 123 gives folder + "/f0000123.dat", so name order matches
// index order up to 9,999,999.
std::string fileName(const std::string& folder, int index) {
    char name[32];
    std::snprintf(name, sizeof name, "/f%07d.dat", index);
    return folder + name;
}

} // namespace

// Scans /proc/self/status for the VmHWM line, the high-water mark of resident memory in KiB;
// returns -1 when the file cannot be opened or holds no such line.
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

// Adds user and system time of this process only; RUSAGE_SELF leaves out the children it has
// waited for.
double cpuSeconds() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Child spawn(const std::vector<std::string>& args, bool capture) {
    // The argv pointers point into args, which the caller holds until spawn returns, and execvp
    // needs the closing nullptr.
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // With capture, both pipe ends are close-on-exec, so only the copy that dup2 places on fd 1
    // reaches the tool.
    int pipeFds[2] = {-1, -1};
    if (capture && ::pipe2(pipeFds, O_CLOEXEC) != 0)
        fail("cannot make a pipe for", args[0]);
    Child child;
    // The clock starts before fork, so wall includes the fork and the exec themselves.
    const auto start = std::chrono::steady_clock::now();
    // fork rather than posix_spawn: a child that shares this process's memory until it
    // starts the tool would be reported with this process's peak memory.
    const pid_t pid = ::fork();
    // In the child: without capture, standard output stays shared with this process; execvp
    // returns only on failure, and _exit(127) then skips flushing the stdio buffers copied from
    // the parent.
    if (pid == 0) {
        if (capture)
            ::dup2(pipeFds[1], 1);
        ::execvp(argv[0], argv.data());
        std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    // The parent must close its write end, or read below would never see end of file while this
    // process still holds the pipe open.
    if (capture)
        ::close(pipeFds[1]);
    if (pid < 0)
        fail("cannot start", args[0]);
    // Output is drained before wait4, so a tool that writes more than the pipe holds is not left
    // blocked on a full pipe while this process waits for it.
    if (capture) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
            child.out.append(buffer, std::size_t(n));
        ::close(pipeFds[0]);
    }
    // wait4 reports the rusage of this one child, so its CPU time and peak memory are the tool's
    // own.
    struct rusage usage {};
    int status = 0;
    ::wait4(pid, &status, 0, &usage);
    child.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    child.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    // An exit by a signal becomes -1, which callers treat as a failure like any other nonzero
    // code.
    child.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // On Linux, ru_maxrss is in KiB.
    child.maxrssKib = usage.ru_maxrss;
    return child;
}

// Only a match at the start of a line counts; e.g. out "a=1\nkey=42\n" with key "key" finds "key="
// at 4, preceded by '\n', end is 10, and substr(8, 2) gives "42".
std::string field(const std::string& out, const std::string& key) {
    const std::string tag = key + "=";
    std::size_t at = 0;
    while ((at = out.find(tag, at)) != std::string::npos) {
        if (at == 0 || out[at - 1] == '\n') {
            const std::size_t end = out.find('\n', at);
            return out.substr(at + tag.size(),
                              end == std::string::npos ? end : end - at - tag.size());
        }
        // Skips a match that does not begin a line, such as the one inside "xkey=5".
        at += tag.size();
    }
    // No line starts with key=: the empty string, which atof and atol read as 0.
    return {};
}

// rm's exit status is ignored; sync writes back dirty data so the next measured run does not pay
// for flushing this tree.
void removeTree(const std::string& path) {
    spawn({"rm", "-rf", path}, false);
    ::sync();
}

// An existing folder counts as success, so building into a root that already exists works.
void makeDir(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        fail("cannot create", path);
}

// Folder d gets files d, d+folders, d+2*folders and so on; e.g. 200 folders and 20000 files put
// 100 files in each, with d00003 holding f0000003, f0000203 and so on.
void buildSmallFiles(const std::string& root, int folders, int files, std::size_t size) {
    makeDir(root);
    // One Noise for the whole tree: every file gets different content, yet the tree is the same on
    // every run.
    Noise noise;
    std::vector<char> data(size);
    for (int d = 0; d < folders; ++d) {
        const std::string folder = folderName(root, d);
        makeDir(folder);
        for (int f = d; f < files; f += folders) {
            noise.fill(data.data(), data.size());
            writeFile(fileName(folder, f), data.data(), data.size());
        }
    }
}

void buildLargeFiles(const std::string& root, int files, std::size_t size) {
    makeDir(root);
    Noise noise;
    // Written in pieces, so that this process stays small (its memory would count in what
    // the operating system reports for the tools it starts).
    std::vector<char> data(std::size_t(1) << 20);
    for (int f = 0; f < files; ++f) {
        const std::string path = fileName(root, f);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            fail("cannot write", path);
        // Writes whole 1 MiB pieces until at least size bytes are out; e.g. 128 MiB takes 128
        // writes.
        for (std::size_t done = 0; done < size; done += data.size()) {
            noise.fill(data.data(), data.size());
            if (::write(fd, data.data(), data.size()) != ssize_t(data.size()))
                fail("cannot write", path);
        }
        if (::close(fd) != 0)
            fail("cannot write", path);
    }
}

void setMarkers(const std::string& root, int folders, int files, bool onlyPending) {
    for (int d = 0; d < folders; ++d) {
        const std::string folder = folderName(root, d);
        for (int f = d; f < files; f += folders) {
            // One file in 100 is pending, at indices 0, 100, 200 and so on; e.g. 300000 files give
            // 3000 pending ones.
            const bool pending = f % 100 == 0;
            // With onlyPending, the "done" markers that are already set are left untouched.
            if (onlyPending && !pending)
                continue;
            const char* value = pending ? "pending" : "done";
            const std::string path = fileName(folder, f);
            // The value is stored without a terminating NUL; flags 0 create the attribute or
            // replace it.
            if (::setxattr(path.c_str(), "user.backup", value, std::strlen(value), 0) != 0)
                fail("cannot set the marker of", path);
        }
    }
}

double Rounds::median() const {
    if (values.empty())
        return 0;
    // Sorts a copy, so values keeps its round order for ratios.
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    // An even count averages the middle pair, e.g. {3,1,2,4} sorts to 1,2,3,4 and gives 2.5;
    // {3,1,2} gives 2; an empty list gives 0.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Rounds::min() const {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

double Rounds::max() const {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

double Rounds::spread() const {
    const double m = median();
    // For example, rounds 0.9, 1.0 and 1.2 have median 1.0 and spread 0.3; a median of 0 gives 0
    // instead of dividing by it.
    return m > 0 ? (max() - min()) / m : 0;
}

Rounds ratios(const Rounds& a, const Rounds& b) {
    Rounds out;
    // Pairs by index up to the shorter list and skips rounds where b is not positive, so out may
    // hold fewer values than either input.
    for (std::size_t i = 0; i < a.values.size() && i < b.values.size(); ++i)
        if (b.values[i] > 0)
            out.add(a.values[i] / b.values[i]);
    return out;
}

} // namespace bench
