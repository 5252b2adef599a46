// dialog_bench: a full run of many small files through the run dialog (offscreen), timed
// against `copy_bench run` on the same tree, to show what the window's side of a run costs.
//
//   dialog_bench [--files N] [--dir FOLDER] [--repeat R]

#include "config.h"
#include "dbzugriff.h"
#include "frm01kopieren_code.h"
#include "mainwindow.h"
#include "ui_frm01kopieren.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// seconds runs from the Start click until the poll first sees the dialog idle; outcome is the
// dialog's file-count label at that moment.
struct DialogTiming {
    double seconds = 0;
    // The heartbeat fires every 10 ms, so a value near 10 means the loop never stalled; 250 means
    // some handler held it for about a quarter of a second.
    double maxGapMs = 0; // longest pause of the window's event loop during the run
    QString outcome;
};

// Puts 100 files of 1 KiB in each folder. For example, i = 250 lands in d0002/f000250. Each folder
// is made at its first file (i % 100 == 0), and any write failure ends the process.
void buildTree(const QString& root, int files) {
    const QByteArray content(1024, 'x');
    for (int i = 0; i < files; ++i) {
        const QString folder =
            QStringLiteral("%1/d%2").arg(root).arg(i / 100, 4, 10, QLatin1Char('0'));
        if (i % 100 == 0)
            QDir().mkpath(folder);
        QFile f(QStringLiteral("%1/f%2").arg(folder).arg(i, 6, 10, QLatin1Char('0')));
        if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(f.fileName()));
            std::exit(1);
        }
    }
}

// Takes a copy and sorts it. For an even count it returns the upper middle value, so {1,2,3,4}
// gives 3; an empty list gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Runs the copy_bench beside this program, waits with no time limit, and returns the number after
// "wall_s=" in its output; "wall_s=1.234" gives 1.234. With no such line, it prints copy_bench's
// error output and exits.
double runCopyBench(const QString& source, const QString& dest) {
    QProcess p;
    p.start(
        QCoreApplication::applicationDirPath() + QStringLiteral("/copy_bench"),
        {QStringLiteral("run"), QStringLiteral("--mode"), QStringLiteral("voll"), source, dest});
    p.waitForFinished(-1);
    for (const QByteArray& line : p.readAllStandardOutput().split('\n'))
        if (line.startsWith("wall_s="))
            return line.mid(7).toDouble();
    std::fprintf(stderr, "copy_bench run failed: %s\n", p.readAllStandardError().constData());
    std::exit(1);
}

// Both timers are local and only do their work while the opening call at the end runs; the poll is
// what presses Start and later closes the dialog.
DialogTiming runDialog(MainWindow& window) {
    DialogTiming timing;
    QElapsedTimer clock;
    QElapsedTimer gap;
    // The heartbeat starts together with the click, so the pause figure leaves out the time taken
    // to open the dialog.
    QTimer heartbeat;
    heartbeat.setInterval(10);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        timing.maxGapMs = std::max(timing.maxGapMs, double(gap.nsecsElapsed()) / 1e6);
        gap.restart();
    });

    QTimer waitForDialog;
    waitForDialog.setInterval(5);
    QObject::connect(&waitForDialog, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<ModalDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        // An invalid clock marks a dialog not yet started. Both clocks are new on each call, so
        // every repeat clicks Start once.
        if (!clock.isValid()) {
            clock.start();
            gap.start();
            heartbeat.start();
            dialog->ui->btnStart->click();
        } else if (!dialog->runInProgress()) {
            // The measured time can run up to one poll interval (5 ms) past the real end of the
            // run.
            timing.seconds = double(clock.nsecsElapsed()) / 1e9;
            heartbeat.stop();
            waitForDialog.stop();
            // The label is read before close, while it still shows the finished run.
            timing.outcome = dialog->ui->lblDateienKopiert->text();
            dialog->close();
        }
    });
    // The poll is started before the dialog opens, so it is already running when the dialog
    // becomes the active modal widget.
    waitForDialog.start();
    window.on_btnSicherungStart_open_modal();
    return timing;
}

} // namespace

