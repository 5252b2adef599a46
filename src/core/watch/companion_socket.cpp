/*
 * Serves and sends one-line JSON requests over a Unix socket. listen binds a non-blocking socket
 * that only its owner can open. Its notifier runs acceptAll, which accepts every pending
 * connection, refuses peers of another user, and gives each connection a notifier of its own that
 * calls readFrom. readFrom buffers bytes until a newline. It then hands the parsed object to the
 * handler with a Reply that finds the connection by id, writes one line back and drops the
 * connection. On the client side, askCompanion blocks on poll until a deadline, while
 * CompanionRequest waits on a notifier and a single-shot timer and reports its result once.
 */
#include "companion_socket.h"

#include <QFile>
#include <QJsonDocument>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace watch {

namespace {
// readFrom drops a connection as soon as its buffer grows past this, whether or not a newline has
// come.
constexpr int kMaxRequestBytes = 4096;

// Fails when the encoded path plus its terminating zero would not fit sun_path. The zeroed struct
// supplies that zero: with Linux's 108-byte sun_path, a 107-byte path fits and a 108-byte one does
// not.
bool fillAddress(const QString& path, sockaddr_un& address) {
    const QByteArray bytes = QFile::encodeName(path);
    if (bytes.size() >= int(sizeof address.sun_path))
        return false;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, bytes.constData(), std::size_t(bytes.size()));
    return true;
}

// Compact JSON escapes newlines inside strings, so the appended '\n' is the only one and marks the
// end of the message.
QByteArray line(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

// MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE. EAGAIN waits up to a second
// for room and retries. Any other error, or a send of zero bytes, gives up with false.
bool writeAll(int fd, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::send(fd, bytes.constData() + done, std::size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 1000);
            continue;
        }
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// A connected socket to the companion, or -1.
int connectTo(const QString& path) {
    sockaddr_un address;
    if (!fillAddress(path, address))
        return -1;
    // The socket is blocking (no SOCK_NONBLOCK), so the writes that follow in askCompanion and
    // start block until they are done.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // A local connect either succeeds at once or fails at once (no companion).
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Only the text before the first newline counts. The result is empty while no newline has arrived
// or when that line is not an object, so callers keep reading.
std::optional<QJsonObject> parseReply(const QByteArray& buffer) {
    const int end = int(buffer.indexOf('\n'));
    if (end < 0)
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(buffer.left(end));
    if (!doc.isObject())
        return std::nullopt;
    return doc.object();
}
} // namespace

struct CompanionServer::Connection {
    // Unique per server and never reused. The deferred Reply looks the connection up by this id
    // rather than by pointer, because the Connection may already be gone.
    quint64 id = 0;
    int fd = -1;
    QByteArray buffer;
    std::unique_ptr<QSocketNotifier> notifier;
    // Set once the first line has gone to the handler; after that no further request is taken on
    // this connection.
    bool answered = false;
};

CompanionServer::CompanionServer(RequestHandler handler, QObject* parent)
    : QObject(parent), m_handler(std::move(handler)) {}

// The socket file is removed only when listen succeeded, since m_fd is reset to -1 on every
// failure path.
CompanionServer::~CompanionServer() {
    for (auto& c : m_connections)
        ::close(c->fd);
    if (m_fd >= 0) {
        ::close(m_fd);
        QFile::remove(m_path);
    }
}

bool CompanionServer::listen(const QString& path, QString* error) {
    sockaddr_un address;
    if (!fillAddress(path, address)) {
        *error = QStringLiteral("Der Pfad des Sockets ist zu lang: ") + path;
        return false;
    }
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    ::unlink(address.sun_path);
    // With umask 0077 the socket file that bind creates has no group or other permissions; the old
    // mask is restored right after.
    const mode_t oldMask = ::umask(0077);
    const bool bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::umask(oldMask);
    if (!bound || ::listen(m_fd, 16) != 0) {
        *error = path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
        ::close(m_fd);
        m_fd = -1;
        return false;
    }
    m_path = path;
    // The listening socket turns readable when connections are pending; acceptAll takes all of
    // them in one go.
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &CompanionServer::acceptAll);
    return true;
}

void CompanionServer::acceptAll() {
    for (;;) {
        // The listening socket is non-blocking, so accept4 returns -1 with EAGAIN once the queue
        // is empty, which ends the loop. Any other error ends it too.
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        ucred peer{};
        socklen_t length = sizeof peer;
        // SO_PEERCRED gives the uid of the connecting process; a failed query or a different uid
        // closes the connection unread.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            peer.uid != ::geteuid()) {
            ::close(fd);
            continue;
        }
        auto c = std::make_unique<Connection>();
        c->id = ++m_nextId;
        c->fd = fd;
        // The notifier has no Qt parent; the Connection owns it. The captured raw pointer stays
        // valid because drop resets the notifier before erasing the Connection, so no activation
        // can reach a freed one.
        c->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        Connection* raw = c.get();
        connect(c->notifier.get(), &QSocketNotifier::activated, this,
                [this, raw] { readFrom(raw); });
        m_connections.push_back(std::move(c));
    }
}

