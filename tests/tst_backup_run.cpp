// Whole backup runs through the main window and the run dialog, on real folders with
// real extended attributes.

#include "config.h"
#include "copy_engine.h"
#include "dbzugriff.h"
#include "folder_copy_thread.h"
#include "folderchooser.h"
#include "frm01kopieren_code.h"
#include "mainwindow.h"
#include "set_lock.h"
#include "setsfixture.h"
#include "testsupport.h"
#include "ui_frm01kopieren.h"
#include "watchfixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSemaphore>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <atomic>
#include <functional>

namespace {

QString xattr(const QString& path, const char* name) {
    char buf[256];
    const ssize_t n = getxattr(QFile::encodeName(path).constData(), name, buf, sizeof buf);
    return n < 0 ? QStringLiteral("<none>") : QString::fromUtf8(buf, int(n));
}

// Flags 0 let setxattr create the attribute or replace it. On failure QVERIFY records it and
// returns only from this helper, so the calling test goes on to its next line.
void setXattr(const QString& path, const char* name, const QByteArray& value) {
    QVERIFY(setxattr(QFile::encodeName(path).constData(), name, value.constData(),
                     size_t(value.size()), 0) == 0);
}

// Holds a worker inside its first copied file until the test lets it go on.
struct WorkerGate {
    // Starts with no permits, so the worker's acquire in the hook blocks until open() releases
    // some.
    QSemaphore go;
    // Set on the GUI thread when the chosen worker starts. Until then the hook passes straight
    // through, so earlier workers copy without stopping.
    std::atomic<bool> armed{false};
    // Turned true by the first file of the armed worker. The exchange lets only that one call
    // block. Tests poll this flag to learn that the worker is waiting.
    std::atomic<bool> holding{false};
    // Releases far more permits than any test needs, so every blocked or later acquire passes.
    // Calling it again, as cleanup does after a test has opened the gate, only adds spare permits.
    void open() { go.release(1000); }
};

// Matches "YYYY-MM-DD HH:MM:SS", optionally followed by a dot and six fraction digits. Backslashes
// are doubled because of the C++ string literal.
const QString kStamp = QStringLiteral("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?");

} // namespace

