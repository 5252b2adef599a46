#pragma once

#include <QString>

#include <memory>

class QLockFile;

// One run of a set at a time, whether it starts from the window, the command line or a
// timer: a lock file per set in the per-user folder. A lock that a crashed run left behind
// is taken over.
class SetLock {
public:
    explicit SetLock(qint64 setId);
    ~SetLock();
    SetLock(const SetLock&) = delete;
    SetLock& operator=(const SetLock&) = delete;

    enum class Result {
        Locked,        // this run holds the set
        HeldElsewhere, // another run of the set is under way
        Unavailable,   // no lock can be made (a folder without write permission): the run
                       // goes on unguarded rather than not at all
    };
    Result tryLock();
    void unlock();
    bool isLocked() const;

private:
    std::unique_ptr<QLockFile> m_lock;
};