// Drains the socket until EAGAIN. A return of zero (peer closed) or a hard error falls through to
// the closing branch below.
void CompanionServer::readFrom(Connection* c) {
    char chunk[1024];
    for (;;) {
        const ssize_t n = ::recv(c->fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            c->buffer.append(chunk, int(n));
            if (c->buffer.size() > kMaxRequestBytes) {
                drop(c);
                return;
            }
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            break;
        // Closed by the client: whatever it asked is still done, its answer goes nowhere.
        c->notifier->setEnabled(false);
        // A peer that closed after being answered, or before sending a full line, leaves nothing
        // to do.
        if (c->answered || !c->buffer.contains('\n')) {
            drop(c);
            return;
        }
        // The peer closed, but a complete line is buffered, so it is still handed to the handler
        // below.
        break;
    }
    // Only the first line is used; any bytes after it are ignored.
    const int end = int(c->buffer.indexOf('\n'));
    if (end < 0 || c->answered)
        return;
    c->answered = true;
    // Reading stops here: each connection carries one request, and any further data stays unread.
    c->notifier->setEnabled(false);
    const QJsonDocument doc = QJsonDocument::fromJson(c->buffer.left(end));
    // Only the id is captured. A Reply that runs after the connection was dropped, or runs a
    // second time, finds nothing and does nothing.
    const quint64 id = c->id;
    // The answer may come later (a flush waits for the work it asked for); the
    // connection stays open until then.
    Reply reply = [this, id](const QJsonObject& answer) {
        auto it = std::find_if(m_connections.begin(), m_connections.end(),
                               [id](const auto& x) { return x->id == id; });
        if (it == m_connections.end())
            return;
        writeAll((*it)->fd, line(answer));
        drop(it->get());
    };
    // A line that is not a JSON object reaches the handler as an empty object, so the handler
    // still gets to answer.
    m_handler(doc.isObject() ? doc.object() : QJsonObject(), std::move(reply));
}

// The notifier is reset before the descriptor is closed, so it never watches a closed or reused
// fd.
void CompanionServer::drop(Connection* c) {
    auto it = std::find_if(m_connections.begin(), m_connections.end(),
                           [c](const auto& x) { return x.get() == c; });
    if (it == m_connections.end())
        return;
    (*it)->notifier.reset();
    ::close((*it)->fd);
    m_connections.erase(it);
}

// The deadline covers only the wait for the answer; connecting and writing the request are
// blocking and not timed.
std::optional<QJsonObject> askCompanion(const QJsonObject& request, int timeoutMs,
                                        const QString& path) {
    const int fd = connectTo(path);
    if (fd < 0)
        return std::nullopt;
    std::optional<QJsonObject> result;
    if (writeAll(fd, line(request))) {
        QByteArray buffer;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            // The remaining time is recomputed on each pass: with timeoutMs 500 and 480 ms gone,
            // poll waits at most 20 ms more.
            if (left <= 0)
                break;
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, int(left));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                break;
            char chunk[4096];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            // A peer that closed, or an error, before a complete line leaves the result empty.
            if (n <= 0)
                break;
            buffer.append(chunk, int(n));
            if ((result = parseReply(buffer)))
                break;
        }
    }
    ::close(fd);
    return result;
}

CompanionRequest::CompanionRequest(QObject* parent) : QObject(parent) {
    m_timeout.setSingleShot(true);
    // The timer is single-shot; expiry reports failure, unless finish has already run.
    connect(&m_timeout, &QTimer::timeout, this, [this] { finish(false, {}); });
}

CompanionRequest::~CompanionRequest() {
    if (m_fd >= 0)
        ::close(m_fd);
}

void CompanionRequest::start(const QJsonObject& request, int timeoutMs, const QString& path) {
    m_fd = connectTo(path);
    // A failed connect or write is reported through the queued call, so a caller that connects
    // answered after start returns still receives it.
    if (m_fd < 0 || !writeAll(m_fd, line(request))) {
        // Answered on the event loop, as a late answer would be.
        QMetaObject::invokeMethod(
            this, [this] { finish(false, {}); }, Qt::QueuedConnection);
        return;
    }
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &CompanionRequest::readReply);
    m_timeout.start(timeoutMs);
}

// Drains the socket. End of stream or an error settles the request from whatever was buffered.
void CompanionRequest::readReply() {
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            m_buffer.append(chunk, int(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            break;
        if (const auto reply = parseReply(m_buffer))
            finish(true, *reply);
        else
            finish(false, {}); // closed without an answer
        return;
    }
    // The peer is still open, but a complete line may already be here; otherwise this waits for
    // the next activation or the timeout.
    if (const auto reply = parseReply(m_buffer))
        finish(true, *reply);
}

// m_done makes every call after the first do nothing (a timeout after a reply, or a queued
// failure), so answered is emitted exactly once.
void CompanionRequest::finish(bool ok, const QJsonObject& reply) {
    if (m_done)
        return;
    m_done = true;
    m_timeout.stop();
    if (m_notifier)
        m_notifier->setEnabled(false);
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    emit answered(ok, reply);
}

} // namespace watch