// init() gives each test its own temporary home, so each test starts with an empty database and no
// run folders from another test.
class TestBackupRun : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> home;
    std::unique_ptr<MainWindow> win;
    // Every gate handed out is kept here so cleanup can open it. A worker still held would
    // otherwise keep the window's destruction waiting forever.
    QList<std::shared_ptr<WorkerGate>> gates;
    // "<home>/work". All sources and targets of a test live below it.
    QString root;

    // Turns a path relative to root into an absolute one.
    QString path(const QString& rel) const { return QDir(root).filePath(rel); }

    // The checks below read the marker back as the file's user.backup attribute. With no marker
    // the file gets no such attribute.
    void makeFile(const QString& rel, const QByteArray& content, const char* marker = nullptr) {
        makeFileBelow(root, rel, content, marker);
    }

    // The returned id is what the protocol's p_b_id column is compared with.
    qint64 makeSet(const QString& name, const QString& typ, const QString& target,
                   const QStringList& sources) {
        return addSetWithSources(name, typ, target, sources);
    }

    // Replaces any earlier window. The window is shown so the visibility checks on it and its
    // dialog mean something.
    MainWindow& openWindow() {
        win = std::make_unique<MainWindow>();
        win->show();
        return *win;
    }

    // findChild searches recursively and returns null if nothing has that object name. The tests
    // dereference the result directly, so a missing name crashes instead of failing cleanly.
    template <typename T> T* child(QObject* parent, const char* name) {
        return parent->findChild<T*>(QString::fromLatin1(name));
    }

    // Opens the run dialog from the start button; `body` works the dialog and should close
    // it. A dialog left open by a failed check is hidden so the test can go on.
    void withRunDialog(const std::function<void(ModalDialog&)>& body) {
        // Becomes true only when the modal that appears is the run dialog. Otherwise the QVERIFY
        // after the click fails.
        bool opened = false;
        // Armed before the click so it is already waiting when the dialog comes up.
        handleNextModal([&](QWidget* modal) {
            auto* d = qobject_cast<ModalDialog*>(modal);
            // Any other modal widget is closed so the click can return and the failed check can be
            // reported.
            if (!d) {
                modal->close();
                return;
            }
            opened = true;
            body(*d);
            if (d->isVisible())
                d->hide();
        });
        // The button's object name is looked up on the window, not in the dialog.
        QTest::mouseClick(child<QPushButton>(win.get(), "btnSicherungStart"), Qt::LeftButton);
        QVERIFY(opened);
    }

    // Starts the run and waits until it has ended.
    static void startAndFinish(ModalDialog& d) {
        // The run happens in worker threads. QTRY keeps processing events, so their signals reach
        // the dialog. The limit is 60 s because a whole run must end.
        QTest::mouseClick(d.ui->btnStart, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!d.runInProgress(), 60000);
    }

    // Holds the given folder's worker (1 = the first) after the content of its first file
    // is written, until the test opens the gate. Call before the run starts.
    std::shared_ptr<WorkerGate> holdWorker(ModalDialog& d, int workerNumber) {
        // One gate per call. It is also stored in gates so cleanup can release it whatever happens
        // in the test.
        auto gate = std::make_shared<WorkerGate>();
        gates << gate;
        // The hook is a single static for every FileCopier, so each call replaces the previous
        // hook. It runs on the worker's thread after a file's content is written. cleanup clears
        // it.
        copy_engine::FileCopier::setAfterContentHook([gate] {
            // For example, holdWorker(d, 2): the first worker passes because armed is still false.
            // The second worker's first file sets holding and blocks. Files after that pass,
            // because exchange already returns true.
            if (gate->armed && !gate->holding.exchange(true))
                gate->go.acquire();
        });
        // Shared so that every copy of the lambda counts on the same number, and the number
        // outlives this function.
        auto count = std::make_shared<int>(0);
        // The dialog is the connection's context, so the counter stops counting when the dialog is
        // destroyed. The count starts at zero for each call, so worker numbers count from 1 within
        // this dialog.
        connect(&d, &ModalDialog::workerStarted, &d, [=](FolderCopyThread*) {
            if (++*count == workerNumber)
                gate->armed = true; // before the worker's thread starts
        });
        return gate;
    }

    // Starts a run, holds its worker in the first file, presses Stop and closes the dialog,
    // which is accepted once the run is stopping. Returns the gate that holds the worker.
    std::shared_ptr<WorkerGate> stopHeldRunAndClose() {
        // Filled inside the modal handler and returned after the dialog has been handled. It stays
        // null if the run dialog never appeared.
        std::shared_ptr<WorkerGate> gate;
        withRunDialog([&](ModalDialog& d) {
            gate = holdWorker(d, 1);
            QTest::mouseClick(d.ui->btnStart, Qt::LeftButton);
            // Waiting until the worker is blocked makes Stop arrive while a file is half done and
            // the run is certainly still in progress.
            QTRY_VERIFY_WITH_TIMEOUT(gate->holding, 30000);
            QTest::mouseClick(d.ui->btnStop, Qt::LeftButton);
            // Closing is accepted here only because Stop came first. closingDuringRunIsRefused
            // shows that a close without Stop is refused.
            d.close();
            QVERIFY(!d.isVisible());
        });
        return gate;
    }

    // The columns come in a fixed order: 0 target run folder, 1 file count, 2 start, 3 stop, 4
    // date, 5 remark, 6 set id. The tests index rows by these positions. ORDER BY p_id returns
    // entries in the order they were inserted.
    QList<DbRow> protocol() {
        return dbstart("SELECT p_zielordner, p_anzahldateien, p_zeitstart, p_zeitstop, p_datum, "
                       "p_bem, p_b_id FROM tblProtokoll ORDER BY p_id");
    }

    // Lists only folders directly below the target, one per run. Files in the target are ignored.
    QStringList runFolders(const QString& target) {
        return QDir(target).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    }

    // Collects every file, hidden and system files included, as a path relative to dir. Folders
    // are not listed, so an empty folder tree yields an empty list. Sorting makes comparisons
    // independent of directory order.
    static QStringList filesBelow(const QString& dir) {
        QStringList out;
        QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            out << QDir(dir).relativeFilePath(it.next());
        out.sort();
        return out;
    }

