#include "linux_layer.h"

#ifdef __linux__
#include "walk.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace copy_engine {

namespace {
std::error_code systemError(int error) {
    return std::error_code(error, std::generic_category());
}

std::function<void()>& beforeMarkHook() {
    static std::function<void()> hook;
    return hook;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
} // namespace

void FolderCursor::popTo(std::size_t size) {
    while (m_levels.size() > size) {
        if (m_levels.size() > 1)
            ::close(m_levels.back().fd);
        m_levels.pop_back();
    }
}

void FolderCursor::reset(const FolderTree* tree, int rootFd, bool create) {
    close();
    m_tree = tree;
    m_create = create;
    m_levels.push_back({FolderTree::kRoot, rootFd});
}

std::error_code FolderCursor::moveTo(std::uint32_t folder, std::uint32_t& failedAt) {
    if (m_levels.back().folder == folder)
        return {};
    m_tree->chain(folder, m_chain);
    // Keep the open folders the new one lies below; level i holds chain[i - 1].
    std::size_t keep = 1;
    while (keep < m_levels.size() && keep - 1 < m_chain.size() &&
           m_levels[keep].folder == m_chain[keep - 1])
        ++keep;
    popTo(keep);
    std::string name;
    for (std::size_t i = keep - 1; i < m_chain.size(); ++i) {
        const std::uint32_t f = m_chain[i];
        name.assign(m_tree->name(f));
        const int parent = m_levels.back().fd;
        if (m_create && ::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
            failedAt = f;
            return systemError(errno);
        }
        // Never through a link: a folder replaced by one must not lead elsewhere.
        const int fd =
            ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            failedAt = f;
            return systemError(errno);
        }
        m_levels.push_back({f, fd});
    }
    return {};
}

LinuxLayer::LinuxLayer(std::string source, std::string destination)
    : m_sourcePath(std::move(source)), m_destinationPath(std::move(destination)) {}

std::error_code LinuxLayer::openSource() {
    // The source itself may be a link to a folder.
    m_sourceRoot.reset(::open(m_sourcePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
    return m_sourceRoot ? std::error_code() : systemError(errno);
}

std::error_code LinuxLayer::openDestination() {
    if (const int error = makeFolders(m_destinationPath))
        return systemError(error);
    m_destinationRoot.reset(::open(m_destinationPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return m_destinationRoot ? std::error_code() : systemError(errno);
}

std::size_t LinuxLayer::walk(const WalkRules& rules, FileList& out, WalkCallbacks& callbacks) {
    const std::size_t counted =
        copy_engine::walk(m_sourceRoot.get(), m_sourcePath, rules, out, callbacks);
    m_source.reset(&out.folders(), m_sourceRoot.get(), false);
    m_destination.reset(&out.folders(), m_destinationRoot.get(), true);
    return counted;
}

std::error_code LinuxLayer::enterSource(std::uint32_t folder, std::uint32_t& failedAt) {
    return m_source.moveTo(folder, failedAt);
}

std::error_code LinuxLayer::enterDestination(std::uint32_t folder, std::uint32_t& failedAt) {
    return m_destination.moveTo(folder, failedAt);
}

EntryOutcome LinuxLayer::copy(const char* name) {
    return m_copier.copy(m_source.fd(), name, m_destination.fd(), name, m_copied);
}

void LinuxLayer::setBeforeMarkHook(std::function<void()> hook) {
    beforeMarkHook() = std::move(hook);
}

MarkResult LinuxLayer::mark(const std::string& system, const std::string& path) {
    if (const auto& hook = beforeMarkHook())
        hook();
    MarkResult result;
    const bool xattr = markerMethod(system) == MarkerMethod::Xattr;
    if (m_copier.sourceAlreadyMarked() && xattr) {
        // It reads "done" and did not change since (the copy's check): writing it again
        // would only cost the source file a journal entry, in a full run for every file
        // backed up before.
        const struct stat& after = m_copier.sourceAfterCopy();
        result.device = std::uint64_t(after.st_dev);
        result.inode = std::uint64_t(after.st_ino);
        result.ctimeSec = after.st_ctim.tv_sec;
        result.ctimeNsec = after.st_ctim.tv_nsec;
    } else {
        result = markBackedUp(system, path, m_copied.get());
    }
    // A write that landed after the copy's last look and before "done" would be hidden by
    // it (and its change time by the marking's own): looked at once more, it is made due
    // again.
    struct stat now;
    const struct stat& copied = m_copier.sourceAfterCopy();
    if (xattr && result.status == MarkResult::Status::Marked && m_copied &&
        ::fstat(m_copied.get(), &now) == 0 &&
        (now.st_size != copied.st_size || !sameTime(now.st_mtim, copied.st_mtim))) {
        writeMarkerFd(m_copied.get(), "pending");
        result.changedAfterCopy = true;
        result.device = result.inode = 0;
    }
    m_copied.reset();
    return result;
}

} // namespace copy_engine
#endif // __linux__
