#include "catch_up.h"

#include "clock.h"
#include "done_journal.h"
#include "error_text.h"
#include "fspath.h"
#include "marker_io.h"
#include "root_state.h"
#include "trace.h"
#include "watch_paths.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace watch {

namespace {

constexpr std::uint64_t kProgressEvery = 512;

struct Identity {
    std::uint64_t dev;
    std::uint64_t ino;
};

std::int64_t ctimeOf(const struct stat& st) {
    return std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

struct PendingFolder {
    std::string path;
    FolderRecord record; // dev/ino filled when opened
    bool seen;           // the parent was seen at its place
    bool top;
};

std::vector<Identity> excludedIdentities(const std::vector<std::string>& excluded) {
    std::vector<Identity> out;
    for (const std::string& path : excluded) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            out.push_back({std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)});
    }
    return out;
}

} // namespace

CatchUpResult catchUp(const std::string& root, const CatchUpOptions& options) {
    CatchUpResult result;
    result.startedNs = realtimeNs();
    const std::int64_t boottime = boottimeNs();

    const std::optional<RootState> old = loadRootState(root);
    std::int64_t knownUntil = 0;
    if (!old) {
        result.newRoot = true;
    } else {
        knownUntil = trustedKnownUntil(*old, result.startedNs, boottime, bootId());
        result.clockSetBack = knownUntil == 0 && old->knownUntilNs != 0;
    }
    const std::vector<DoneRecord> done = loadDoneRecords(root, knownUntil);

    std::vector<std::string> excludedPaths = options.excluded;
    try {
        excludedPaths.push_back(toFsPath(watchDir()).native()); // our own files
    } catch (const std::exception&) {
    }
    const std::vector<Identity> excluded = excludedIdentities(excludedPaths);

    RootState next;
    next.root = root;
    next.bootId = bootId();
    next.knownUntilNs = result.startedNs - kCtimeMarginNs;
    next.savedBoottimeNs = boottime;

    std::vector<PendingFolder> stack;
    stack.push_back({root, FolderRecord{}, !result.newRoot, true});
    std::string path;
    std::vector<PendingFolder> subfolders;
    while (!stack.empty()) {
        if (options.cancel && options.cancel->load(std::memory_order_relaxed))
            return result;
        PendingFolder folder = std::move(stack.back());
        stack.pop_back();

        const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | (folder.top ? 0 : O_NOFOLLOW);
        const int fd = ::open(folder.path.c_str(), flags);
        if (fd < 0)
            continue; // gone or not readable: nothing to mark there
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            ::close(fd);
            continue;
        }
        folder.record.dev = std::uint64_t(st.st_dev);
        folder.record.ino = std::uint64_t(st.st_ino);
        if (std::any_of(excluded.begin(), excluded.end(), [&](const Identity& id) {
                return id.dev == folder.record.dev && id.ino == folder.record.ino;
            })) {
            ::close(fd);
            continue;
        }
        const bool seen = folder.seen && old && old->seenAt(folder.record);
        next.folders.push_back(folder.record);
        ++result.folders;

        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            continue;
        }
        subfolders.clear();
        const std::size_t prefix = folder.path.size() + (folder.path.back() == '/' ? 0 : 1);
        path = folder.path;
        if (path.back() != '/')
            path += '/';
        while (const dirent* entry = ::readdir(dir)) {
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            unsigned char type = entry->d_type;
            struct stat fst;
            bool haveStat = false;
            if (type == DT_UNKNOWN) {
                if (::fstatat(::dirfd(dir), name, &fst, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                haveStat = true;
                type = static_cast<unsigned char>(IFTODT(fst.st_mode));
            }
            path.resize(prefix);
            path += name;
            if (type == DT_DIR) {
                PendingFolder child{path, FolderRecord{}, seen, false};
                child.record.parentDev = folder.record.dev;
                child.record.parentIno = folder.record.ino;
                child.record.nameHash = nameHash(name);
                subfolders.push_back(std::move(child));
                continue;
            }
            if (type != DT_REG)
                continue; // links and special files carry no marker of their own
            if (!haveStat && ::fstatat(::dirfd(dir), name, &fst, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (!S_ISREG(fst.st_mode))
                continue;
            ++result.files;
            if (options.progress && result.files % kProgressEvery == 0)
                options.progress(result.files);

            const MarkerValue marker = readMarker(path.c_str());
            if (marker == MarkerValue::Pending)
                continue;
            const std::int64_t ctime = ctimeOf(fst);
            const bool pending =
                !seen || marker == MarkerValue::None ||
                (ctime > knownUntil &&
                 !isDone(done, std::uint64_t(fst.st_dev), std::uint64_t(fst.st_ino), ctime));
            if (!pending)
                continue;
            if (const int error = markPending(path.c_str())) {
                ++result.failed;
                trace(QStringLiteral("Nicht als ausstehend markiert: ") +
                      copy_engine::failureText(error, path));
            } else {
                ++result.marked;
            }
        }
        ::closedir(dir);
        for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it)
            stack.push_back(std::move(*it));
    }
    if (options.progress)
        options.progress(result.files);

    next.sortFolders();
    saveRootState(next);
    result.complete = true;
    return result;
}

} // namespace watch
