#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

// One running window per user. The first start holds a lock file in the per-user folder and
// listens on a local socket; a later start finds the lock taken and sends the running one a
// single message, which brings its window to the front.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    explicit SingleInstance(const QString& appDir, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock, also over from an instance that crashed while holding it. False when
    // another instance runs; throws when the lock file cannot be written at all.
    bool claim();

    // Asks the running instance to come to the front. Throws when it does not take the
    // message (it may hang).
    void activateRunning();

    // Takes the messages of later starts. A socket that cannot be opened is traced: this
    // window works without it, later starts then report that it does not answer.
    void listen();

signals:
    void activationRequested();

private:
    void readMessage(QLocalSocket* socket);

    QString m_lockPath;
    QString m_serverName;
    QLockFile m_lock;
    QLocalServer* m_server = nullptr;
};

// The local socket's name: on Windows a pipe name of the session, elsewhere a socket in the
// user's runtime folder (which only the user may enter). Derived from the per-user folder,
// so each user, and each HOME a test sets, has its own.
QString instanceServerName(const QString& osName, const QString& appDir, const QString& runtimeDir);