// Each option needs a value. An unknown option or a missing value prints the usage line and
// returns 2. atoi turns non-numeric input into 0.
int main(int argc, char** argv) {
    int files = 100000;
    int repeat = 3;
    QString dir = QDir::tempPath();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc)
            files = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc)
            repeat = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc)
            dir = QString::fromLocal8Bit(argv[++i]);
        else {
            std::fprintf(stderr, "usage: dialog_bench [--files N] [--dir FOLDER] [--repeat R]\n");
            return 2;
        }
    }
    // This must happen before QApplication is constructed. An offscreen platform needs no display,
    // and a platform the caller chose is kept.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    // All scratch data lives under one QTemporaryDir, removed when main returns. HOME points
    // inside it before the application and database are set up, so home-folder lookups resolve
    // inside the scratch tree.
    QTemporaryDir work(dir + QStringLiteral("/dialog_bench-XXXXXX"));
    const QString source = work.filePath(QStringLiteral("quelle"));
    const QString home = work.filePath(QStringLiteral("home"));
    const QString target = work.filePath(QStringLiteral("ziel"));
    QDir().mkpath(home);
    QDir().mkpath(target);
    qputenv("HOME", QFile::encodeName(home));
    // A benchmark never asks the network.
    qputenv("MOVRA9_PROBE_HOST", "127.0.0.1");
    qputenv("MOVRA9_UPDATE_HOST", "127.0.0.1:9");

    QApplication app(argc, argv);
    std::printf("building %d files of 1 KiB in %s ...\n", files, qPrintable(source));
    std::fflush(stdout);
    buildTree(source, files);

    // Cleared before the window is constructed.
    MainWindow::startupUpdateCheck = false;
    ensure_database_exists();
    // Adds a full backup named Bench whose destination is target; the returned id links the source
    // folder row inserted next.
    const qint64 id = dbspeichern(
        QStringLiteral("INSERT INTO tblBackups (b_bez, b_backuptyp, b_zielpfad, b_aenderungdat) "
                       "VALUES (?, ?, ?, ?);"),
        {QStringLiteral("Bench"), QStringLiteral("Voll"), target, QStringLiteral("-")});
    dbspeichern(QStringLiteral("INSERT INTO tblPfade(p_pfad, p_b_id) VALUES (?, ?);"),
                {source, QString::number(id)});
    MainWindow window;
    window.show();

    std::vector<double> engine, dialog, gaps;
    // Each round runs the engine and then the dialog on the same source. The engine's output is
    // removed before the dialog runs, and the dialog's run folders under target are removed
    // afterwards, so every round starts with an empty target.
    for (int r = 0; r < repeat; ++r) {
        const QString benchDest = work.filePath(QStringLiteral("bench-ziel"));
        engine.push_back(runCopyBench(source, benchDest));
        QDir(benchDest).removeRecursively();

        const DialogTiming t = runDialog(window);
        dialog.push_back(t.seconds);
        gaps.push_back(t.maxGapMs);
        for (const QString& run : QDir(target).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            QDir(target + QLatin1Char('/') + run).removeRecursively();
        std::printf("run %d: copy_bench %.3f s, dialog %.3f s (longest event-loop pause %.0f ms) "
                    "-- %s\n",
                    r + 1, engine.back(), t.seconds, t.maxGapMs, qPrintable(t.outcome));
        std::fflush(stdout);
    }
    const double e = median(engine);
    const double d = median(dialog);
    // ratio_dialog is the dialog median over the engine median: 2.5 s against 2.0 s prints 1.25.
    std::printf("dialog_files=%d copy_bench_s=%.3f dialog_s=%.3f max_pause_ms=%.0f "
                "ratio_dialog=%.2f\n",
                files, e, d, median(gaps), d / e);
    window.silent_quit = true;
    return 0;
}
