#include "single_instance.h"

#include "app_paths.h"
#include "trace.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include <stdexcept>

namespace {
const QByteArray kActivate = "activate\n";

// A running instance that is still constructing its window answers once its event loop
// runs; a start must wait at least that long.
constexpr int kAnswerTimeoutMs = 10000;
} // namespace

QString instanceServerName(const QString& osName, const QString& appDir,
                           const QString& runtimeDir) {
    const QByteArray hash =
        QCryptographicHash::hash(QDir::cleanPath(appDir).toUtf8(), QCryptographicHash::Sha256)
            .toHex()
            .left(16);
    const QString name = QStringLiteral("movra9-") + QString::fromLatin1(hash);
    if (osName == QLatin1String("Windows") || runtimeDir.isEmpty())
        return name;
    return QDir(runtimeDir).filePath(name);
}

SingleInstance::SingleInstance(const QString& appDir, QObject* parent)
    : QObject(parent), m_lockPath(QDir(appDir).filePath(QStringLiteral("movra9.lock"))),
      m_serverName(
          instanceServerName(app_paths::os_name(), appDir,
                             QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation))),
      m_lock(m_lockPath) {
    // The window may run for days: only a holder that no longer exists makes the lock stale.
    m_lock.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::claim() {
    if (m_lock.tryLock(0))
        return true;
    if (m_lock.error() == QLockFile::LockFailedError)
        return false;
    throw std::runtime_error(QStringLiteral("Die Sperrdatei %1 kann nicht angelegt werden.")
                                 .arg(m_lockPath)
                                 .toStdString());
}

void SingleInstance::activateRunning() {
    // The running instance listens right after it took the lock; until then (or while its
    // socket is replaced) the connection is refused, so try again for a while.
    const QDeadlineTimer deadline(kAnswerTimeoutMs);
    QLocalSocket socket;
    for (;;) {
        socket.connectToServer(m_serverName);
        if (socket.waitForConnected(int(qMax<qint64>(deadline.remainingTime(), 1))))
            break;
        if (deadline.hasExpired()) {
            qint64 pid = 0;
            m_lock.getLockInfo(&pid, nullptr, nullptr);
            throw std::runtime_error(
                QStringLiteral("Movra9 läuft bereits (Prozess %1), antwortet aber nicht.")
                    .arg(pid)
                    .toStdString());
        }
        QThread::msleep(100);
    }
    socket.write(kActivate);
    socket.waitForBytesWritten(int(qMax<qint64>(deadline.remainingTime(), 1)));
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(int(qMax<qint64>(deadline.remainingTime(), 1)));
    trace(QStringLiteral("Movra9 läuft bereits; das Fenster wurde nach vorn geholt."));
}

void SingleInstance::listen() {
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // A socket left behind by a crashed instance: ours now, since we hold the lock.
    QLocalServer::removeServer(m_serverName);
    if (!m_server->listen(m_serverName)) {
        trace(QStringLiteral("Kein Empfang für weitere Starts: ") + m_server->errorString());
        return;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this]() {
        while (QLocalSocket* socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::readyRead, this,
                    [this, socket]() { readMessage(socket); });
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            readMessage(socket);
        }
    });
}

void SingleInstance::readMessage(QLocalSocket* socket) {
    if (!socket->canReadLine())
        return;
    const QByteArray message = socket->readLine(kActivate.size() + 1);
    socket->disconnectFromServer();
    if (message == kActivate)
        emit activationRequested();
}
