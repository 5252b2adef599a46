// The portable file layer: walk and copy of one file on std::filesystem alone, for the
// systems where the Linux layer (walk.cpp, file_copier.cpp, linux_layer.cpp) is not built.
// Nothing here may use a POSIX or Windows call of its own: it must compile wherever the
// standard library does.

#include "portable_layer.h"

#include "error_text.h"
#include "run_folder.h"
#include "trace.h"

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <utility>

namespace fs = std::filesystem;

namespace copy_engine::portable {

namespace {

std::atomic<unsigned long> tempCounter{0};

std::function<void()>& afterContentHook() {
    static std::function<void()> hook;
    return hook;
}

bool meansGone(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
           error == std::errc::too_many_symbolic_link_levels;
}

// What a link (or a Windows junction, or anything else that is neither a folder nor a
// plain file) stands for in the walk; nullopt for a link to a folder, which is left out.
std::optional<EntryKind> kindOfOther(const fs::path& path, const fs::file_status& own) {
    if (fs::is_fifo(own) || fs::is_socket(own) || fs::is_block_file(own) ||
        fs::is_character_file(own))
        return EntryKind::Special;
    std::error_code error;
    const fs::file_status target = fs::status(path, error);
    if (error || !fs::exists(target))
        return EntryKind::Link; // target missing: the link itself is copied
    if (fs::is_directory(target))
        return std::nullopt; // a link to a folder: neither followed nor copied
    return fs::is_regular_file(target) ? EntryKind::Link : EntryKind::Special;
}

// The path with trailing separators removed (a root stays as it is).
fs::path withoutTrailingSeparators(fs::path path) {
    while (path.has_relative_path() && path.filename().empty())
        path = path.parent_path();
    return path;
}

fs::path below(const fs::path& root, const std::string& relative) {
    return relative.empty() ? root : root / fromBytes(relative);
}

// A name of this process's own in `folder` for what is not complete yet.
fs::path tempName(const fs::path& folder) {
    static const std::string prefix =
        ".movra9-" + std::to_string(QCoreApplication::applicationPid()) + "-";
    return folder / (prefix + std::to_string(tempCounter.fetch_add(1)) + ".tmp");
}

EntryOutcome copyLink(const fs::path& source, const fs::path& destination) {
    // A link whose target is missing is kept as what it is: a link with the same target.
    std::error_code error;
    const fs::path target = fs::read_symlink(source, error);
    if (error)
        return meansGone(error) ? EntryOutcome::of(EntryOutcome::Status::Gone)
                                : EntryOutcome::failed(error, false);
    fs::path temp;
    for (int attempt = 0;; ++attempt) {
        temp = tempName(destination.parent_path());
        fs::create_symlink(target, temp, error);
        if (!error)
            break;
        if (error != std::errc::file_exists || attempt >= 100)
            return EntryOutcome::failed(error, true);
    }
    fs::rename(temp, destination, error);
    if (error) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return EntryOutcome::failed(error, true);
    }
    return EntryOutcome::of(EntryOutcome::Status::LinkCopied);
}

class Walker {
public:
    Walker(const fs::path& root, const WalkRules& rules, FileList& out, WalkCallbacks& callbacks)
        : m_root(root), m_rules(rules), m_out(out), m_tree(out.folders()), m_callbacks(callbacks) {
        std::error_code error;
        for (const std::string& folder : rules.excluded) {
            const fs::path path = fromBytes(folder);
            if (fs::is_directory(path, error))
                m_excluded.push_back(path);
        }
    }

    std::size_t run() {
        m_frames.push_back({m_root, FolderTree::kRoot});
        m_frames.back().holdsRuns = isExcluded(m_root);
        while (!m_frames.empty()) {
            Frame& frame = m_frames.back();
            if (!frame.listed) {
                list(frame);
                frame.listed = true;
                continue;
            }
            if (frame.next == frame.childCount) {
                m_frames.pop_back();
                continue;
            }
            const std::uint32_t child = frame.firstChild + frame.next++;
            const fs::path parent = frame.path;
            const bool holdsRuns = frame.holdsRuns;
            enter(parent, holdsRuns, child);
        }
        return m_counted;
    }

private:
    struct Frame {
        fs::path path;
        std::uint32_t folder;
        std::uint32_t firstChild = 0;
        std::uint32_t childCount = 0;
        std::uint32_t next = 0;
        bool listed = false;
        bool holdsRuns = false;
    };

    bool isExcluded(const fs::path& path) const {
        return std::any_of(m_excluded.begin(), m_excluded.end(), [&](const fs::path& other) {
            std::error_code ignored;
            return fs::equivalent(path, other, ignored);
        });
    }

