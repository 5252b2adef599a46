#pragma once

// The companion's local socket: one request per connection, each a JSON object on one
// line, answered by one JSON object on one line. Requests: {"request":"flush"} (answered
// with {"flushed":true} once every change made before it is marked), {"request":"status"}
// and {"request":"stop"}. Only the companion's own user may connect.

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QSocketNotifier;

namespace watch {

using Reply = std::function<void(const QJsonObject&)>;
using RequestHandler = std::function<void(const QJsonObject& request, Reply reply)>;

class CompanionServer : public QObject {
    Q_OBJECT

public:
    explicit CompanionServer(RequestHandler handler, QObject* parent = nullptr);
    ~CompanionServer() override;
    // Binds `path` (a stale socket file there is replaced: the caller holds the instance
    // lock). Returns false with `error` set.
    bool listen(const QString& path, QString* error);

private:
    struct Connection;
    void acceptAll();
    void readFrom(Connection* c);
    void drop(Connection* c);

    RequestHandler m_handler;
    quint64 m_nextId = 0;
    int m_fd = -1;
    QString m_path;
    QSocketNotifier* m_notifier = nullptr;
    std::vector<std::unique_ptr<Connection>> m_connections;
};

// Sends one request and waits up to `timeoutMs` for the answer; nothing when no companion
// answers. Blocks the calling thread.
std::optional<QJsonObject> askCompanion(const QJsonObject& request, int timeoutMs,
                                        const QString& path);

// The same without blocking: `answered` comes once, with nothing when no companion answered
// within the time.
class CompanionRequest : public QObject {
    Q_OBJECT

public:
    explicit CompanionRequest(QObject* parent = nullptr);
    ~CompanionRequest() override;
    void start(const QJsonObject& request, int timeoutMs, const QString& path);

signals:
    void answered(bool ok, const QJsonObject& reply);

private:
    void readReply();
    void finish(bool ok, const QJsonObject& reply);

    int m_fd = -1;
    QByteArray m_buffer;
    QSocketNotifier* m_notifier = nullptr;
    QTimer m_timeout;
    bool m_done = false;
};

} // namespace watch
