// The main window's frame: start-up, form, styles, info box and the exit question.

#include "app_paths.h"
#include "const.h"
#include "gui_support.h"
#include "mainwindow.h"
#include "testsupport.h"
#include "ui_frm00start.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

// Each private slot is a test that Qt Test runs in order. init and cleanup wrap every one of them,
// so each test gets its own TempHome, and that home is released again when the test ends.
class TestMainWindowShell : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> home;

private slots:
    // Runs once, before the first init and before any test.
    void initTestCase() { prepareGuiTests(); }
    // A new TempHome per test lets each MainWindow construction behave as a first start.
    // firstStartShowsAnEmptyWindow and infoBoxText rely on this for the seeding trace and the
    // database path.
    void init() { home = std::make_unique<TempHome>(); }
    void cleanup() { home.reset(); }

    // Building a MainWindow on a fresh home seeds the database file. It also ends its trace output
    // with an empty line followed by the database, config and log paths, and creates every named
    // control in its starting state.
    void firstStartShowsAnEmptyWindow() {
        TraceCapture traces;
        MainWindow w;
        const QString db = home->dbPath();
        QVERIFY(QFileInfo::exists(db));
        QVERIFY(traces.contains("Leere DB kopiert nach: " + db));
        // The closing trace lines of construction, in order.
        const QStringList lines = traces.lines();
        // indexOf gives -1 when the line is absent. Requiring a value above zero also guarantees
        // there is an earlier line, which must be the empty one.
        const int at = lines.indexOf("DB-Pfad: " + db);
        QVERIFY(at > 0);
        QCOMPARE(lines[at - 1], QString());
        // QStringList::value returns an empty string past the end, so a trace that stops early
        // fails the comparison instead of indexing out of range.
        QCOMPARE(lines.value(at + 1), "ConfigPfad: " + app_paths::get_config_path());
        QCOMPARE(lines.value(at + 2), "Log-Pfad: " + app_paths::get_log_dir());

        const QStringList names = {"lblTitel1",
                                   "tabWidget",
                                   "tableWidgetSicherungen",
                                   "tableWidgetSicherungenDetails",
                                   "tableWidgetSicherungenProtokoll",
                                   "txtBezeichnung",
                                   "txtZielpfad",
                                   "txtId",
                                   "txtAenderung",
                                   "radVoll",
                                   "radZuw",
                                   "btnBeenden",
                                   "btnNeuesBackup",
                                   "btnBackupSpeichern",
                                   "btnBackupLoeschen",
                                   "btnZielpfadEdit",
                                   "btnQuellpfadHinzu",
                                   "btnQuellpfadLoeschen",
                                   "btnSicherungStart",
                                   "actionBeenden",
                                   "actionInfo",
                                   "actionVersion_checken"};
        // QVERIFY2 reports the name of any child object the window lacks.
        for (const QString& name : names)
            QVERIFY2(w.findChild<QObject*>(name), qPrintable(name));

        auto* title = w.findChild<QLabel*>("lblTitel1");
        QCOMPARE(title->text(), QStringLiteral("Datensicherung - Movra9"));
        QCOMPARE(title->styleSheet(),
                 QStringLiteral("color: white; background-color: darkgreen; padding: 4px;"));
        QVERIFY(w.findChild<QRadioButton*>("radVoll")->isChecked());
        QCOMPARE(w.findChild<QTabWidget*>("tabWidget")->currentIndex(), 0);
        QVERIFY(!w.findChild<QAction*>("actionVersion_checken")->isCheckable());
        for (const char* field : {"txtBezeichnung", "txtZielpfad", "txtId", "txtAenderung"})
            QVERIFY(w.findChild<QLineEdit*>(field)->text().isEmpty());

        // The group maps radVoll to id 0 and radZuw to id 1. Because it is exclusive, checking one
        // radio button unchecks the other.
        QCOMPARE(w.grpBackuptyp2->id(w.findChild<QRadioButton*>("radVoll")), 0);
        QCOMPARE(w.grpBackuptyp2->id(w.findChild<QRadioButton*>("radZuw")), 1);
        QVERIFY(w.grpBackuptyp2->exclusive());

        // All three tables start empty, select whole rows, never take focus and carry the same
        // green selection and header styling.
        for (const char* name : {"tableWidgetSicherungen", "tableWidgetSicherungenDetails",
                                 "tableWidgetSicherungenProtokoll"}) {
            auto* table = w.findChild<QTableWidget*>(name);
            QCOMPARE(table->rowCount(), 0);
            QCOMPARE(table->selectionBehavior(), QAbstractItemView::SelectRows);
            QCOMPARE(table->focusPolicy(), Qt::NoFocus);
            QVERIFY(table->styleSheet().contains("QTableWidget::item:selected"));
            QVERIFY(table->styleSheet().contains("#B2E6B1"));
            QVERIFY(table->horizontalHeader()->styleSheet().contains("#006400"));
        }
    }

    // The start size is bounded by the screen's free area less room for a frame, and the
    // window is centred there; it never goes below its minimum.
    void startGeometry_data() {
        // Each row gives the screen's free area and the exact window rect that the function must
        // return for a preferred size of 1240x800.
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QRect>("expected");
        // Only the last row uses this, and it equals the minimum passed to the function under
        // test.
        const QSize minimum(600, 520);
        // In the laptop row the width 1240 fits and the height shrinks to 768 - 48 = 720. The
        // expected x is (1366 - 1240) / 2 = 63 and y is 40. In the large-screen row, x = (2560 -
        // 1240) / 2 = 660 and y = (1440 - 800) / 2 + 16 = 336.
        QTest::newRow("1366x768 laptop")
            << QRect(0, 0, 1366, 768) << QRect(QPoint(63, 40), QSize(1240, 720));
        QTest::newRow("1366x768 with a panel")
            << QRect(0, 32, 1366, 736) << QRect(QPoint(63, 72), QSize(1240, 688));
        QTest::newRow("large screen")
            << QRect(0, 0, 2560, 1440) << QRect(QPoint(660, 336), QSize(1240, 800));
        // The free area starts at x = 1920, so the expected x is 1920 + (1920 - 1240) / 2 = 2260.
        // The rect stays on that screen rather than at the origin.
        QTest::newRow("second screen to the right")
            << QRect(1920, 0, 1920, 1080) << QRect(QPoint(2260, 156), QSize(1240, 800));
        // Only 480 pixels are free, yet the height stays at the 520 minimum. The width becomes 640
        // - 16 = 624, and the rect is placed at (8, 40).
        QTest::newRow("smaller than the minimum")
            << QRect(0, 0, 640, 480) << QRect(QPoint(8, 40), QSize(624, minimum.height()));
    }
    void startGeometry() {
        QFETCH(QRect, available);
        QFETCH(QRect, expected);
        // The leading :: selects the free function, because the slot of the same name would
        // otherwise hide it inside this class.
        QCOMPARE(::startGeometry(QSize(1240, 800), QSize(600, 520), available), expected);
    }

    // On this screen (800x600 offscreen) the window opens inside the free area, and at its
    // least size every control is still whole inside the window.
    void windowFitsTheScreen() {
        MainWindow w;
        const QRect available = w.screen()->availableGeometry();
        QVERIFY2(available.contains(w.geometry()),
                 qPrintable(QString("%1x%2").arg(w.width()).arg(w.height())));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // minimumSizeHint is the least size the window's layout accepts. It must itself fit the
        // free area before the window can be resized to it.
        const QSize least = w.minimumSizeHint();
        QVERIFY(least.width() <= available.width() && least.height() <= available.height());
        w.resize(least);
        // QTRY_COMPARE polls while running events, because the platform applies the resize after
        // the call returns.
        QTRY_COMPARE(w.size(), least);
        const QRect inside = w.rect();
        for (const char* name :
             {"btnNeuesBackup", "btnBackupSpeichern", "btnBackupLoeschen", "btnZielpfadEdit",
              "btnQuellpfadHinzu", "btnQuellpfadLoeschen", "btnSicherungStart", "btnBeenden",
              "txtBezeichnung", "txtZielpfad", "txtId", "txtAenderung", "radVoll", "radZuw",
              "tableWidgetSicherungen", "tableWidgetSicherungenDetails"}) {
            auto* control = w.findChild<QWidget*>(name);
            // mapTo with a null point gives the control's top-left in window coordinates, which
            // makes its rect comparable with w.rect().
            const QRect at(control->mapTo(&w, QPoint()), control->size());
            QVERIFY2(control->isVisible() && inside.contains(at), name);
            QVERIFY2(control->width() >= control->minimumSizeHint().width(), name);
            QVERIFY2(control->height() >= control->minimumSizeHint().height(), name);
        }
    }

    void windowTitle() {
        // The database path is copied into the title unchanged, after a fixed program name and
        // version with two spaces before the version number.
        QCOMPARE(
            mainWindowTitle("/h/.movra9/data/zevaviv.db3"),
            QStringLiteral("Movra9 Version  1.0.250429  -  db-Pfad: /h/.movra9/data/zevaviv.db3"));
    }

    void infoBoxText() {
        MainWindow w;
        // The reply is armed before the action fires, so the box the action opens is answered with
        // Ok and its title, icon, text and parent are recorded.
        auto box = answerNextBox(QMessageBox::Ok);
        w.findChild<QAction*>("actionInfo")->trigger();
        QVERIFY(box->seen);
        QCOMPARE(box->title, QStringLiteral("Info..."));
        QCOMPARE(box->icon, QMessageBox::Information);
        // The info box is shown with no parent widget.
        QVERIFY(!box->hasParent);
        const QString expected = QStringLiteral("Programmversion: Movra9 - Version  1.0.250429") +
                                 "\n\nProgrammpfad: " + QCoreApplication::applicationDirPath() +
                                 "\nDatenbankpfad: " + home->dbPath() +
                                 "\n\nConfigpfad: " + app_paths::get_config_path() +
                                 "\nLogpfad: " + app_paths::get_log_dir();
        QCOMPARE(box->text, expected);
    }

    // A folder that cannot be made shows as an error in its own line; the program goes on.
    void infoBoxShowsFolderThatCannotBeMade_data() {
        // blocked names the folder that gets replaced by a file. failing lists the labelled lines
        // that must then begin with "Fehler: ".
        QTest::addColumn<QString>("blocked"); // relative to the home folder
        QTest::addColumn<QStringList>("failing");
        QTest::newRow("log folder") << ".movra9/logs" << QStringList{"Logpfad"};
        QTest::newRow("data folder") << ".movra9/data" << QStringList{"Datenbankpfad"};
        // Blocking the per-user folder breaks all three lines, because the database, config and
        // log locations all lie beneath it.
        QTest::newRow("per-user folder")
            << ".movra9" << QStringList{"Datenbankpfad", "Configpfad", "Logpfad"};
    }
    void infoBoxShowsFolderThatCannotBeMade() {
        QFETCH(QString, blocked);
        QFETCH(QStringList, failing);
        MainWindow w;
        w.show();
        // The window is built first so that its own start-up still succeeds. Only the folder
        // lookups made later by the info action run into the file.
        const QString path = QDir(home->path()).filePath(blocked);
        QVERIFY(QDir(path).removeRecursively());
        writeFile(path, "a file in the way");
        auto box = answerNextBox(QMessageBox::Ok);
        w.findChild<QAction*>("actionInfo")->trigger();
        QVERIFY(box->seen);
        QCOMPARE(box->title, QStringLiteral("Info..."));
        for (const QString label : {"Datenbankpfad", "Configpfad", "Logpfad"}) {
            // section(label + ": ", 1) keeps the text after the label, and section('\n', 0, 0)
            // cuts it to that single line. For example, "Logpfad: Fehler: ..." yields "Fehler:
            // ...".
            const QString line = box->text.section(label + ": ", 1).section('\n', 0, 0);
            // Comparing the two booleans checks both directions at once: failing lines carry the
            // error prefix, and every other line does not.
            QVERIFY2(line.startsWith("Fehler: ") == failing.contains(label), qPrintable(line));
            if (failing.contains(label))
                QVERIFY2(line.contains(path), qPrintable(line));
        }
        // The window is still shown, so the failed folder did not end the program.
        QVERIFY(w.isVisible());
    }

    void exitQuestion_data() {
        QTest::addColumn<QString>("via");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("closed");
        // Each exit route gets two rows, answered Yes and No: six rows in all.
        for (const char* via : {"btnBeenden", "actionBeenden", "close"}) {
            QTest::newRow(QByteArray(via) + " yes") << via << int(QMessageBox::Yes) << true;
            QTest::newRow(QByteArray(via) + " no") << via << int(QMessageBox::No) << false;
        }
    }
    void exitQuestion() {
        QFETCH(QString, via);
        QFETCH(int, answer);
        QFETCH(bool, closed);
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // The data column holds an int, so it is converted back to a StandardButton for the reply.
        auto box = answerNextBox(QMessageBox::StandardButton(answer));
        // The exit button and the menu entry ask the application to quit, which only
        // acts inside the event loop: run it until the question has been answered.
        QTimer::singleShot(0, &w, [&]() {
            if (via == "btnBeenden")
                QTest::mouseClick(w.findChild<QPushButton*>("btnBeenden"), Qt::LeftButton);
            else if (via == "actionBeenden")
                w.findChild<QAction*>("actionBeenden")->trigger();
            else
                w.close();
        });
        // Events keep being processed until the question has been recorded, so the quit request
        // queued by the timer gets its chance to act.
        runEventLoopUntil([&]() { return box->seen; });
        QVERIFY(box->seen);
        QCOMPARE(box->title, QStringLiteral("Beenden"));
        QCOMPARE(box->text, QStringLiteral("Möchtest du die Anwendung wirklich beenden?"));
        QCOMPARE(box->icon, QMessageBox::Question);
        QCOMPARE(box->buttons, QMessageBox::Yes | QMessageBox::No);
        QCOMPARE(box->defaultButton, QMessageBox::No);
        // A Yes answer must leave the window hidden, and a No answer must keep it shown.
        QCOMPARE(w.isVisible(), !closed);
    }

    void silentQuitSkipsTheQuestion() {
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // silent_quit is set before close, and the close must then go through without asking.
        w.silent_quit = true;
        auto box = answerNextBox(QMessageBox::No, 500);
        QVERIFY(w.close());
        // qWait keeps the event loop running, so a question opened after close returns would still
        // be recorded before seen is checked.
        QTest::qWait(600);
        QVERIFY(!box->seen);
        QVERIFY(!w.isVisible());
    }

    // The real program: trace lines on standard output and a seeded database.
    void programStartsAndSeeds() {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // HOME points at the temporary home, so the child program seeds and reports paths inside
        // it.
        env.insert("HOME", home->path());
        p.setProcessEnvironment(env);
        p.start(MOVRA9_EXE, {});
        QVERIFY(p.waitForStarted());
        QByteArray out;
        // Output is collected until the "Log-Pfad: " line has arrived, or until twenty seconds
        // pass without new data. The GUI program does not end on its own, so it is then killed and
        // any remaining output is read.
        while (!out.contains("Log-Pfad: ") && p.waitForReadyRead(20000))
            out += p.readAllStandardOutput();
        p.kill();
        p.waitForFinished();
        out += p.readAllStandardOutput();
        const QString text = QString::fromUtf8(out);
        const QString db = home->dbPath();
        // The very first line has no colon after "DB-Pfad". That sets it apart from the later
        // "DB-Pfad: " line, which follows the empty trace line.
        QVERIFY2(text.startsWith("DB-Pfad " + db + "\n"), qPrintable(text));
        QVERIFY(text.contains("Leere DB kopiert nach: " + db + "\n"));
        QVERIFY(text.contains("\n\nDB-Pfad: " + db + "\nConfigPfad: "));
        QVERIFY(QFileInfo::exists(db));
    }

    // Without a screen nobody could answer the start's error box: standard error and the
    // exit status tell it.
    void programEndsWhenFolderCannotBeMade() {
        // A plain file sits where the per-user folder belongs, so creating the folders at start
        // fails.
        writeFile(home->appDir(), "a file in the way");
        QProcess p;
        p.setProcessEnvironment(programEnvironment(home->path(), false));
        p.start(MOVRA9_EXE, {});
        QVERIFY(p.waitForFinished(20000));
        // NormalExit rules out a crash. Together with a non-zero code and some text on standard
        // error, it shows that the program ended itself and reported why.
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QVERIFY(p.exitCode() != 0);
        QVERIFY(!p.readAllStandardError().isEmpty());
    }
};

QTEST_MAIN(TestMainWindowShell)
#include "tst_mainwindow_shell.moc"
