// The main window's frame: start-up, form, styles, info box and the exit question.

#include "app_paths.h"
#include "const.h"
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
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

class TestMainWindowShell : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> home;

private slots:
    void initTestCase() { prepareGuiTests(); }
    void init() { home = std::make_unique<TempHome>(); }
    void cleanup() { home.reset(); }

    void firstStartShowsAnEmptyWindow() {
        TraceCapture traces;
        MainWindow w;
        const QString db = home->dbPath();
        QVERIFY(QFileInfo::exists(db));
        QVERIFY(traces.contains("Leere DB kopiert nach: " + db));
        // The closing trace lines of construction, in order.
        const QStringList lines = traces.lines();
        const int at = lines.indexOf("DB-Pfad: " + db);
        QVERIFY(at > 0);
        QCOMPARE(lines[at - 1], QString());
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

        QCOMPARE(w.grpBackuptyp2->id(w.findChild<QRadioButton*>("radVoll")), 0);
        QCOMPARE(w.grpBackuptyp2->id(w.findChild<QRadioButton*>("radZuw")), 1);
        QVERIFY(w.grpBackuptyp2->exclusive());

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

    void windowTitle() {
        QCOMPARE(
            mainWindowTitle("/h/.movra9/data/zevaviv.db3"),
            QStringLiteral("Movra9 Version  1.0.250429  -  db-Pfad: /h/.movra9/data/zevaviv.db3"));
    }

    void infoBoxText() {
        MainWindow w;
        auto box = answerNextBox(QMessageBox::Ok);
        w.findChild<QAction*>("actionInfo")->trigger();
        QVERIFY(box->seen);
        QCOMPARE(box->title, QStringLiteral("Info..."));
        QCOMPARE(box->icon, QMessageBox::Information);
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
        QTest::addColumn<QString>("blocked"); // relative to the home folder
        QTest::addColumn<QStringList>("failing");
        QTest::newRow("log folder") << ".movra9/logs" << QStringList{"Logpfad"};
        QTest::newRow("data folder") << ".movra9/data" << QStringList{"Datenbankpfad"};
        QTest::newRow("per-user folder")
            << ".movra9" << QStringList{"Datenbankpfad", "Configpfad", "Logpfad"};
    }
    void infoBoxShowsFolderThatCannotBeMade() {
        QFETCH(QString, blocked);
        QFETCH(QStringList, failing);
        MainWindow w;
        w.show();
        const QString path = QDir(home->path()).filePath(blocked);
        QVERIFY(QDir(path).removeRecursively());
        writeFile(path, "a file in the way");
        auto box = answerNextBox(QMessageBox::Ok);
        w.findChild<QAction*>("actionInfo")->trigger();
        QVERIFY(box->seen);
        QCOMPARE(box->title, QStringLiteral("Info..."));
        for (const QString& label : {"Datenbankpfad", "Configpfad", "Logpfad"}) {
            const QString line = box->text.section(label + ": ", 1).section('\n', 0, 0);
            QVERIFY2(line.startsWith("Fehler: ") == failing.contains(label), qPrintable(line));
            if (failing.contains(label))
                QVERIFY2(line.contains(path), qPrintable(line));
        }
        QVERIFY(w.isVisible());
    }

    void exitQuestion_data() {
        QTest::addColumn<QString>("via");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("closed");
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
        runEventLoopUntil([&]() { return box->seen; });
        QVERIFY(box->seen);
        QCOMPARE(box->title, QStringLiteral("Beenden"));
        QCOMPARE(box->text, QStringLiteral("Möchtest du die Anwendung wirklich beenden?"));
        QCOMPARE(box->icon, QMessageBox::Question);
        QCOMPARE(box->buttons, QMessageBox::Yes | QMessageBox::No);
        QCOMPARE(box->defaultButton, QMessageBox::No);
        QCOMPARE(w.isVisible(), !closed);
    }

    void silentQuitSkipsTheQuestion() {
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.silent_quit = true;
        auto box = answerNextBox(QMessageBox::No, 500);
        QVERIFY(w.close());
        QTest::qWait(600);
        QVERIFY(!box->seen);
        QVERIFY(!w.isVisible());
    }

    // The real program: trace lines on standard output and a seeded database.
    void programStartsAndSeeds() {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home->path());
        p.setProcessEnvironment(env);
        p.start(MOVRA9_EXE, {});
        QVERIFY(p.waitForStarted());
        QByteArray out;
        while (!out.contains("Log-Pfad: ") && p.waitForReadyRead(20000))
            out += p.readAllStandardOutput();
        p.kill();
        p.waitForFinished();
        out += p.readAllStandardOutput();
        const QString text = QString::fromUtf8(out);
        const QString db = home->dbPath();
        QVERIFY2(text.startsWith("DB-Pfad " + db + "\n"), qPrintable(text));
        QVERIFY(text.contains("Leere DB kopiert nach: " + db + "\n"));
        QVERIFY(text.contains("\n\nDB-Pfad: " + db + "\nConfigPfad: "));
        QVERIFY(QFileInfo::exists(db));
    }

    // Without a screen nobody could answer the start's error box: standard error and the
    // exit status tell it.
    void programEndsWhenFolderCannotBeMade() {
        writeFile(home->appDir(), "a file in the way");
        QProcess p;
        p.setProcessEnvironment(programEnvironment(home->path(), false));
        p.start(MOVRA9_EXE, {});
        QVERIFY(p.waitForFinished(20000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QVERIFY(p.exitCode() != 0);
        QVERIFY(!p.readAllStandardError().isEmpty());
    }
};

QTEST_MAIN(TestMainWindowShell)
#include "tst_mainwindow_shell.moc"
