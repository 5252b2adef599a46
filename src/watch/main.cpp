// movra9-watch: the companion that marks changed files "pending" for incremental runs.

#include "app_paths.h"
#include "catch_up.h"
#include "change_watcher.h"
#include "companion_socket.h"
#include "const.h"
#include "count_words.h"
#include "done_journal.h"
#include "source_roots.h"
#include "watch_paths.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLibraryInfo>
#include <QSocketNotifier>
#include <QTranslator>

#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Exit statuses of the companion: a usage error, a missing or unreadable database, a watcher
// already running, or a failure of the watcher or socket.
enum ExitCode { kOk = 0, kUsage = 1, kDatabase = 2, kRunning = 3, kSystem = 4 };

// Self-pipe: the handler writes one byte to the write end, and a QSocketNotifier on the read end
// quits the event loop on the Qt thread. Both ends stay -1 until pipe2 succeeds.
int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    // Only write(), which may be called in a signal handler; with the non-blocking end, a full
    // pipe drops the byte instead of blocking the handler.
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

void printErr(const QString& text) {
    // Every line gets the program's name and is flushed at once, so standard error and standard
    // output keep their order.
    const QByteArray bytes = (QStringLiteral("movra9-watch: ") + text + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

void printOut(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

QString seconds(qint64 ms) {
    return QLocale(QLocale::German).toString(double(ms) / 1000.0, 'f', 2) + QStringLiteral(" s");
}

// Reads the source folders or says why not: the database must exist and be readable.
bool readRoots(watch::SourceRoots& roots) {
    QString dbPath;
    try {
        dbPath = app_paths::get_db_path();
        if (!QFile::exists(dbPath)) {
            printErr(QStringLiteral("Die Datenbank %1 fehlt. Movra9 legt sie beim ersten Start "
                                    "an.")
                         .arg(dbPath));
            return false;
        }
        roots = watch::readSourceRoots(dbPath);
        return true;
    } catch (const std::exception& e) {
        printErr(QStringLiteral("Die Datenbank %1 kann nicht gelesen werden: %2")
                     .arg(dbPath, QString::fromUtf8(e.what())));
        return false;
    }
}

int runScan() {
    watch::SourceRoots sources;
    if (!readRoots(sources))
        return kDatabase;
    // Progress is drawn only on a terminal, since it rewrites the line with a carriage return and
    // an erase-line escape.
    const bool terminal = ::isatty(STDOUT_FILENO);
    QElapsedTimer clock;
    clock.start();
    QElapsedTimer shown;
    shown.start();
    watch::CatchUpResult total;
    // The summary counts the roots returned here, not the entries of sources.roots.
    const auto roots = watch::outermostRoots(sources.roots);
    for (const std::string& root : roots) {
        const QString name = QFile::decodeName(QByteArray::fromStdString(root));
        watch::CatchUpOptions options;
        options.excluded = sources.excluded;
        if (terminal) {
            // catchUp passes the files seen in the current root; adding total.files, which is
            // summed after each root, gives a running count across roots. At most one line is
            // printed per 100 ms.
            options.progress = [&](std::uint64_t files) {
                if (shown.elapsed() < 100)
                    return;
                shown.restart();
                const std::uint64_t seen = total.files + files;
                printOut(QStringLiteral("\r\033[KNachholen: %1 – %2 %3 geprüft")
                             .arg(name)
                             .arg(seen)
                             .arg(watch::forCount(std::int64_t(seen), QStringLiteral("Datei"),
                                                  QStringLiteral("Dateien"))));
            };
        }
        const watch::CatchUpResult r = watch::catchUp(root, options);
        total.files += r.files;
        total.folders += r.folders;
        total.marked += r.marked;
        total.failed += r.failed;
    }
    watch::compactJournal();
    if (terminal)
        printOut(QStringLiteral("\r\033[K"));
    printOut(QStringLiteral("%1 Quellordner, %2 %3 in %4 %5 geprüft, %6 als ausstehend "
                            "markiert%7, Dauer %8\n")
                 .arg(roots.size())
                 .arg(total.files)
                 .arg(watch::forCount(std::int64_t(total.files), QStringLiteral("Datei"),
                                      QStringLiteral("Dateien")))
                 .arg(total.folders)
                 .arg(watch::forCount(std::int64_t(total.folders), QStringLiteral("Ordner"),
                                      QStringLiteral("Ordnern")))
                 .arg(total.marked)
                 .arg(total.failed ? QStringLiteral(", %1 nicht markierbar").arg(total.failed)
                                   : QString())
                 .arg(seconds(clock.elapsed())));
    return kOk;
}

// One watcher per user: the lock lives as long as the process.
bool takeInstanceLock() {
    // The lock file also holds the owner's PID, which a second start reads back for its message.
    const QByteArray path = QFile::encodeName(watch::lockPath());
    // O_CLOEXEC keeps child processes from inheriting the descriptor and with it the lock.
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        printErr(QStringLiteral("Die Sperrdatei %1 kann nicht geöffnet werden.")
                     .arg(QString::fromLocal8Bit(path)));
        return false;
    }
    // LOCK_NB makes a second instance fail at once instead of waiting for the first to end.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char pid[32] = {};
        // At most 31 bytes are read, so the buffer stays zero-terminated; a failed read leaves it
        // all zeros.
        [[maybe_unused]] const ssize_t n = ::pread(fd, pid, sizeof pid - 1, 0);
        printErr(QStringLiteral("Die Änderungsüberwachung läuft für diesen Benutzer bereits "
                                "(PID %1).")
                     .arg(QString::fromLatin1(pid).trimmed()));
        ::close(fd);
        return false;
    }
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    // The old content is cut away first, so a shorter PID leaves no digits of a longer one behind;
    // the write is skipped if truncation fails.
    if (::ftruncate(fd, 0) == 0) [[maybe_unused]]
        const ssize_t n = ::pwrite(fd, pid.constData(), std::size_t(pid.size()), 0);
    return true; // the descriptor stays open: the lock ends with the process
}

// A background helper must not slow the user's own work down.
void lowerPriority() {
    // getpriority may return -1 as a real value, so errno, cleared first, tells an error apart
    // from it.
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, 0);
    // The nice value is only raised to 10; a process already at 10 or more keeps its own.
    if (errno == 0 && current < 10)
        ::setpriority(PRIO_PROCESS, 0, 10);
    // Called through syscall() for the process itself, with the class shifted into bits 13 and up
    // and level 7 below them; the result is ignored.
    constexpr int kWhoProcess = 1, kClassBestEffort = 2, kClassShift = 13, kLowest = 7;
    ::syscall(SYS_ioprio_set, kWhoProcess, 0, (kClassBestEffort << kClassShift) | kLowest);
}

