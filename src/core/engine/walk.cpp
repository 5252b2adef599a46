// The Linux walk: POSIX calls on raw bytes, so that names which are not UTF-8 are found
// and copied under exactly their own bytes.

#include "walk.h"

#include "error_text.h"
#include "trace.h"

#include <algorithm>
#include <string>

#ifdef __linux__
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace copy_engine {

#ifdef __linux__
namespace {

constexpr std::uint32_t kNoFolder = 0xFFFFFFFFu;

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

bool isDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

} // namespace

void walk(const std::filesystem::path& source, const std::vector<std::filesystem::path>& excluded,
          FileList& out, const FoundCallback& found) {
    out.clear();
    const std::string root = withoutTrailingSlashes(source.native());
    if (root.empty())
        return;

    struct FolderId {
        dev_t dev;
        ino_t ino;
    };
    std::vector<FolderId> leaveOut;
    for (const auto& folder : excluded) {
        struct stat st;
        if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            leaveOut.push_back({st.st_dev, st.st_ino});
    }

    // Folders still to list, the next one last. A folder's subfolders are pushed in
    // reverse so that they are listed in their own order, each with all below it first.
    std::vector<std::string> pending{std::string()};
    std::vector<std::string> subfolders;
    std::string path;
    while (!pending.empty()) {
        const std::string relative = std::move(pending.back());
        pending.pop_back();
        joinInto(path, root, relative);

        // Below the top, a folder that turned into a link meanwhile is not followed.
        const int flags =
            O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | (relative.empty() ? 0 : O_NOFOLLOW);
        const int fd = ::open(path.c_str(), flags);
        if (fd < 0)
            continue; // cannot be listed: skipped
        if (!relative.empty() && !leaveOut.empty()) {
            struct stat st;
            if (::fstat(fd, &st) == 0 &&
                std::any_of(leaveOut.begin(), leaveOut.end(), [&](const FolderId& id) {
                    return id.dev == st.st_dev && id.ino == st.st_ino;
                })) {
                ::close(fd);
                trace(QStringLiteral("Ordner ausgelassen: ") + displayPath(path));
                continue;
            }
        }
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            continue;
        }

        std::uint32_t folder = kNoFolder;
        subfolders.clear();
        while (const dirent* entry = ::readdir(dir)) {
            const char* name = entry->d_name;
            if (isDotOrDotDot(name))
                continue;
            unsigned char type = entry->d_type;
            struct stat st;
            if (type == DT_UNKNOWN) {
                // Gone meanwhile: collected as a file, so that its copy reports it.
                type = ::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0
                           ? static_cast<unsigned char>(IFTODT(st.st_mode))
                           : static_cast<unsigned char>(DT_REG);
            }
            EntryKind kind = EntryKind::File;
            switch (type) {
            case DT_DIR: {
                std::string child;
                joinInto(child, relative, name);
                subfolders.push_back(std::move(child));
                continue;
            }
            case DT_REG:
                kind = EntryKind::File;
                break;
            case DT_LNK:
                if (::fstatat(::dirfd(dir), name, &st, 0) == 0) {
                    if (S_ISDIR(st.st_mode))
                        continue; // a link to a folder: neither followed nor copied
                    kind = S_ISREG(st.st_mode) ? EntryKind::Link : EntryKind::Special;
                } else {
                    kind = EntryKind::Link; // target missing: its copy fails
                }
                break;
            default:
                kind = EntryKind::Special;
                break;
            }
            if (folder == kNoFolder)
                folder = out.addFolder(relative);
            out.add(folder, name, kind);
            if (found)
                found(out.size());
        }
        ::closedir(dir);
        for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it)
            pending.push_back(std::move(*it));
    }
}
#endif // __linux__

} // namespace copy_engine
