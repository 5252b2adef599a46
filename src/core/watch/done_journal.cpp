/*
 * Writes and reads the journal of done markings. A DoneJournal buffers records and flushes them as
 * one file: a header (signature, version, root length, min and max ctime, count, root) followed by
 * raw records, named from the root key, wall-clock time, pid and a sequence number. After each
 * write, enforceCap deletes the oldest files. loadDoneRecords filters files by header and by root
 * relation, then sorts and deduplicates the records by (dev, ino, ctime) so isDone can
 * binary-search them. compactJournal compares each file with the saved root states and deletes the
 * files none of them still needs.
 */
#include "done_journal.h"

#include "binary_file.h"
#include "clock.h"
#include "fspath.h"
#include "root_state.h"
#include "watch_paths.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <tuple>

#include <sys/stat.h>
#include <unistd.h>

namespace watch {

namespace {
// Eight-byte signature that readHeader compares before reading the version.
constexpr char kMagic[8] = {'M', 'O', 'V', 'R', 'A', '9', 'D', 'J'};
constexpr std::uint32_t kVersion = 1;
// Files with no related root state are kept this long (one hour, in nanoseconds) after the time in
// their name.
constexpr std::int64_t kUnrelatedGraceNs = 3600ll * 1'000'000'000;
constexpr std::int64_t kStaleTempSeconds = 24 * 3600;
// Limit on the total size of all .done files together.
constexpr std::uint64_t kJournalCapBytes = 64ull << 20;

struct JournalHeader {
    std::string root;
    std::int64_t minCtimeNs = 0;
    std::int64_t maxCtimeNs = 0;
    std::uint64_t count = 0;
};

// Reads the fields in the order flush writes them. The records must fill the rest exactly: a count
// of 2 needs exactly 48 bytes after the root, at 24 bytes per record.
bool readHeader(Reader& in, JournalHeader& h) {
    const std::string magic = in.bytes(sizeof kMagic);
    if (!in.ok() || magic != std::string(kMagic, sizeof kMagic) ||
        in.get<std::uint32_t>() != kVersion)
        return false;
    const auto rootLength = in.get<std::uint32_t>();
    h.minCtimeNs = in.get<std::int64_t>();
    h.maxCtimeNs = in.get<std::int64_t>();
    h.count = in.get<std::uint64_t>();
    h.root = in.bytes(rootLength);
    return in.ok() && in.remaining() == h.count * sizeof(DoneRecord);
}

// Sorting, deduplication and the search in isDone all use this one order: dev, then ino, then
// ctime.
auto key(const DoneRecord& r) {
    return std::tie(r.dev, r.ino, r.ctimeNs);
}

// Related when either path is the same as the other or below it, as isSameOrBelow decides.
bool related(const std::string& a, const std::string& b) {
    return isSameOrBelow(a, b) || isSameOrBelow(b, a);
}

struct JournalFile {
    std::string path;
    std::int64_t writtenNs = 0; // from the name
    std::uint64_t size = 0;
};

std::vector<JournalFile> journalFiles(const QString& dirPath) {
    std::vector<JournalFile> files;
    const QDir dir(dirPath);
    for (const QFileInfo& info :
         dir.entryInfoList({QStringLiteral("*.done")}, QDir::Files | QDir::NoDotAndDotDot)) {
        JournalFile f;
        f.path = toFsPath(info.absoluteFilePath()).native();
        // The write time is the field after the first '-'. A field that is not a number parses as
        // 0, and that file sorts first.
        f.writtenNs = info.fileName().section(QLatin1Char('-'), 1, 1).toLongLong();
        f.size = std::uint64_t(info.size());
        files.push_back(std::move(f));
    }
    std::sort(files.begin(), files.end(),
              [](const JournalFile& a, const JournalFile& b) { return a.writtenNs < b.writtenNs; });
    return files;
}

// Deletes the oldest files first until the total fits. With files of 30, 30 and 20 MiB (80 in
// all), deleting the first leaves 50, which fits, so the loop stops.
void enforceCap(const QString& dirPath) {
    std::vector<JournalFile> files = journalFiles(dirPath);
    std::uint64_t total = 0;
    for (const JournalFile& f : files)
        total += f.size;
    for (const JournalFile& f : files) {
        if (total <= kJournalCapBytes)
            break;
        ::unlink(f.path.c_str());
        total -= f.size;
    }
}
} // namespace

DoneJournal::DoneJournal(std::string root) : m_root(std::move(root)) {
    try {
        // Without any state nobody would ever read the records (a source folder without
        // one is taken as new as a whole), and without a reader they would pile up.
        const QString roots = QDir(watchDir()).filePath(QStringLiteral("roots"));
        // Records are kept only when the roots folder exists there.
        m_enabled = QFileInfo(roots).isDir();
        if (m_enabled)
            m_dir = toFsPath(journalDir()).native();
    } catch (const std::exception&) {
        m_enabled = false; // no per-user folder: no journal
    }
}

DoneJournal::~DoneJournal() {
    flush();
}

void DoneJournal::flush() {
    if (m_records.empty())
        return;
    // Shared by every journal in the process, so two flushes in the same nanosecond from one pid
    // still get different names.
    static std::atomic<unsigned> sequence{0};
    // Min and max go into the header so readers can skip a whole file whose newest ctime is not
    // after their moment.
    std::int64_t minCtime = m_records.front().ctimeNs;
    std::int64_t maxCtime = minCtime;
    for (const DoneRecord& r : m_records) {
        minCtime = std::min(minCtime, r.ctimeNs);
        maxCtime = std::max(maxCtime, r.ctimeNs);
    }
    std::string out;
    out.reserve(48 + m_root.size() + m_records.size() * sizeof(DoneRecord));
    out.append(kMagic, sizeof kMagic);
    putValue(out, kVersion);
    putValue(out, std::uint32_t(m_root.size()));
    putValue(out, minCtime);
    putValue(out, maxCtime);
    putValue(out, std::uint64_t(m_records.size()));
    out += m_root;
    // Records are stored in their in-memory layout and read back with memcpy, so the file follows
    // the host's byte order and struct layout.
    out.append(reinterpret_cast<const char*>(m_records.data()),
               m_records.size() * sizeof(DoneRecord));
    const std::string name = rootKey(m_root).toStdString() + "-" + std::to_string(realtimeNs()) +
                             "-" + std::to_string(::getpid()) + "-" + std::to_string(++sequence) +
                             ".done";
    writeWholeFile(m_dir + "/" + name, out); // a lost batch costs an extra copy, nothing more
    m_records.clear();
    // The cap is checked after every batch, so a long run cannot let the folder grow past it.
    enforceCap(QString::fromStdString(m_dir));
}

std::vector<DoneRecord> loadDoneRecords(const std::string& root, std::int64_t afterNs) {
    std::vector<DoneRecord> out;
    for (const JournalFile& f : journalFiles(journalDir())) {
        std::string bytes;
        if (!readWholeFile(f.path, bytes))
            continue;
        Reader in(bytes);
        JournalHeader h;
        // Three cheap rejections before any record is read: an invalid header, nothing newer than
        // afterNs, or an unrelated root.
        if (!readHeader(in, h) || h.maxCtimeNs <= afterNs || !related(h.root, root))
            continue;
        const auto* records = reinterpret_cast<const DoneRecord*>(bytes.data() + in.position());
        for (std::uint64_t i = 0; i < h.count; ++i) {
            DoneRecord r;
            // Records start at a byte offset inside the string that need not be aligned for
            // DoneRecord, so each one is copied out.
            std::memcpy(&r, records + i, sizeof r);
            if (r.ctimeNs > afterNs)
                out.push_back(r);
        }
    }
    std::sort(out.begin(), out.end(),
              [](const DoneRecord& a, const DoneRecord& b) { return key(a) < key(b); });
    // The same marking can appear in several files, for example when journals of nested roots
    // overlap; duplicates are dropped.
    out.erase(
        std::unique(out.begin(), out.end(),
                    [](const DoneRecord& a, const DoneRecord& b) { return key(a) == key(b); }),
        out.end());
    return out;
}

// Matches only when all three fields are equal; a file changed again after its marking has a newer
// ctime and is not found.
bool isDone(const std::vector<DoneRecord>& sorted, std::uint64_t dev, std::uint64_t ino,
            std::int64_t ctimeNs) {
    const DoneRecord probe{dev, ino, ctimeNs};
    return std::binary_search(
        sorted.begin(), sorted.end(), probe,
        [](const DoneRecord& a, const DoneRecord& b) { return key(a) < key(b); });
}

void compactJournal() {
    const QString dirPath = journalDir();
    const std::vector<KnownRoot> states = listRootStates();
    const std::int64_t now = realtimeNs();
    for (const JournalFile& f : journalFiles(dirPath)) {
        std::string bytes;
        if (!readWholeFile(f.path, bytes))
            continue;
        Reader in(bytes);
        JournalHeader h;
        // Any file that fails readHeader is deleted right away.
        if (!readHeader(in, h)) {
            ::unlink(f.path.c_str()); // not ours, or damaged: of no use to anyone
            continue;
        }
        bool anyRelated = false;
        bool needed = false;
        for (const KnownRoot& s : states) {
            if (!related(s.root, h.root))
                continue;
            anyRelated = true;
            // A file stays needed while some related root is known only up to a moment before the
            // file's newest ctime.
            if (s.knownUntilNs < h.maxCtimeNs)
                needed = true;
        }
        // Without any related root the age decides: a file written 30 minutes ago stays, one
        // written 2 hours ago goes.
        if (anyRelated ? !needed : now - f.writtenNs > kUnrelatedGraceNs)
            ::unlink(f.path.c_str());
    }
    // Temporary files of a writer that died.
    const QDir dir(dirPath);
    // Temporary files last modified more than a day ago are removed.
    const QDateTime staleBefore = QDateTime::currentDateTime().addSecs(-kStaleTempSeconds);
    for (const QFileInfo& info :
         dir.entryInfoList({QStringLiteral(".*.tmp")}, QDir::Files | QDir::Hidden | QDir::System)) {
        if (info.lastModified() < staleBefore)
            QFile::remove(info.absoluteFilePath());
    }
    // The size cap applies to what is left after the deletions above.
    enforceCap(dirPath);
}

} // namespace watch
