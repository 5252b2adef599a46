/*
 * Holds one POSIX descriptor and closes it exactly once. Copies are forbidden, and a move hands
 * the descriptor over and leaves the moved-from object at -1.
 */
#pragma once

#include <unistd.h>

namespace copy_engine {

// Owns a file descriptor (POSIX systems).
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    // On a self-move, release sets m_fd to -1 before reset runs, so nothing is closed and the
    // descriptor is kept.
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    // After this, the caller must close the returned descriptor.
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

} // namespace copy_engine
