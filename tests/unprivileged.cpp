/*
 * Runs a test body as a user without root and hands a folder to that user. `target` picks the
 * identity: the current effective user when not root, else the user `nobody`. `handOver` changes
 * the owner of a folder tree and opens the folders above it to others. `run` forks a child that
 * gives up root and calls the body, then writes the returned text into a pipe. The parent reads
 * that text, waits for the child and turns it, or a failed exit, into the result.
 */
#include "unprivileged.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace unprivileged {

namespace {

struct Identity {
    uid_t uid;
    gid_t gid;
};

// Returns false only when running as root and no `nobody` entry exists.
bool target(Identity& id) {
    if (::geteuid() != 0) {
        id = {::geteuid(), ::getegid()};
        return true;
    }
    const passwd* pw = ::getpwnam("nobody");
    if (!pw)
        return false;
    id = {pw->pw_uid, pw->pw_gid};
    return true;
}

} // namespace

bool available(QString* why) {
    Identity id;
    if (target(id))
        return true;
    if (why)
        *why = QStringLiteral("no user nobody: this case needs an ordinary user");
    return false;
}

bool handOver(const QString& folder) {
    Identity id;
    if (!target(id))
        return false;
    // A user without root already owns what it made, so nothing is changed.
    if (::geteuid() != 0)
        return true;
    const std::string root = QFile::encodeName(folder).toStdString();
    // lchown changes a symbolic link itself, not the file it points to.
    if (::lchown(root.c_str(), id.uid, id.gid) != 0)
        return false;
    std::error_code ec;
    // An error while walking the tree ends the loop, and the final `!ec` reports it.
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::end(it); it.increment(ec)) {
        if (::lchown(it->path().c_str(), id.uid, id.gid) != 0)
            return false;
    }
    // The folders above must let the user pass (temporary folders are 0700).
    for (std::filesystem::path p = std::filesystem::path(root).parent_path();
         p.has_relative_path(); p = p.parent_path()) {
        struct stat st;
        if (::stat(p.c_str(), &st) != 0)
            return false;
        // Adds only the execute bit for others and keeps the rest of the mode: 0700 becomes 0701.
        if ((st.st_mode & S_IXOTH) == 0 && ::chmod(p.c_str(), (st.st_mode & 07777) | S_IXOTH) != 0)
            return false;
    }
    return !ec;
}

QString run(const std::function<QString()>& body) {
    Identity id;
    if (!target(id))
        return QStringLiteral("no ordinary user");
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return QStringLiteral("pipe: ") + QString::fromLocal8Bit(std::strerror(errno));
    const pid_t pid = ::fork();
    if (pid < 0)
        return QStringLiteral("fork: ") + QString::fromLocal8Bit(std::strerror(errno));
    if (pid == 0) {
        ::close(pipeFds[0]);
        QByteArray message;
        // Groups must change before the user id, because once the user is not root it may no
        // longer change its group.
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(id.gid, id.gid, id.gid) != 0 ||
             ::setresuid(id.uid, id.uid, id.uid) != 0)) {
            message = "giving up root failed";
        } else if (::geteuid() == 0) {
            message = "still running as root";
        } else {
            message = body().toUtf8();
        }
        // Writes may be partial, so the loop continues from `done`.
        for (qsizetype done = 0; done < message.size();) {
            const ssize_t n = ::write(pipeFds[1], message.constData() + done,
                                      std::size_t(message.size() - done));
            if (n <= 0)
                break;
            done += n;
        }
        ::_exit(message.isEmpty() ? 0 : 1);
    }
    ::close(pipeFds[1]);
    QByteArray message;
    char buffer[4096];
    // End of file comes only once every write end is closed, which is why the parent closed its
    // own end first.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        message.append(buffer, n);
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A message from the child takes priority over its exit status.
    if (!message.isEmpty())
        return QString::fromUtf8(message);
    // For example, a child ended by a signal has no normal exit, so its raw status is reported.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return QStringLiteral("child ended with status %1").arg(status);
    return QString();
}

} // namespace unprivileged