    std::string relative(std::uint32_t folder, const std::string& name = {}) const {
        std::string path = m_tree.path(folder);
        if (!name.empty())
            path = path.empty() ? name : path + '/' + name;
        return path;
    }

    void problem(const std::string& relativePath, const std::error_code& error) {
        if (m_callbacks.problem)
            m_callbacks.problem(relativePath, error);
    }

    void enter(const fs::path& parent, bool holdsRuns, std::uint32_t child) {
        const std::string name(m_tree.name(child));
        const fs::path path = parent / fromBytes(name);
        if (holdsRuns && isRunFolderName(name)) {
            trace(QStringLiteral("Ordner ausgelassen: ") + displayPath(toBytes(path)));
            return;
        }
        // A folder that turned into a link meanwhile is not followed.
        std::error_code error;
        if (!fs::is_directory(fs::symlink_status(path, error)))
            return;
        if (isExcluded(path)) {
            trace(QStringLiteral("Ordner ausgelassen: ") + displayPath(toBytes(path)));
            return;
        }
        m_frames.push_back({path, child});
    }

    void list(Frame& frame) {
        frame.firstChild = std::uint32_t(m_tree.size());
        std::error_code error;
        fs::directory_iterator it(frame.path, error);
        for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
            const fs::directory_entry& entry = *it;
            const std::string name = toBytes(entry.path().filename());
            std::error_code statusError;
            const fs::file_status own = entry.symlink_status(statusError);
            if (statusError)
                continue; // gone meanwhile
            EntryKind kind = EntryKind::File;
            if (fs::is_directory(own)) {
                m_tree.add(frame.folder, name);
                continue;
            }
            if (!fs::is_regular_file(own)) {
                const std::optional<EntryKind> other = kindOfOther(entry.path(), own);
                if (!other)
                    continue;
                kind = *other;
            }
            ++m_counted;
            if (!m_rules.pendingOnly || pending(frame, entry.path(), name))
                m_out.add(frame.folder, name, kind);
            if (m_callbacks.found)
                m_callbacks.found(m_counted);
        }
        if (error && !meansGone(error))
            problem(relative(frame.folder), error); // what was listed is kept
        frame.childCount = std::uint32_t(m_tree.size()) - frame.firstChild;
    }

    bool pending(const Frame& frame, const fs::path& path, const std::string& name) {
        const MarkerRead read = readMarker(m_rules.system, toBytes(path).c_str());
        if (read.state == MarkerState::Unreadable)
            problem(relative(frame.folder, name),
                    std::error_code(read.error, std::generic_category()));
        return read.state == MarkerState::Pending;
    }

    const fs::path& m_root;
    const WalkRules& m_rules;
    FileList& m_out;
    FolderTree& m_tree;
    WalkCallbacks& m_callbacks;
    std::vector<fs::path> m_excluded;
    std::vector<Frame> m_frames;
    std::size_t m_counted = 0;
};

} // namespace

std::string toBytes(const fs::path& path) {
#ifdef _WIN32
    return path.u8string();
#else
    return path.native();
#endif
}

fs::path fromBytes(std::string_view bytes) {
#ifdef _WIN32
    return fs::u8path(bytes.begin(), bytes.end());
#else
    return fs::path(std::string(bytes));
#endif
}

std::size_t walk(const fs::path& source, const WalkRules& rules, FileList& out,
                 WalkCallbacks& callbacks) {
    out.clear();
    const fs::path root = withoutTrailingSeparators(source);
    if (root.empty())
        return 0;
    Walker walker(root, rules, out, callbacks);
    return walker.run();
}

