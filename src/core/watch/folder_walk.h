#pragma once

// A walk of a folder tree on a few threads. Walking is one system call after another (a
// listing and a stat per folder, a stat per file), so its cost is the kernel's and more
// walkers than cores only queue for it; on a machine with two cores two walkers take
// about half the time of one.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include <dirent.h>

namespace watch {

// The folders still to look at. Each walker takes one, looks at it, and gives back its
// subfolders; the walk ends when none is left and no walker holds one (who could still
// give some back), or when it is cancelled.
template <typename Folder> class FolderQueue {
public:
    explicit FolderQueue(Folder top) { m_folders.push_back(std::move(top)); }
    explicit FolderQueue(std::vector<Folder> tops) : m_folders(std::move(tops)) {}

    // The next folder; false when the walk has ended.
    bool take(Folder& folder) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait(lock, [&] { return m_cancelled || !m_folders.empty() || m_busy == 0; });
        if (m_cancelled || m_folders.empty())
            return false;
        folder = std::move(m_folders.back());
        m_folders.pop_back();
        ++m_busy;
        return true;
    }

    // Gives back the subfolders of the folder taken last, in the order found (they are
    // taken in that order). `locked` runs first under the same lock, with the
    // subfolders: what walkers share is changed there.
    template <typename Locked> void give(std::vector<Folder>& subfolders, Locked&& locked) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            locked(subfolders);
            --m_busy;
            for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it)
                m_folders.push_back(std::move(*it));
        }
        subfolders.clear();
        m_wake.notify_all();
    }
    void give(std::vector<Folder>& subfolders) {
        give(subfolders, [](std::vector<Folder>&) {});
    }

    void cancel() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_cancelled = true;
        }
        m_wake.notify_all();
    }
    bool cancelled() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_cancelled;
    }
    // Whether more folders wait than the walkers at work can take.
    bool waiting() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return !m_folders.empty();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<Folder> m_folders;
    unsigned m_busy = 0;
    bool m_cancelled = false;
};

// Calls `entry(name, type)` for each entry of the open folder `fd` but "." and "..", with
// the type the listing gives (DT_UNKNOWN where the file system does not say). Listed
// straight into `buffer`, a few dozen kilobytes reused from folder to folder.
template <typename Entry> void listFolder(int fd, std::vector<char>& buffer, Entry&& entry) {
    for (;;) {
        const ssize_t n = ::getdents64(fd, buffer.data(), buffer.size());
        if (n <= 0)
            return;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const dirent64*>(buffer.data() + at);
            at += e->d_reclen;
            const char* name = e->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            entry(name, e->d_type);
        }
    }
}
inline constexpr std::size_t kListingBuffer = 32 * 1024;

// How many walkers: one per core, at most four.
unsigned walkerCount();

// Runs `walker(0)` on the calling thread and `walker(1)` ... `walker(count - 1)` on threads
// of their own (fewer when the system has no thread to spare), and waits for all.
void runWalkers(unsigned count, const std::function<void(unsigned)>& walker);

} // namespace watch