int runWatcher(QCoreApplication& app) {
    // Large lists (a walk's folder records, the states) go back to the system when freed.
    // With glibc's sliding threshold they would come from the heap after the first one,
    // and the pages stay resident as long as the companion watches.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    watch::SourceRoots sources;
    if (!readRoots(sources))
        return kDatabase;
    if (!takeInstanceLock())
        return kRunning;
    lowerPriority();

    watch::ChangeWatcher watcher(watch::ChangeWatcher::Options{});
    QObject::connect(&watcher, &watch::ChangeWatcher::notice, &app,
                     [](const QString& text) { printErr(text); });
    QString error;
    if (!watcher.start(&error)) {
        printErr(error);
        // A start error counts as a database fault only if its text mentions the database; every
        // other failure gives kSystem.
        return error.contains(QStringLiteral("Datenbank")) ? kDatabase : kSystem;
    }
    // Requests arrive as JSON objects with a request field, and each branch answers through reply;
    // flush answers only when the watcher's own callback runs, which can be later.
    watch::CompanionServer server([&](const QJsonObject& request, watch::Reply reply) {
        const QString what = request.value(QStringLiteral("request")).toString();
        if (what == QLatin1String("flush")) {
            // reply is copied into the callback, so the answer can come after this handler has
            // returned.
            watcher.flush([reply] { reply({{QStringLiteral("flushed"), true}}); });
        } else if (what == QLatin1String("status")) {
            reply(watcher.status());
        } else if (what == QLatin1String("stop")) {
            reply({{QStringLiteral("stopping"), true}});
            // Queued, so quit runs only after this handler has returned and the reply has been
            // handed on.
            QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
        } else {
            reply({{QStringLiteral("error"), QStringLiteral("unbekannte Anfrage")}});
        }
    });
    if (!server.listen(watch::socketPath(), &error)) {
        printErr(QStringLiteral("Der Socket kann nicht angelegt werden: ") + error);
        return kSystem;
    }

    // If pipe2 fails, no handlers are installed, and the signals' default action ends the process
    // without saveStates.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        struct sigaction action {};
        action.sa_handler = onSignal;
        for (const int s : {SIGTERM, SIGINT, SIGHUP})
            ::sigaction(s, &action, nullptr);
        auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    }
    QObject::connect(&watcher, &watch::ChangeWatcher::caughtUp, &app, [&watcher] {
        // A static flag: the ready line is printed at the first caughtUp only, however often the
        // watcher catches up later.
        static bool once = false;
        if (once)
            return;
        once = true;
        printOut(QStringLiteral("Änderungsüberwachung läuft: %1 Ordner überwacht\n")
                     .arg(watcher.watchedFolders()));
    });
    const int rc = app.exec();
    // States are saved once the loop ends, whether through the stop request or a signal through
    // the pipe.
    watcher.saveStates();
    return rc;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("movra9-watch"));
    QCoreApplication::setApplicationVersion(QString::fromUtf8(AKTVERS));
    // The program speaks German, whatever the locale: the parser's own headings too.
    QTranslator translator;
    // Without the translation file the parser's headings stay in English; the program runs either
    // way.
    if (translator.load(QStringLiteral("qtbase_de"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(&translator);

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Änderungsüberwachung für Movra9: markiert jede geänderte Datei in den "
                       "Quellordnern aller Datensicherungen als „pending“, damit die nächste "
                       "Zuwachssicherung sie kopiert. Ohne Option läuft die Überwachung im "
                       "Vordergrund (so startet sie der systemd-Benutzerdienst "
                       "movra9-watch.service)."));
    const QCommandLineOption scan(
        QStringLiteral("scan"),
        QStringLiteral("Sucht einmal in allen Quellordnern nach Änderungen, die die Überwachung "
                       "nicht gesehen hat, markiert sie und endet mit einer Zusammenfassung."));
    // Added as plain options, so main() prints help and version itself and ends with kOk.
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Zeigt diese Hilfe an."));
    const QCommandLineOption version(QStringList{QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Zeigt die Versionsnummer an."));
    parser.addOption(scan);
    parser.addOption(help);
    parser.addOption(version);
    // parse, unlike process, does not exit on an error, so a usage error ends with kUsage and a
    // hint.
    if (!parser.parse(QCoreApplication::arguments())) {
        printErr(parser.errorText() + QStringLiteral("\nHilfe: movra9-watch --help"));
        return kUsage;
    }
    if (!parser.positionalArguments().isEmpty()) {
        printErr(QStringLiteral("Unerwartetes Argument: ") + parser.positionalArguments().first() +
                 QStringLiteral("\nHilfe: movra9-watch --help"));
        return kUsage;
    }
    if (parser.isSet(help)) {
        printOut(parser.helpText());
        return kOk;
    }
    if (parser.isSet(version)) {
        printOut(QStringLiteral("movra9-watch %1\n").arg(QString::fromUtf8(AKTVERS)));
        return kOk;
    }
    // Help and version take precedence over --scan; without any option the watcher runs until it
    // is stopped.
    if (parser.isSet(scan))
        return runScan();
    return runWatcher(app);
}
