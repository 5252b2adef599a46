// The start of the window: a start that fails is told in a box, and one window per user
// (a later start brings the running window to the front).

#include "app_paths.h"
#include "mainwindow.h"
#include "single_instance.h"
#include "testsupport.h"
#include "window_start.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <QTimer>

namespace {

MainWindow* runningMainWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<MainWindow*>(widget); window && window->isVisible())
            return window;
    return nullptr;
}

// Ends the window that startMainWindow runs, without its exit question.
void endRunningWindow() {
    if (MainWindow* window = runningMainWindow())
        window->silent_quit = true;
    QCoreApplication::quit();
}

} // namespace

class TestWindowStart : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> home;

    // The real program, started while this process may hold the window. Without a screen it
    // can show no window and no box, so it can only end.
    int startSecond(QString* out) {
        QProcess second;
        second.setProcessEnvironment(programEnvironment(home->path(), false));
        second.start(MOVRA9_EXE, {});
        // The first instance answers from its event loop, so keep it turning.
        if (!QTest::qWaitFor([&]() { return second.state() == QProcess::NotRunning; }, 60000)) {
            second.kill();
            second.waitForFinished();
            return -1;
        }
        *out = QString::fromUtf8(second.readAllStandardOutput() + second.readAllStandardError());
        return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -1;
    }

private slots:
    void initTestCase() { prepareGuiTests(); }
    void init() { home = std::make_unique<TempHome>(); }
    void cleanup() { home.reset(); }

    // Where later starts find the running window: a pipe name on Windows, a socket in the
    // user's runtime folder elsewhere; one per per-user folder.
    void serverName_data() {
        QTest::addColumn<QString>("os");
        QTest::addColumn<QString>("runtimeDir");
        QTest::addColumn<QString>("folder"); // "" for a bare name
        QTest::newRow("Linux") << "Linux"
                               << "/run/user/1000"
                               << "/run/user/1000/";
        QTest::newRow("macOS") << "Darwin"
                               << "/Users/u/Library/Caches"
                               << "/Users/u/Library/Caches/";
        QTest::newRow("Windows") << "Windows"
                                 << "C:/Users/u/AppData/Local/Temp"
                                 << "";
        QTest::newRow("no runtime folder") << "Linux"
                                           << ""
                                           << "";
    }
    void serverName() {
        QFETCH(QString, os);
        QFETCH(QString, runtimeDir);
        QFETCH(QString, folder);
        const QString name = instanceServerName(os, "/home/anna/.movra9", runtimeDir);
        QVERIFY2(name.startsWith(folder + "movra9-"), qPrintable(name));
        QVERIFY(!name.mid(folder.size()).contains('/'));
        QCOMPARE(instanceServerName(os, "/home/anna/.movra9/", runtimeDir), name);
        QVERIFY(instanceServerName(os, "/home/bert/.movra9", runtimeDir) != name);
    }

    // Started from the desktop, standard error is seen by nobody: the box tells it, and
    // standard error and the exit status stay.
    void failedStartIsShown_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("error");
        QTest::newRow("zero bytes") << "empty"
                                    << "no such table: tblBackups";
        QTest::newRow("not SQLite") << "text"
                                    << "file is not a database";
        QTest::newRow("per-user folder cannot be made") << "folder"
                                                        << "%1";
    }
    void failedStartIsShown() {
        QFETCH(QString, kind);
        QFETCH(QString, error);
        if (kind == "folder") {
            writeFile(home->appDir(), "a file in the way");
            error = error.arg(home->appDir());
        } else {
            app_paths::get_db_path();
            writeFile(home->dbPath(),
                      kind == "empty" ? QByteArray() : QByteArray("kein SQLite\n").repeated(100));
        }
        auto box = answerNextBox(QMessageBox::Ok, 30000);
        StderrCapture stderrOut;
        const int status = startMainWindow(*qApp);
        const QString written = stderrOut.text();

        QVERIFY(status != 0);
        QVERIFY(box->seen);
        QCOMPARE(box->title, QStringLiteral("Fehler beim Start"));
        QVERIFY2(box->text.startsWith("Movra9 konnte nicht gestartet werden:\n"),
                 qPrintable(box->text));
        QVERIFY2(box->text.contains(error), qPrintable(box->text));
        QCOMPARE(box->icon, QMessageBox::Critical);
        QVERIFY(!box->hasParent);
        QVERIFY2(written.contains(error), qPrintable(written));
        QVERIFY(!runningMainWindow());
    }

    // The test holds the running window; the real program started a second time brings it
    // to the front and ends with 0.
    void secondStartActivatesTheFirst() {
        QWidget other;
        other.setWindowTitle("anderes Fenster");
        bool activeBefore = true;
        bool activeAfter = false;
        int secondStatus = -2;
        QString secondOut;
        // Nothing in here may return early: the window must always be ended.
        QTimer::singleShot(0, qApp, [&]() {
            if (MainWindow* first = runningMainWindow();
                first && QTest::qWaitForWindowExposed(first)) {
                other.show();
                static_cast<void>(QTest::qWaitForWindowExposed(&other));
                other.activateWindow();
                first->showMinimized();
                static_cast<void>(
                    QTest::qWaitFor([&]() { return !first->isActiveWindow(); }, 5000));
                activeBefore = first->isActiveWindow() || !first->isMinimized();

                secondStatus = startSecond(&secondOut);
                static_cast<void>(
                    QTest::qWaitFor([&]() { return first->isActiveWindow(); }, 15000));
                activeAfter =
                    first->isActiveWindow() && !first->isMinimized() && first->isVisible();
            }
            endRunningWindow();
        });
        const int firstStatus = startMainWindow(*qApp);

        QCOMPARE(firstStatus, 0);
        QVERIFY(!activeBefore);
        QVERIFY2(secondStatus == 0, qPrintable(secondOut));
        QVERIFY(activeAfter);
    }

    // A window that was killed leaves its lock file (and socket) behind: the next start
    // takes both over, and a start after that finds it.
    void crashedInstanceIsTakenOver() {
        QProcess crashed;
        crashed.setProcessEnvironment(programEnvironment(home->path()));
        crashed.start(MOVRA9_EXE, {});
        QVERIFY(crashed.waitForStarted());
        QByteArray out;
        while (!out.contains("Log-Pfad: ") && crashed.waitForReadyRead(20000))
            out += crashed.readAllStandardOutput();
        QVERIFY2(out.contains("Log-Pfad: "), out.constData());
        crashed.kill();
        QVERIFY(crashed.waitForFinished());
        QVERIFY(QFileInfo::exists(QDir(home->appDir()).filePath("movra9.lock")));

        bool windowShown = false;
        int secondStatus = -2;
        QString secondOut;
        QTimer::singleShot(0, qApp, [&]() {
            windowShown = runningMainWindow() != nullptr;
            if (windowShown)
                secondStatus = startSecond(&secondOut);
            endRunningWindow();
        });
        QCOMPARE(startMainWindow(*qApp), 0);
        QVERIFY(windowShown);
        QVERIFY2(secondStatus == 0, qPrintable(secondOut));
    }
};

QTEST_MAIN(TestWindowStart)
#include "tst_window_start.moc"
