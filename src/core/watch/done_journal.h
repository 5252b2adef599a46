#pragma once

// The journal of the program's own "done" markings. Marking a file changes its ctime, so
// a catch-up that compared ctime alone would take every file the last run marked for a
// changed one. The copy worker records each file it marked (device, inode and the ctime
// right after the marking); a catch-up leaves a file alone whose ctime still equals its
// record. Each batch is one complete file "<watch>/done/<key>-<ns>-<pid>-<n>.done", under
// its final name only once written.

#include <cstdint>
#include <string>
#include <vector>

namespace watch {

struct DoneRecord {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t ctimeNs = 0;
};

// Buffers the records of one source folder and writes them as one file at flush() (and
// in between when the buffer is large). Writes nothing where change marking has never
// kept a state: nobody would read the records.
class DoneJournal {
public:
    explicit DoneJournal(std::string root);
    ~DoneJournal();
    DoneJournal(const DoneJournal&) = delete;
    DoneJournal& operator=(const DoneJournal&) = delete;

    void add(std::uint64_t dev, std::uint64_t ino, std::int64_t ctimeNs) {
        if (!m_enabled)
            return;
        m_records.push_back({dev, ino, ctimeNs});
        if (m_records.size() >= kFlushRecords)
            flush();
    }
    void flush();

private:
    static constexpr std::size_t kFlushRecords = 1 << 16;
    std::string m_root;
    std::string m_dir;
    bool m_enabled = false;
    std::vector<DoneRecord> m_records;
};

// The records that matter for a catch-up of `root`: those of its own runs and of runs of
// source folders above or below it, with a ctime after `afterNs`; sorted for isDone().
std::vector<DoneRecord> loadDoneRecords(const std::string& root, std::int64_t afterNs);
// Whether the file's ctime equals a "done" record.
bool isDone(const std::vector<DoneRecord>& sorted, std::uint64_t dev, std::uint64_t ino,
            std::int64_t ctimeNs);

// Removes journal files no catch-up needs anymore: every record at or before the known
// moment of every related root, or no related root at all (after an hour, so a first
// catch-up racing a run keeps them). Stale temporary files go too, and the oldest files
// beyond a size cap (a lost record costs at most one extra copy of its file).
void compactJournal();

} // namespace watch
