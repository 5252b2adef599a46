#pragma once

#include <QByteArray>
#include <QMessageBox>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <functional>
#include <memory>

// Points HOME at a fresh temporary folder for the lifetime of the object, so no test
// touches a real user folder or another test's database. The user's configuration and
// runtime folders (XDG_CONFIG_HOME, XDG_RUNTIME_DIR) move into it too, so no test reaches
// the real user's services or the real companion's socket.
class TempHome {
public:
    TempHome();
    ~TempHome();
    QString runtimeDir() const; // <home>/run
    QString configDir() const;  // <home>/.config
    QString path() const { return m_dir.path(); }
    QString appDir() const; // <home>/.movra9
    QString dbPath() const; // <home>/.movra9/data/zevaviv.db3

private:
    QTemporaryDir m_dir;
    struct Saved {
        const char* name;
        QByteArray value;
        bool was;
    };
    QList<Saved> m_saved;
};

// Collects the trace lines written while it lives.
class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    QStringList lines() const { return *m_lines; }
    bool contains(const QString& line) const { return m_lines->contains(line); }

private:
    std::shared_ptr<QStringList> m_lines;
};

// What a modal message box showed before it was answered.
struct SeenBox {
    bool seen = false;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    bool hasParent = false;
};

// Waits (while the test's own code runs) for the next modal message box, records it and
// presses the given button. Returns at once; the record fills in when the box appears.
std::shared_ptr<SeenBox> answerNextBox(QMessageBox::StandardButton press, int timeoutMs = 15000);

// Waits for the next modal widget of any kind and hands it to `handler`, which must
// close it (or arrange for it to be closed).
void handleNextModal(std::function<void(QWidget*)> handler, int timeoutMs = 15000);

// Runs the application's event loop (as the program does) until `done` holds or the
// application quits by itself; gives up after `maxMs`. Returns the loop's exit code.
int runEventLoopUntil(std::function<bool()> done, int maxMs = 15000);

// Switches off what a test must never do: the version check one second after start.
void prepareGuiTests();

// The environment in which the real program starts with `home` as its home folder. Without
// a screen (a headless platform) a start that fails ends at once, as nobody could answer a
// box; with one, the window comes up (offscreen) and runs until it is ended.
QProcessEnvironment programEnvironment(const QString& home, bool withScreen = true);

// Collects what is written to the process's standard error while it lives.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    QString text(); // what was written so far

private:
    QTemporaryFile m_file;
    int m_saved = -1;
};

// Reads the whole file as UTF-8.
QString readTextFile(const QString& path);
void writeFile(const QString& path, const QByteArray& content);
