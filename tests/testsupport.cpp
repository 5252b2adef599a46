/*
 * Gives GUI tests an isolated environment and ways to wait on asynchronous UI. TempHome points
 * HOME and the XDG variables at a temporary directory and restores the previous values in its
 * destructor, so it must outlive everything that reads them. Modal dialogs are caught by a 10 ms
 * polling timer parented to the application, which passes the first visible modal to a callback or
 * gives up after a timeout. Other helpers run a nested event loop until a condition holds and
 * capture what is written to file descriptor 2.
 */
#include "testsupport.h"

#include "mainwindow.h"
#include "trace.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <iostream>

#include <unistd.h>

TempHome::TempHome() {
    // The runtime directory is restricted to its owner, the mode Qt expects for XDG_RUNTIME_DIR;
    // looser permissions make Qt warn.
    QDir(m_dir.path()).mkpath(QStringLiteral("run"));
    QFile::setPermissions(runtimeDir(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                            QFileDevice::ExeOwner);
    const QList<QPair<const char*, QString>> values{{"HOME", m_dir.path()},
                                                     {"XDG_RUNTIME_DIR", runtimeDir()},
                                                     {"XDG_CONFIG_HOME", configDir()}};
    for (const auto& [name, value] : values) {
        // Both the old value and whether the variable was set at all are kept, so the destructor
        // can tell an empty value from an absent one.
        m_saved.append({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
        qputenv(name, QFile::encodeName(value));
    }
}

TempHome::~TempHome() {
    for (const Saved& s : m_saved) {
        if (s.was)
            qputenv(s.name, s.value);
        else
            qunsetenv(s.name);
    }
}

QString TempHome::runtimeDir() const {
    return QDir(path()).filePath(QStringLiteral("run"));
}

QString TempHome::configDir() const {
    return QDir(path()).filePath(QStringLiteral(".config"));
}

QString TempHome::appDir() const {
    return QDir(path()).filePath(QStringLiteral(".movra9"));
}

QString TempHome::dbPath() const {
    return QDir(appDir()).filePath(QStringLiteral("data/zevaviv.db3"));
}

// The list is shared with the handler, so the lambda never refers to the capture object itself.
TraceCapture::TraceCapture() : m_lines(std::make_shared<QStringList>()) {
    auto lines = m_lines;
    setTraceHandler([lines](const QString& line) { lines->append(line); });
}

TraceCapture::~TraceCapture() {
    // An empty handler detaches the collector; lines recorded so far stay in m_lines.
    setTraceHandler({});
}

void handleNextModal(std::function<void(QWidget*)> handler, int timeoutMs) {
    // Parented to qApp and freed with deleteLater once it fires or times out, so the caller keeps
    // no handle; the handler runs at most once, and never if no visible modal appears within
    // timeoutMs.
    auto* timer = new QTimer(qApp);
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, qApp, [=]() {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && modal->isVisible()) {
            // Stopping before the handler matters because the handler may run nested event loops,
            // during which a live timer could pass the same modal again.
            timer->stop();
            timer->deleteLater();
            handler(modal);
        } else if (clock->elapsed() > timeoutMs) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start();
}

// The returned record keeps its defaults until a box appears; a modal that is not a message box is
// closed unrecorded, and a box lacking the requested button is rejected.
std::shared_ptr<SeenBox> answerNextBox(QMessageBox::StandardButton press, int timeoutMs) {
    auto seen = std::make_shared<SeenBox>();
    handleNextModal(
        [seen, press](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (!box) {
                modal->close();
                return;
            }
            seen->seen = true;
            seen->title = box->windowTitle();
            seen->text = box->text();
            seen->icon = box->icon();
            seen->buttons = box->standardButtons();
            seen->defaultButton = box->defaultButton() ? box->standardButton(box->defaultButton())
                                                       : QMessageBox::NoButton;
            seen->hasParent = box->parentWidget() != nullptr;
            if (QAbstractButton* button = box->button(press))
                button->click();
            else
                box->reject();
        },
        timeoutMs);
    return seen;
}

// Polls every 10 ms inside a nested exec and returns its exit code, which is -1 both when done
// became true and when maxMs passed, so callers must test done themselves afterwards.
int runEventLoopUntil(std::function<bool()> done, int maxMs) {
    QTimer poll;
    QElapsedTimer clock;
    clock.start();
    QObject::connect(&poll, &QTimer::timeout, qApp, [&]() {
        if (done() || clock.elapsed() > maxMs)
            QCoreApplication::exit(-1);
    });
    poll.start(10);
    return QCoreApplication::exec();
}

void prepareGuiTests() {
    // Clears MainWindow's static flag, which stays cleared for the rest of the process.
    MainWindow::startupUpdateCheck = false;
}

// Environment for starting the program as a child process with home as HOME; without a screen, an
// offscreen config listing no screens is written into home and passed to the platform.
QProcessEnvironment programEnvironment(const QString& home, bool withScreen) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    if (withScreen) {
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    } else {
        const QString config = QDir(home).filePath(QStringLiteral("ohne-bildschirm.json"));
        writeFile(config, "{ \"screens\": [] }");
        env.insert(QStringLiteral("QT_QPA_PLATFORM"),
                   QStringLiteral("offscreen:configfile=") + config);
    }
    return env;
}

StderrCapture::StderrCapture() {
    // If the temporary file cannot be opened nothing is redirected, and the destructor restores
    // only when m_saved is non-negative.
    if (!m_file.open())
        return;
    // C stdio and C++ streams are flushed before descriptor 2 is swapped so pending output reaches
    // the old destination, not the file.
    std::fflush(stderr);
    std::cerr.flush();
    m_saved = ::dup(2);
    ::dup2(m_file.handle(), 2);
}

StderrCapture::~StderrCapture() {
    if (m_saved < 0)
        return;
    // Flushed again so everything buffered lands in the file before descriptor 2 is restored.
    std::fflush(stderr);
    std::cerr.flush();
    ::dup2(m_saved, 2);
    ::close(m_saved);
}

QString StderrCapture::text() {
    // Flushing first makes buffered output visible when the file is reopened by name and read.
    std::fflush(stderr);
    std::cerr.flush();
    return readTextFile(m_file.fileName());
}

QString readTextFile(const QString& path) {
    QFile f(path);
    // An unreadable file yields an empty string, the same as an empty file.
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readAll());
}

void writeFile(const QString& path, const QByteArray& content) {
    QFile f(path);
    // The parent folder must already exist, since QFile does not create folders; a failed open
    // writes nothing.
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(content);
}