EntryOutcome copyFile(const fs::path& source, const fs::path& destination) {
    // A link is followed: its target is what is copied. Never opened unless regular, so
    // that a FIFO cannot block the worker.
    std::error_code error;
    const fs::file_status status = fs::status(source, error);
    if (error) {
        if (meansGone(error)) {
            std::error_code ownError;
            const fs::file_status own = fs::symlink_status(source, ownError);
            if (ownError || !fs::exists(own))
                return EntryOutcome::of(EntryOutcome::Status::Gone);
            if (fs::is_symlink(own))
                return copyLink(source, destination);
        }
        return EntryOutcome::failed(error, false);
    }
    if (!fs::is_regular_file(status))
        return EntryOutcome::of(EntryOutcome::Status::NotRegular);
    const std::uintmax_t sizeBefore = fs::file_size(source, error);
    if (error)
        return meansGone(error) ? EntryOutcome::of(EntryOutcome::Status::Gone)
                                : EntryOutcome::failed(error, false);
    const fs::file_time_type timeBefore = fs::last_write_time(source, error);
    if (error)
        return meansGone(error) ? EntryOutcome::of(EntryOutcome::Status::Gone)
                                : EntryOutcome::failed(error, false);

    // The copy grows under a temporary name of this process in the destination folder;
    // an older file of the final name stays intact until the rename.
    const fs::path folder = destination.parent_path();
    fs::path temp;
    for (int attempt = 0;; ++attempt) {
        temp = tempName(folder);
        std::error_code existsError;
        if (fs::exists(fs::symlink_status(temp, existsError)))
            continue; // left over from an earlier process of the same number
        // copy_options::none fails rather than replace a file that appeared meanwhile.
        if (fs::copy_file(source, temp, fs::copy_options::none, error))
            break;
        if (error == std::errc::file_exists) {
            if (attempt < 100)
                continue;
            return EntryOutcome::failed(error, true); // not ours: left alone
        }
        // The library does not say which side failed: the source, if it cannot be read now.
        std::error_code probe;
        const fs::file_status now = fs::status(source, probe);
        fs::remove(temp, probe);
        if (!fs::exists(now))
            return EntryOutcome::of(EntryOutcome::Status::Gone);
        return EntryOutcome::failed(error, fs::is_regular_file(now));
    }
    const auto abandon = [&](std::error_code why, bool atDestination) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return EntryOutcome::failed(why, atDestination);
    };

    if (const auto& hook = afterContentHook())
        hook();
    // The modification time to the system's resolution; the library sets no access time.
    fs::last_write_time(temp, timeBefore, error);
    if (error)
        return abandon(error, true);
    // Extended attributes are not carried by this layer; a target that keeps no
    // permission bits gets the file without them.
    fs::permissions(temp, status.permissions(), fs::perm_options::replace, error);
    if (error && !permissionsUnsupported(error))
        return abandon(error, true);

    // Replaces an older file of that name in one step.
    fs::rename(temp, destination, error);
    if (error)
        return abandon(error, true);

    // A source whose size or time moved meanwhile may have been copied torn.
    EntryOutcome outcome = EntryOutcome::of(EntryOutcome::Status::Copied);
    std::error_code afterError;
    const std::uintmax_t sizeAfter = fs::file_size(source, afterError);
    const fs::file_time_type timeAfter =
        afterError ? timeBefore : fs::last_write_time(source, afterError);
    outcome.changed = afterError || sizeAfter != sizeBefore || timeAfter != timeBefore;
    return outcome;
}

std::error_code makeFolders(const fs::path& dir) {
    std::error_code error;
    fs::create_directories(dir, error);
    std::error_code statusError;
    const fs::file_status status = fs::status(dir, statusError);
    if (fs::is_directory(status))
        return {};
    if (fs::exists(status))
        return std::make_error_code(std::errc::not_a_directory);
    return error ? error : statusError;
}

void setAfterContentHook(std::function<void()> hook) {
    afterContentHook() = std::move(hook);
}

PortableLayer::PortableLayer(fs::path source, fs::path destination)
    : m_source(withoutTrailingSeparators(std::move(source))),
      m_destination(withoutTrailingSeparators(std::move(destination))) {}

std::error_code PortableLayer::openSource() {
    std::error_code error;
    const fs::file_status status = fs::status(m_source, error); // a link to a folder counts
    if (error)
        return error;
    if (!fs::is_directory(status))
        return std::make_error_code(std::errc::not_a_directory);
    return {};
}

std::error_code PortableLayer::openDestination() {
    return makeFolders(m_destination);
}

std::size_t PortableLayer::walk(const WalkRules& rules, FileList& out, WalkCallbacks& callbacks) {
    const std::size_t counted = portable::walk(m_source, rules, out, callbacks);
    m_tree = &out.folders();
    return counted;
}

std::error_code PortableLayer::enterSource(std::uint32_t folder, std::uint32_t& failedAt) {
    m_sourceFolder = below(m_source, m_tree->path(folder));
    // A folder replaced by a link or a file since the walk is not followed.
    std::error_code error;
    const fs::file_status status = fs::symlink_status(m_sourceFolder, error);
    if (!error && !fs::is_directory(status))
        error = std::make_error_code(std::errc::not_a_directory);
    if (error)
        failedAt = folder;
    return error;
}

std::error_code PortableLayer::enterDestination(std::uint32_t folder, std::uint32_t& failedAt) {
    m_destinationFolder = below(m_destination, m_tree->path(folder));
    const std::error_code error = makeFolders(m_destinationFolder);
    if (error)
        failedAt = folder;
    return error;
}

EntryOutcome PortableLayer::copy(const char* name) {
    const fs::path file = fromBytes(name);
    return copyFile(m_sourceFolder / file, m_destinationFolder / file);
}

MarkResult PortableLayer::mark(const std::string& system, const std::string& path) {
    return markBackedUp(system, path);
}

} // namespace copy_engine::portable