private slots:
    // Runs once, before the first test.
    void initTestCase() { prepareGuiTests(); }
    // Each test gets a fresh home with a work folder. The global config is reset so settings from
    // the previous test's window do not carry over.
    void init() {
        home = std::make_unique<TempHome>();
        root = QDir(home->path()).filePath("work");
        QDir().mkpath(root);
        config.reset();
    }
    // Gates are opened first, because destroying the window waits for workers and a held worker
    // would never end. The hook is cleared only once no worker can still call it. Home goes last,
    // since the window uses it up to its end.
    void cleanup() {
        for (const auto& g : gates)
            g->open();
        win.reset(); // waits for any worker
        gates.clear();
        copy_engine::FileCopier::setAfterContentHook({});
        home.reset();
    }

    // Checks that a full run keeps contents, nanosecond modification times, permission bits and
    // user attributes, and that it marks every source file as done.
    void fullRunOfTwoFolders() {
        makeFile("Bilder/a.jpg", "AAAA", "pending");
        makeFile("Bilder/urlaub/b.jpg", QByteArray(100000, 'b'));
        makeFile("Texte/c.txt", "ccc", "done");
        setXattr(path("Bilder/a.jpg"), "user.kommentar", "Strand");
        QVERIFY(chmod(QFile::encodeName(path("Texte/c.txt")).constData(), 0640) == 0);
        // The first entry is the access time and the second the modification time. Only the second
        // is checked on the copy below.
        const timespec times[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
        QVERIFY(utimensat(AT_FDCWD, QFile::encodeName(path("Bilder/a.jpg")).constData(), times,
                          0) == 0);
        QDir().mkpath(path("Ziel"));
        const qint64 id =
            makeSet("Meine Sicherung", "Voll", path("Ziel"), {path("Bilder"), path("Texte")});
        MainWindow& w = openWindow();

        withRunDialog([&](ModalDialog& d) {
            // There is one detail row per source folder of the set.
            QCOMPARE(d.ui->tableWidgetSicherungenDetails2->rowCount(), 2);
            QVERIFY(!d.ui->btnStop->isEnabled());
            QVERIFY(d.ui->btnStart->isEnabled());
            QCOMPARE(d.ui->lblZielpfad->text(),
                     "Die Sicherung erfolgt auf den Zielpfad: " + path("Ziel"));
            startAndFinish(d);
            // The total counts all files of both folders: a.jpg and b.jpg from Bilder plus c.txt
            // from Texte.
            QCOMPARE(
                d.ui->lblDateienKopiert->text(),
                QStringLiteral("Datensicherung abgeschlossen! 3 Dateien wurden insgesamt kopiert"));
            QCOMPARE(d.ui->lblDateienKopiert->styleSheet(),
                     QStringLiteral("color: rgb(0, 170, 127);"));
            // Only the prefix is checked, because the duration varies from run to run.
            QVERIFY(d.ui->lblKopierdauer->text().startsWith("Der Kopiervorgang dauerte "));
            // The worker's closing text arrives after the run's end and shows within 50 ms.
            QTRY_COMPARE(d.ui->lblBemerkung->text(),
                         QStringLiteral("1 Dateien aus diesem Quellordner kopiert!"));
            QVERIFY(d.ui->btnSchliessen->isEnabled());
            QVERIFY(!d.ui->btnStart->isEnabled());
            QVERIFY(!d.ui->btnStop->isEnabled());
            // While the dialog is still open, the main window has already switched to its second
            // tab.
            QCOMPARE(child<QTabWidget>(&w, "tabWidget")->currentIndex(), 1);
            QTest::mouseClick(d.ui->btnSchliessen, Qt::LeftButton);
            QVERIFY(!d.isVisible());
        });

        const QStringList runs = runFolders(path("Ziel"));
        QCOMPARE(runs.size(), 1);
        // The run folder's name is the date and time of the run followed by the set's type, here
        // "Voll".
        QVERIFY(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d_VollSicherung$")
                    .match(runs[0])
                    .hasMatch());
        const QString run = path("Ziel/" + runs[0]);
        // Each source appears in the run under its own last folder name, with its subfolders kept.
        QCOMPARE(filesBelow(run),
                 (QStringList{"Bilder/a.jpg", "Bilder/urlaub/b.jpg", "Texte/c.txt"}));
        QCOMPARE(readTextFile(run + "/Bilder/a.jpg"), QStringLiteral("AAAA"));
        struct stat st;
        QVERIFY(stat(QFile::encodeName(run + "/Bilder/a.jpg").constData(), &st) == 0);
        QCOMPARE(qint64(st.st_mtim.tv_sec), qint64(1100000000));
        QCOMPARE(qint64(st.st_mtim.tv_nsec), qint64(987654321));
        QVERIFY(stat(QFile::encodeName(run + "/Texte/c.txt").constData(), &st) == 0);
        QCOMPARE(int(st.st_mode & 07777), 0640);
        QCOMPARE(xattr(run + "/Bilder/a.jpg", "user.kommentar"), QStringLiteral("Strand"));
        // The copy keeps the marker the source had at copy time. Afterwards every source carries
        // "done": a.jpg, which was pending; b.jpg, which had no marker; and c.txt, which already
        // had "done".
        QCOMPARE(xattr(run + "/Bilder/a.jpg", "user.backup"), QStringLiteral("pending"));
        for (const char* src : {"Bilder/a.jpg", "Bilder/urlaub/b.jpg", "Texte/c.txt"})
            QCOMPARE(xattr(path(src), "user.backup"), QStringLiteral("done"));

        const QList<DbRow> rows = protocol();
        QCOMPARE(rows.size(), 1);
        const DbRow& e = rows[0];
        // Column 0 holds the full path of the run folder.
        QCOMPARE(e[0].toString(), path("Ziel") + "/" + runs[0]);
        QCOMPARE(e[1].toLongLong(), 3LL);
        QVERIFY(QRegularExpression("^" + kStamp + "$").match(e[2].toString()).hasMatch());
        QVERIFY(QRegularExpression("^" + kStamp + "$").match(e[3].toString()).hasMatch());
        // A plain string comparison is enough here, because the zero-padded fixed-width stamps
        // sort in time order.
        QVERIFY(e[2].toString() <= e[3].toString());
        QCOMPARE(e[4].toString(), QDate::currentDate().toString("yyyy-MM-dd"));
        QCOMPARE(e[5].toString(),
                 QStringLiteral("Voll-Sich. ok-3 Dateien wurden insgesamt kopiert"));
        QCOMPARE(e[6].toLongLong(), id);

        // After the close the main window shows the new entry.
        QCOMPARE(child<QTableWidget>(&w, "tableWidgetSicherungenProtokoll")->rowCount(), 1);
        QCOMPARE(child<QTabWidget>(&w, "tabWidget")->currentIndex(), 1);
    }

    // In an incremental run only files marked pending are copied. A newline or surrounding spaces
    // around "pending" still count. "done" and a missing marker are skipped, which gives 2 of the
    // 4 files.
    void incrementalRunCopiesOnlyPending() {
        AnsweringCompanion companion; // the markers below are what it would have left
        makeFile("Daten/neu.txt", "neu", "pending\n");
        makeFile("Daten/alt.txt", "alt", "done");
        makeFile("Daten/ohne.txt", "ohne");
        makeFile("Daten/tief/auch.txt", "auch", " pending ");
        QDir().mkpath(path("Ziel"));
        makeSet("Zuwachs", "Zuwachs", path("Ziel"), {path("Daten")});
        openWindow();
        // Opening the window with this set selected switches the global backup mode to
        // incremental.
        QCOMPARE(config.backup_mode.load(), BackupMode::Zuwachs);

        withRunDialog([&](ModalDialog& d) {
            startAndFinish(d);
            QCOMPARE(
                d.ui->lblDateienKopiert->text(),
                QStringLiteral("Datensicherung abgeschlossen! 2 Dateien wurden insgesamt kopiert"));
            d.close();
        });
        const QStringList runs = runFolders(path("Ziel"));
        QCOMPARE(runs.size(), 1);
        QVERIFY(runs[0].endsWith("_ZuwachsSicherung"));
        QCOMPARE(filesBelow(path("Ziel/" + runs[0])),
                 (QStringList{"Daten/neu.txt", "Daten/tief/auch.txt"}));
        QCOMPARE(xattr(path("Daten/neu.txt"), "user.backup"), QStringLiteral("done"));
        // The run leaves a file with no marker unmarked. Only the files it copied are marked done.
        QCOMPARE(xattr(path("Daten/ohne.txt"), "user.backup"), QStringLiteral("<none>"));
        QCOMPARE(protocol().value(0).value(5).toString(),
                 QStringLiteral("Zuwachs-Sich. ok-2 Dateien wurden insgesamt kopiert"));
        // Over the whole run the companion records exactly one flush.
        QCOMPARE(companion.flushes, 1);
    }

    // Even with nothing to copy, every source gets its folder in the run, and a protocol entry
    // with count 0 is written.
    void incrementalRunOverUnchangedFiles() {
        AnsweringCompanion companion;
        makeFile("A/x.txt", "x", "done");
        makeFile("B/y.txt", "y");
        QDir().mkpath(path("Ziel"));
        makeSet("Nichts neu", "Zuwachs", path("Ziel"), {path("A"), path("B")});
        openWindow();
        withRunDialog([&](ModalDialog& d) {
            startAndFinish(d);
            QCOMPARE(
                d.ui->lblDateienKopiert->text(),
                QStringLiteral("Datensicherung abgeschlossen! 0 Dateien wurden insgesamt kopiert"));
            d.close();
        });
        const QStringList runs = runFolders(path("Ziel"));
        QCOMPARE(runs.size(), 1);
        QCOMPARE(QDir(path("Ziel/" + runs[0])).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
                 (QStringList{"A", "B"}));
        QVERIFY(filesBelow(path("Ziel/" + runs[0])).isEmpty());
        QCOMPARE(protocol().value(0).value(1).toLongLong(), 0LL);
    }

    // 2-Zwei is never created, so that folder fails. The others still give 2 + 1 = 3 files, and
    // the remark still says "ok".
    void folderWithErrorDoesNotEndTheRun() {
        makeFile("1-Eins/1.txt", "1");
        makeFile("1-Eins/2.txt", "2");
        // The second folder is on a stick that is not plugged in.
        makeFile("3-Drei/3.txt", "3");
        QDir().mkpath(path("Ziel"));
        makeSet("Mit Fehler", "Voll", path("Ziel"),
                {path("1-Eins"), path("2-Zwei"), path("3-Drei")});
        openWindow();
        withRunDialog([&](ModalDialog& d) {
            startAndFinish(d);
            QCOMPARE(d.ui->lblDateienKopiert->text(),
                     QStringLiteral("Datensicherung abgeschlossen! 3 Dateien wurden insgesamt "
                                    "kopiert – 1 Quellordner mit Fehler"));
            // The green success colour is not used when a source folder failed.
            QVERIFY(d.ui->lblDateienKopiert->styleSheet() != "color: rgb(0, 170, 127);");
            d.close();
        });
        const QList<DbRow> rows = protocol();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0][1].toLongLong(), 3LL);
        QCOMPARE(rows[0][5].toString(),
                 QStringLiteral("Voll-Sich. ok-3 Dateien wurden insgesamt kopiert – 1 "
                                "Quellordner mit Fehler"));
        const QString run = path("Ziel/" + runFolders(path("Ziel")).value(0));
        QVERIFY(QFile::exists(run + "/1-Eins/1.txt"));
        QVERIFY(QFile::exists(run + "/3-Drei/3.txt"));
        // No folder is made in the run for a source that failed.
        QVERIFY(!QFile::exists(run + "/2-Zwei"));
    }

    // Two sources with the same last name share their destination folder: a file of the
    // first stands where the second has a folder. The second folder's row shows what it
    // could not back up, the others their counts; the list and its file hold the entry.
    void entriesNotBackedUpAreShownAndListed() {
        // A/Daten and B/Daten both map to <run>/Daten. A's file "sub" is copied first, so B's
        // sub/x.txt fails with ENOTDIR, while B's ok.txt is still copied. Totals: A 1, B 1, C 1.
        makeFile("A/Daten/sub", "a file named like a folder");
        makeFile("B/Daten/ok.txt", "ok");
        makeFile("B/Daten/sub/x.txt", "x");
        makeFile("C/3.txt", "3");
        QDir().mkpath(path("Ziel"));
        makeSet("Gleichnamig", "Voll", path("Ziel"),
                {path("A/Daten"), path("B/Daten"), path("C")});
        openWindow();
        QString runFolder;
        withRunDialog([&](ModalDialog& d) {
            // The list of entries not backed up stays hidden until there is something to show.
            QVERIFY(!d.ui->tableWidgetNichtGesichert->isVisible());
            startAndFinish(d);
            // Read after the run, because the folder's name carries the run's start time.
            runFolder = path("Ziel/" + runFolders(path("Ziel")).value(0));
            QCOMPARE(d.ui->lblDateienKopiert->text(),
                     QStringLiteral("Datensicherung abgeschlossen! 3 Dateien wurden insgesamt "
                                    "kopiert – 1 Quellordner mit Fehler"));
            QTableWidget* rows = d.ui->tableWidgetSicherungenDetails2;
            QCOMPARE(rows->item(0, 1)->text(), QStringLiteral("1 Dateien kopiert"));
            QCOMPARE(rows->item(1, 1)->text(),
                     QStringLiteral("1 Dateien kopiert, 1 nicht gesichert"));
            // The reason names the destination path inside the run folder, while the list's first
            // column names the source file.
            const QString reason =
                copy_engine::errorDescription(ENOTDIR) + ": " + runFolder + "/Daten/sub";
            QCOMPARE(rows->item(1, 1)->toolTip(),
                     "Fehler: 1 Einträge nicht gesichert, zuerst: " + reason);
            QCOMPARE(rows->item(2, 1)->text(), QStringLiteral("1 Dateien kopiert"));

            QTableWidget* list = d.ui->tableWidgetNichtGesichert;
            QVERIFY(list->isVisible());
            QCOMPARE(list->rowCount(), 1);
            QCOMPARE(list->item(0, 0)->text(), path("B/Daten/sub/x.txt"));
            QCOMPARE(list->item(0, 1)->text(), reason);
            // The report file sits under the application folder's logs and is named after the run
            // folder, with one line per entry.
            const QString report = QDir(home->appDir())
                                       .filePath("logs/" + QFileInfo(runFolder).fileName() +
                                                 "_nicht_gesichert.txt");
            QVERIFY(d.ui->lblNichtGesichert->isVisible());
            QVERIFY(d.ui->lblNichtGesichert->text().endsWith(report));
            QCOMPARE(readTextFile(report), "nicht gesichert: " + path("B/Daten/sub/x.txt") +
                                               " – " + reason + "\n");
            d.close();
        });
        QCOMPARE(protocol().value(0).value(1).toLongLong(), 3LL);
        QVERIFY(QFile::exists(runFolder + "/Daten/ok.txt"));
    }

    // The second folder's worker is held in its first file and Stop is pressed meanwhile. Stop
    // stays enabled and Close disabled while the worker is held. After release, the label counts
    // 3: two files of the first folder plus the file in progress. The third folder is never
    // started.
    void stopDuringSecondFolder() {
        makeFile("1-Eins/1.txt", "1");
        makeFile("1-Eins/2.txt", "2");
        for (int i = 0; i < 3; ++i)
            makeFile(QStringLiteral("2-Zwei/%1.txt").arg(i), "z");
        makeFile("3-Drei/3.txt", "3");
        QDir().mkpath(path("Ziel"));
        makeSet("Stopp", "Voll", path("Ziel"), {path("1-Eins"), path("2-Zwei"), path("3-Drei")});
        openWindow();
        withRunDialog([&](ModalDialog& d) {
            auto gate = holdWorker(d, 2);
            QTest::mouseClick(d.ui->btnStart, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(gate->holding, 30000);
            QTest::mouseClick(d.ui->btnStop, Qt::LeftButton);
            QVERIFY(d.ui->btnStop->isEnabled());
            QVERIFY(!d.ui->btnSchliessen->isEnabled());
            gate->open();
            QTRY_VERIFY_WITH_TIMEOUT(!d.runInProgress(), 30000);
            QCOMPARE(d.ui->lblDateienKopiert->text(),
                     QStringLiteral("Datensicherung abgebrochen! Es konnten nur 3 Dateien kopiert "
                                    "werden."));
            QCOMPARE(d.ui->lblDateienKopiert->styleSheet(),
                     QStringLiteral("color: rgb(255, 0, 0);"));
            // The worker's closing text arrives after the run's end and shows within 50 ms.
            QTRY_COMPARE(d.ui->lblBemerkung->text(), QStringLiteral("!!Abbruch!!"));
            d.close();
        });
        const QList<DbRow> rows = protocol();
        QCOMPARE(rows.size(), 1);
        // The count column records 2 for this stopped run, while the remark records 3.
        QCOMPARE(rows[0][1].toLongLong(), 2LL);
        QCOMPARE(rows[0][5].toString(), QStringLiteral("Voll-Sich. Abbruch-3 Dateien kopiert"));
        const QString run = path("Ziel/" + runFolders(path("Ziel")).value(0));
        QVERIFY(!QDir(run + "/3-Drei").exists());
    }

    // While a file is being copied, both the close button and Escape bring up a warning and leave
    // the dialog open.
    void closingDuringRunIsRefused() {
        makeFile("Eins/1.txt", "1");
        makeFile("Eins/2.txt", "2");
        QDir().mkpath(path("Ziel"));
        makeSet("Schliessen", "Voll", path("Ziel"), {path("Eins")});
        MainWindow& w = openWindow();
        withRunDialog([&](ModalDialog& d) {
            auto gate = holdWorker(d, 1);
            QTest::mouseClick(d.ui->btnStart, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(gate->holding, 30000);
            QVERIFY(!d.ui->btnSchliessen->isEnabled());
            // The selection is cleared so the check after the close attempt shows that the window
            // selected row 0 again.
            child<QTableWidget>(&w, "tableWidgetSicherungen")->clearSelection();

            // Armed before the close, because the warning box appears during the close call.
            auto box = answerNextBox(QMessageBox::Ok);
            d.close(); // the window's close button
            QTRY_VERIFY(box->seen);
            QCOMPARE(box->title, QStringLiteral("Bitte warten"));
            QCOMPARE(box->text, QStringLiteral("Kopieren läuft noch, bitte nicht schließen!"));
            QCOMPARE(box->icon, QMessageBox::Warning);
            QVERIFY(d.isVisible());
            // The main window has re-read the set all the same.
            QCOMPARE(child<QTableWidget>(&w, "tableWidgetSicherungen")->currentRow(), 0);

            // Escape must not slip past the guard either.
            auto esc = answerNextBox(QMessageBox::Ok);
            QTest::keyClick(&d, Qt::Key_Escape);
            QTRY_VERIFY(esc->seen);
            QCOMPARE(esc->title, QStringLiteral("Bitte warten"));
            QVERIFY(d.isVisible());

            gate->open();
            QTRY_VERIFY_WITH_TIMEOUT(!d.runInProgress(), 30000);
            QTest::mouseClick(d.ui->btnSchliessen, Qt::LeftButton);
            QVERIFY(!d.isVisible());
        });
        QCOMPARE(protocol().size(), 1);
    }

    // After Stop and close, the dialog is hidden but its run goes on. The protocol entry and the
    // switch to tab 1 come only when the worker ends.
    void closingWhileStoppingEndsTheRunLater() {
        makeFile("Eins/1.txt", "1");
        makeFile("Eins/2.txt", "2");
        QDir().mkpath(path("Ziel"));
        makeSet("Später", "Voll", path("Ziel"), {path("Eins")});
        MainWindow& w = openWindow();
        const std::shared_ptr<WorkerGate> gate = stopHeldRunAndClose();
        QVERIFY(gate);
        QVERIFY(w.dialog && w.dialog->runInProgress());
        QCOMPARE(protocol().size(), 0);
        // Set to tab 0 so the later check for tab 1 proves the switch happened at the run's end.
        child<QTabWidget>(&w, "tabWidget")->setCurrentIndex(0);

        // No new run while this one has not ended.
        auto refused = answerNextBox(QMessageBox::Ok);
        QTest::mouseClick(child<QPushButton>(&w, "btnSicherungStart"), Qt::LeftButton);
        // No QTRY: the refusal box has already been seen when the click returns.
        QVERIFY(refused->seen);
        QCOMPARE(refused->icon, QMessageBox::Information);
        QVERIFY(!w.dialog->isVisible());

        gate->open();
        // Polled, since the entry is written only after the released worker has ended.
        QTRY_COMPARE_WITH_TIMEOUT(protocol().size(), 1, 30000);
        QCOMPARE(protocol()[0][5].toString(),
                 QStringLiteral("Voll-Sich. Abbruch-1 Dateien kopiert"));
        // The count column holds 0 while the remark says one file.
        QCOMPARE(protocol()[0][1].toLongLong(), 0LL);
        QCOMPARE(child<QTabWidget>(&w, "tabWidget")->currentIndex(), 1);
        QVERIFY(!w.dialog->runInProgress());
    }

    // Closing the main window during a stopped but unfinished run asks first. Answered Yes, the
    // close waits for the worker, so the protocol entry already exists when close returns.
    void programEndWaitsForStoppedRun() {
        makeFile("Eins/1.txt", "1");
        makeFile("Eins/2.txt", "2");
        QDir().mkpath(path("Ziel"));
        makeSet("Ende", "Voll", path("Ziel"), {path("Eins")});
        MainWindow& w = openWindow();
        const std::shared_ptr<WorkerGate> gate = stopHeldRunAndClose();
        QVERIFY(gate);
        // The exit question answered Yes lets the held worker go on; the close then waits
        // for it and for the run's protocol entry.
        handleNextModal([gate](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            QVERIFY(box);
            box->button(QMessageBox::Yes)->click();
            gate->open();
        });
        // close() returns true once the question is answered and the run has ended.
        QVERIFY(w.close());
        QCOMPARE(protocol().size(), 1);
        QVERIFY(!w.dialog->runInProgress());
    }

    // A set that was typed in but never saved still runs. Writing the protocol entry then fails
    // with a critical box, and nothing is recorded.
    void unsavedSetRecordsNothing() {
        QDir().mkpath(path("Ziel"));
        MainWindow& w = openWindow();
        QTest::mouseClick(child<QPushButton>(&w, "btnNeuesBackup"), Qt::LeftButton);
        QTest::keyClicks(child<QLineEdit>(&w, "txtBezeichnung"), "Ungespeichert");
        child<QLineEdit>(&w, "txtZielpfad")->setText(path("Ziel"));
        withRunDialog([&](ModalDialog& d) {
            auto box = answerNextBox(QMessageBox::Ok);
            QTest::mouseClick(d.ui->btnStart, Qt::LeftButton);
            QTRY_VERIFY(box->seen);
            QTRY_VERIFY(!d.runInProgress());
            // The title is checked exactly as the code spells it.
            QCOMPARE(box->title, QStringLiteral("Protkoll einfügen..."));
            QVERIFY(box->text.startsWith("Beim Speichern ist ein Fehler aufgetreten:\n "));
            QCOMPARE(box->icon, QMessageBox::Critical);
            QCOMPARE(
                d.ui->lblDateienKopiert->text(),
                QStringLiteral("Datensicherung abgeschlossen! 0 Dateien wurden insgesamt kopiert"));
            d.close();
        });
        QCOMPARE(protocol().size(), 0);
    }

    // With a target that does not exist, starting opens the folder chooser. An empty answer there
    // counts as cancel and leads to the box. A new, unnamed set gets a different box. Neither case
    // opens the run dialog.
    void startChecksNameAndTarget() {
        makeSet("Ohne Ziel", "Voll", path("gibt-es-nicht"), {});
        MainWindow& w = openWindow();
        QString chooserTitle;
        setFolderChooser([&](const QString& title, const QString&) {
            chooserTitle = title;
            return QString();
        });
        auto box = answerNextBox(QMessageBox::Ok);
        QTest::mouseClick(child<QPushButton>(&w, "btnSicherungStart"), Qt::LeftButton);
        // Restores the default chooser so later tests use it again.
        setFolderChooser({});
        QVERIFY(box->seen);
        QCOMPARE(box->title, QStringLiteral("kein gültiger Zielpfad"));
        QCOMPARE(box->text,
                 QStringLiteral(
                     "Bitte wählen Sie einen gültigen Zielpfad\n für die Datensicherung aus!"));
        QCOMPARE(chooserTitle, QStringLiteral("Ordner auswählen"));
        QVERIFY(!w.dialog);

        QTest::mouseClick(child<QPushButton>(&w, "btnNeuesBackup"), Qt::LeftButton);
        auto noName = answerNextBox(QMessageBox::Ok);
        QTest::mouseClick(child<QPushButton>(&w, "btnSicherungStart"), Qt::LeftButton);
        QVERIFY(noName->seen);
        QCOMPARE(noName->title, QStringLiteral("keine Datensicherung ausgewählt"));
        QCOMPARE(noName->text, QStringLiteral("Bitte wählen Sie eine gespeicherte \nDatensicherung "
                                              "aus oder legen Sie eine neue an!"));
        QVERIFY(!w.dialog);
    }

    // Holding the set's lock elsewhere makes the window refuse to start and name the set in
    // quotes. The refusal leaves no run folder.
    void startRefusedWhileTheSetRunsElsewhere() {
        makeFile("Eins/1.txt", "1");
        QDir().mkpath(path("Ziel"));
        const qint64 id = makeSet("Woanders", "Voll", path("Ziel"), {path("Eins")});
        SetLock elsewhere(id); // a run from the command line or a timer
        // Locked is the result of a successful tryLock. The same result at the end shows that the
        // window released the set after its run.
        QCOMPARE(elsewhere.tryLock(), SetLock::Result::Locked);
        MainWindow& w = openWindow();
        auto box = answerNextBox(QMessageBox::Ok);
        QTest::mouseClick(child<QPushButton>(&w, "btnSicherungStart"), Qt::LeftButton);
        QTRY_VERIFY(box->seen);
        QCOMPARE(box->title, QStringLiteral("Datensicherung läuft bereits"));
        QVERIFY(box->text.contains(QStringLiteral("„Woanders“")));
        QVERIFY(!w.dialog);
        QVERIFY(runFolders(path("Ziel")).isEmpty());

        // Once that run has ended, the window runs the set, and holds it while it runs.
        elsewhere.unlock();
        withRunDialog([&](ModalDialog& d) {
            startAndFinish(d);
            d.close();
        });
        QCOMPARE(runFolders(path("Ziel")).size(), 1);
        QCOMPARE(elsewhere.tryLock(), SetLock::Result::Locked);
    }

    // A target inside the source, or the source itself: no run ever copies an earlier one.
    void runsAreNeverCopiedIntoLaterRuns_data() {
        // Each row gives the target relative to root and how many runs to make in it.
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("runs");
        QTest::newRow("target inside the source") << QStringLiteral("Haus/Sicherung") << 2;
        QTest::newRow("target is the source") << QStringLiteral("Haus") << 3;
    }

    // Each run folder must hold only Haus/a.txt. A run must never include earlier run folders,
    // even when they lie inside the source.
    void runsAreNeverCopiedIntoLaterRuns() {
        QFETCH(QString, target);
        QFETCH(int, runs);
        makeFile("Haus/a.txt", "a");
        QDir().mkpath(path(target));
        makeSet("Innen", "Voll", path(target), {path("Haus")});
        openWindow();
        for (int run = 0; run < runs; ++run) {
            withRunDialog([&](ModalDialog& d) {
                startAndFinish(d);
                QCOMPARE(d.ui->lblDateienKopiert->text(),
                         QStringLiteral("Datensicherung abgeschlossen! 1 Dateien wurden insgesamt "
                                        "kopiert"));
                d.close();
            });
            if (run + 1 < runs)
                QTest::qWait(1100); // a run folder per second: each run its own
        }
        QStringList runFoldersMade = runFolders(path(target));
        // A folder named Sicherung is dropped from the list, so only run folders are counted.
        runFoldersMade.removeAll(QStringLiteral("Sicherung"));
        QCOMPARE(runFoldersMade.size(), runs);
        for (const QString& r : runFoldersMade)
            QCOMPARE(filesBelow(path(target + "/" + r)), QStringList{"Haus/a.txt"});
    }

    // A set without sources shows no detail rows, yet it still completes a run and writes a
    // protocol entry with count 0.
    void emptySourceEntriesAreSkipped() {
        makeFile("Eins/1.txt", "1");
        QDir().mkpath(path("Ziel"));
        makeSet("Leer", "Voll", path("Ziel"), {});
        openWindow();
        withRunDialog([&](ModalDialog& d) {
            QCOMPARE(d.ui->tableWidgetSicherungenDetails2->rowCount(), 0);
            startAndFinish(d);
            QCOMPARE(
                d.ui->lblDateienKopiert->text(),
                QStringLiteral("Datensicherung abgeschlossen! 0 Dateien wurden insgesamt kopiert"));
            d.close();
        });
        QCOMPARE(protocol().size(), 1);
        QCOMPARE(protocol()[0][1].toLongLong(), 0LL);
    }

    // The overlong source is never created and its destination cannot be made. Its failure is
    // written to the trace, starting with "Fehler: ", while the other two folders are copied.
    void destinationThatCannotBeMade() {
        makeFile("Eins/1.txt", "1");
        makeFile("Drei/3.txt", "3");
        QDir().mkpath(path("Ziel"));
        // No folder may have a name that long, so its destination cannot be made.
        const QString tooLong = path(QString(300, QLatin1Char('x')));
        makeSet("Zu lang", "Voll", path("Ziel"), {path("Eins"), tooLong, path("Drei")});
        openWindow();
        TraceCapture traces;
        withRunDialog([&](ModalDialog& d) {
            startAndFinish(d);
            QCOMPARE(d.ui->lblDateienKopiert->text(),
                     QStringLiteral("Datensicherung abgeschlossen! 2 Dateien wurden insgesamt "
                                    "kopiert – 1 Quellordner mit Fehler"));
            d.close();
        });
        bool traced = false;
        // It is enough that any captured trace line starts with "Fehler: ".
        for (const QString& line : traces.lines())
            traced = traced || line.startsWith("Fehler: ");
        QVERIFY(traced);
        const QString run = path("Ziel/" + runFolders(path("Ziel")).value(0));
        // Drei comes before Eins only because filesBelow sorts its list.
        QCOMPARE(filesBelow(run), (QStringList{"Drei/3.txt", "Eins/1.txt"}));
        QCOMPARE(protocol().value(0).value(1).toLongLong(), 2LL);
    }
};

// QTEST_MAIN creates the application object and runs every private slot as a test. The included
// moc file is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestBackupRun)
#include "tst_backup_run.moc"
