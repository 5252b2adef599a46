#include "set_lock.h"

#include "app_paths.h"

#include <QDir>
#include <QLockFile>

#include <exception>

SetLock::SetLock(qint64 setId) {
    try {
        const QString dir = QDir(app_paths::get_app_dir()).filePath(QStringLiteral("locks"));
        app_paths::make_dirs(dir);
        m_lock = std::make_unique<QLockFile>(
            QDir(dir).filePath(QStringLiteral("sicherung-%1.lock").arg(setId)));
        // A run takes as long as it takes: only a dead holder makes the lock stale, never
        // its age.
        m_lock->setStaleLockTime(0);
    } catch (const std::exception&) {
        m_lock.reset(); // no lock folder: tryLock() says so
    }
}

SetLock::~SetLock() = default;

SetLock::Result SetLock::tryLock() {
    if (!m_lock)
        return Result::Unavailable;
    if (m_lock->tryLock(0))
        return Result::Locked;
    return m_lock->error() == QLockFile::LockFailedError ? Result::HeldElsewhere
                                                         : Result::Unavailable;
}

void SetLock::unlock() {
    if (m_lock)
        m_lock->unlock();
}

bool SetLock::isLocked() const {
    return m_lock && m_lock->isLocked();
}
