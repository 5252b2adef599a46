// The portable file layer: walk and copy of one file on std::filesystem alone, for the
// systems where the Linux layer (walk.cpp, file_copier.cpp) is not built. Nothing here may
// use a POSIX or Windows call of its own: it must compile wherever the standard library does.

#include "portable_layer.h"

#include "error_text.h"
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

constexpr std::uint32_t kNoFolder = 0xFFFFFFFFu;

std::atomic<unsigned long> tempCounter{0};

std::function<void()>& afterContentHook() {
    static std::function<void()> hook;
    return hook;
}

Outcome failure(std::error_code error, bool atDestination) {
    Outcome outcome;
    outcome.status = CopyOutcome::Status::Failed;
    outcome.error = error;
    outcome.atDestination = atDestination;
    return outcome;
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
        return EntryKind::Link; // target missing: its copy fails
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

void walk(const fs::path& source, const std::vector<fs::path>& excluded, FileList& out,
          const FoundCallback& found) {
    out.clear();
    const fs::path root = withoutTrailingSeparators(source);
    if (root.empty())
        return;
    std::error_code error;
    std::vector<fs::path> leaveOut;
    for (const fs::path& folder : excluded)
        if (fs::is_directory(folder, error))
            leaveOut.push_back(folder);

    // Folders still to list, the next one last, as in the Linux walk. Relative folders
    // are kept as toBytes gives their names, joined with '/' on every system.
    std::vector<std::string> pending{std::string()};
    std::vector<std::string> subfolders;
    while (!pending.empty()) {
        const std::string relative = std::move(pending.back());
        pending.pop_back();
        const fs::path path = relative.empty() ? root : root / fromBytes(relative);
        if (!relative.empty()) {
            // Below the top, a folder that turned into a link meanwhile is not followed.
            if (!fs::is_directory(fs::symlink_status(path, error)))
                continue;
            if (std::any_of(leaveOut.begin(), leaveOut.end(), [&](const fs::path& other) {
                    std::error_code ignored;
                    return fs::equivalent(path, other, ignored);
                })) {
                trace(QStringLiteral("Ordner ausgelassen: ") + displayPath(toBytes(path)));
                continue;
            }
        }
        fs::directory_iterator it(path, error);
        if (error)
            continue; // cannot be listed (or missing, or not a folder): skipped

        std::uint32_t folder = kNoFolder;
        subfolders.clear();
        for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
            const fs::directory_entry& entry = *it;
            const std::string name = toBytes(entry.path().filename());
            std::error_code statusError;
            const fs::file_status own = entry.symlink_status(statusError);
            EntryKind kind = EntryKind::File; // gone meanwhile: its copy reports it
            if (!statusError) {
                if (fs::is_directory(own)) {
                    subfolders.push_back(relative.empty() ? name : relative + '/' + name);
                    continue;
                }
                if (!fs::is_regular_file(own)) {
                    const std::optional<EntryKind> other = kindOfOther(entry.path(), own);
                    if (!other)
                        continue;
                    kind = *other;
                }
            }
            if (folder == kNoFolder)
                folder = out.addFolder(relative);
            out.add(folder, name, kind);
            if (found)
                found(out.size());
        }
        for (auto sub = subfolders.rbegin(); sub != subfolders.rend(); ++sub)
            pending.push_back(std::move(*sub));
    }
}

Outcome copyFile(const fs::path& source, const fs::path& destination) {
    // A link is followed: its target is what is copied. Never opened unless regular, so
    // that a FIFO cannot block the worker.
    std::error_code error;
    const fs::file_status status = fs::status(source, error);
    if (error)
        return failure(error, false);
    if (!fs::is_regular_file(status)) {
        Outcome outcome;
        outcome.status = CopyOutcome::Status::NotRegular;
        return outcome;
    }
    const std::uintmax_t sizeBefore = fs::file_size(source, error);
    if (error)
        return failure(error, false);
    const fs::file_time_type timeBefore = fs::last_write_time(source, error);
    if (error)
        return failure(error, false);

    // The copy grows under a temporary name of this process in the destination folder;
    // an older file of the final name stays intact until the rename.
    const fs::path folder = destination.parent_path();
    const std::string prefix =
        ".movra9-" + std::to_string(QCoreApplication::applicationPid()) + "-";
    fs::path temp;
    for (int attempt = 0;; ++attempt) {
        temp = folder / (prefix + std::to_string(tempCounter.fetch_add(1)) + ".tmp");
        std::error_code existsError;
        if (fs::exists(fs::symlink_status(temp, existsError)))
            continue; // left over from an earlier process of the same number
        // copy_options::none fails rather than replace a file that appeared meanwhile.
        if (fs::copy_file(source, temp, fs::copy_options::none, error))
            break;
        if (error == std::errc::file_exists) {
            if (attempt < 100)
                continue;
            return failure(error, true); // not ours: left alone
        }
        // The library does not say which side failed: the source, if it cannot be read now.
        std::error_code probe;
        const bool sourceReadable = fs::is_regular_file(fs::status(source, probe));
        fs::remove(temp, probe);
        return failure(error, sourceReadable);
    }
    const auto abandon = [&](std::error_code why, bool atDestination) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return failure(why, atDestination);
    };

    if (const auto& hook = afterContentHook())
        hook();
    // The modification time to the system's resolution; the library sets no access time.
    fs::last_write_time(temp, timeBefore, error);
    if (error)
        return abandon(error, true);
    // Extended attributes are not carried by this layer.
    fs::permissions(temp, status.permissions(), fs::perm_options::replace, error);
    if (error)
        return abandon(error, true);

    // A source whose size or time moved meanwhile may have been copied torn.
    Outcome outcome;
    std::error_code afterError;
    const std::uintmax_t sizeAfter = fs::file_size(source, afterError);
    const fs::file_time_type timeAfter =
        afterError ? timeBefore : fs::last_write_time(source, afterError);
    outcome.changed = afterError || sizeAfter != sizeBefore || timeAfter != timeBefore;

    // Replaces an older file of that name in one step.
    fs::rename(temp, destination, error);
    if (error)
        return abandon(error, true);
    outcome.status = CopyOutcome::Status::Copied;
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

QString failureText(const std::error_code& error, const fs::path& path) {
    return QString::fromLocal8Bit(error.message().c_str()) + QStringLiteral(": ") +
           displayPath(toBytes(path));
}

void setAfterContentHook(std::function<void()> hook) {
    afterContentHook() = std::move(hook);
}

} // namespace copy_engine::portable
