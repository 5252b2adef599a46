/*
 * Runs one backup set from the command line, and lists the sets. runSetHeadless looks the set up,
 * repeats the run dialog's checks and takes the set lock. It then fills the shared run state from
 * the set and drives a BackupRun inside a local event loop until the run's finished signal quits
 * it. Meanwhile ProgressDisplay paints one progress line and puts trace lines above it, and
 * StopSignals turns SIGINT and SIGTERM into run.stop() through a pipe that the event loop reads.
 * Both objects die before the outcome is printed, so the line is erased and the previous handlers
 * are back first.
 */
#include "headless_run.h"

#include "app_paths.h"
#include "backup_run.h"
#include "config.h"
#include "dbzugriff.h"
#include "folder_copy_thread.h"
#include "run_report.h"
#include "set_catalog.h"
#include "set_lock.h"
#include "trace.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace {

// How often, in milliseconds, the progress line is repainted, so that its elapsed clock keeps
// ticking between the worker's labels.
constexpr int kRepaintMs = 200;

// Flushes after every write, so that a line rewritten with a carriage return shows at once and
// keeps its order with text on the other stream.
void print(std::FILE* stream, const QString& text) {
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stream);
    std::fflush(stream);
}

// The last path component after "." and ".." are resolved as text, e.g. "/data/Fotos/" gives
// "Fotos"; when that component is empty, as for "/", the path is shown as given.
QString lastName(const QString& path) {
    const QString name =
        QDir::cleanPath(QDir::fromNativeSeparators(path)).section(QLatin1Char('/'), -1);
    return name.isEmpty() ? path : name;
}

// Falls back to 80 columns on Windows, when the query fails (for instance on a redirected stream),
// or when it reports ten columns or fewer.
int terminalWidth(std::FILE* stream) {
#ifndef _WIN32
    struct winsize size {};
    if (::ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 10)
        return size.ws_col;
#else
    (void)stream;
#endif
    return 80;
}

// SIGINT and SIGTERM stop the run as the Stop button does: a handler may only write a byte,
// which the event loop reads and turns into the stop.
class StopSignals {
public:
    // If the pipe cannot be made, neither the notifier nor the handlers are installed: signals
    // keep their previous action and the destructor does nothing.
    explicit StopSignals(std::function<void()> onStop) : m_onStop(std::move(onStop)) {
#ifndef _WIN32
        if (::pipe(s_pipe) != 0)
            return;
        ::fcntl(s_pipe[1], F_SETFL, O_NONBLOCK);
        m_notifier = std::make_unique<QSocketNotifier>(s_pipe[0], QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] {
            char byte;
            // Drains every pending byte so that a burst of signals gives one stop call; this ends
            // only because the read end is made non-blocking below, otherwise the last read would
            // block the event loop.
            while (::read(s_pipe[0], &byte, 1) == 1) {
            }
            m_onStop();
        });
        ::fcntl(s_pipe[0], F_SETFL, O_NONBLOCK);
        // The handlers go in last, once both pipe ends and the notifier exist, so a signal never
        // writes to a pipe that is not ready; the old actions are kept for the destructor.
        struct sigaction action {};
        action.sa_handler = &StopSignals::handle;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, &m_oldInt);
        ::sigaction(SIGTERM, &action, &m_oldTerm);
#endif
    }
    // Restores the old actions before the descriptors are closed, so a late signal cannot write to
    // a closed pipe; the notifier goes before the read end it watches.
    ~StopSignals() {
#ifndef _WIN32
        if (!m_notifier)
            return;
        ::sigaction(SIGINT, &m_oldInt, nullptr);
        ::sigaction(SIGTERM, &m_oldTerm, nullptr);
        m_notifier.reset();
        ::close(s_pipe[0]);
        ::close(s_pipe[1]);
#endif
    }
    // Not copyable: the lambda captures this, and the pipe is shared through a static.
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
#ifndef _WIN32
    // Does only what a signal handler may: one write to the non-blocking pipe. If the pipe is full
    // the byte is dropped, but a wake-up is already pending. errno is saved and restored so the
    // interrupted code never sees the write's errno.
    static void handle(int) {
        const int saved = errno;
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(s_pipe[1], &byte, 1);
        errno = saved;
    }
    // Static because a handler gets no object, so only one StopSignals may exist at a time.
    static inline int s_pipe[2] = {-1, -1};
    struct sigaction m_oldInt {};
    struct sigaction m_oldTerm {};
#endif
    std::function<void()> m_onStop;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

// What the terminal shows of a run, and the trace lines that come meanwhile.
class ProgressDisplay {
public:
    // Only on a terminal are the width read, once, and the repaint timer started; otherwise
    // nothing but printLine text is written. The trace handler is replaced for as long as the
    // display lives.
    ProgressDisplay(std::FILE* out, bool terminal, int folders)
        : m_out(out), m_terminal(terminal), m_folders(folders) {
        m_clock.start();
        if (m_terminal) {
            m_width = terminalWidth(out);
            QObject::connect(&m_timer, &QTimer::timeout, [this] { repaint(); });
            m_timer.start(kRepaintMs);
        }
        // Diagnostic lines must not tear the progress line apart.
        m_previousTrace = setTraceHandler([this](const QString& line) { printLine(line); });
    }
    // Puts the previous trace handler back first, so later trace lines bypass this display, then
    // erases the progress line so the next output starts at a clean line.
    ~ProgressDisplay() {
        setTraceHandler(m_previousTrace);
        clear();
    }
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

    // The label is cleared so that the previous folder's state never shows beside the new folder.
    void folder(int index, const QString& source) {
        m_index = index;
        m_source = source;
        m_label.clear();
        repaint();
    }
    // No repaint here: on a terminal the timer shows the new label within kRepaintMs.
    void label(const QString& text) { m_label = text; }

    // A line that stays, above the progress line.
    void printLine(const QString& text) {
        clear();
        print(m_out, text + QLatin1Char('\n'));
        repaint();
    }

private:
    // "\r\033[K" returns to the start of the line and erases to its end; it is written only while
    // a line is shown, so it never appears in redirected output.
    void clear() {
        if (m_terminal && m_shown)
            print(m_out, QStringLiteral("\r\033[K"));
        m_shown = false;
    }
    // Nothing is painted before the first folder starts. A line of the full width or longer is cut
    // to width − 2 characters plus "…", e.g. 78 + 1 of 80 columns, which keeps the cursor off the
    // last column.
    void repaint() {
        if (!m_terminal || m_index < 0)
            return;
        QString line = progressLine(m_index + 1, m_folders, m_source, m_label, m_clock.elapsed());
        if (line.size() >= m_width)
            line = line.left(m_width - 2) + QStringLiteral("…");
        print(m_out, QStringLiteral("\r") + line + QStringLiteral("\033[K"));
        m_shown = true;
    }

    std::FILE* m_out;
    bool m_terminal;
    int m_folders;
    int m_width = 80;
    int m_index = -1;
    // Whether a progress line is on screen now, so that clear() erases only what was painted.
    bool m_shown = false;
    QString m_source;
    QString m_label;
    QElapsedTimer m_clock;
    QTimer m_timer;
    TraceHandler m_previousTrace;
};

// Every set type other than "Zuwachs" runs as Voll. Each source becomes a one-column row of the
// source table, the target serves as both target path and drive, and the counters start at zero.
void fillRunState(const BackupSet& set) {
    config.backup_mode =
        set.type == QLatin1String("Zuwachs") ? BackupMode::Zuwachs : BackupMode::Voll;
    config.quelltabelle.clear();
    for (const QString& source : set.sources)
        config.quelltabelle.append(QStringList{source});
    config.zielpfad = set.target;
    config.ziellaufwerk = set.target;
    config.backupid = QString::number(set.id);
    config.backup_zeile = -1;
    config.quellordnerzahl = int(set.sources.size());
    config.quellzeileaktuell = 0;
    config.copied_files_sum = 0;
    config.dateienkopiertgesamt = 0;
}

// Prefixes the reason with the program name on `err` and returns it as the result's outcome, so
// the caller can also show it.
HeadlessRunResult notStarted(std::FILE* err, const QString& setName, const QString& why) {
    print(err, QStringLiteral("movra9: ") + why + QLatin1Char('\n'));
    return {RUN_NOT_STARTED, setName, why};
}

} // namespace

// Rewrites the worker's label into a short state. "12 / 340 -- …" becomes "12 von 340 Dateien",
// "Dateien sammeln... 57" becomes "57 Dateien gefunden", and any other label stays as it is. E.g.
// folder 2 of 5, source "/data/Fotos", that first label and 3 725 000 ms give "[2/5] Fotos – 12
// von 340 Dateien – 01:02:05".
QString progressLine(int folder, int folders, const QString& source, const QString& label,
                     qint64 elapsedMs) {
    static const QRegularExpression copying(QStringLiteral("^(\\d+) / (\\d+) -- "));
    static const QString collecting = QStringLiteral("Dateien sammeln... ");
    QString state;
    if (const QRegularExpressionMatch match = copying.match(label); match.hasMatch())
        state = QStringLiteral("%1 von %2 Dateien").arg(match.captured(1), match.captured(2));
    else if (label.startsWith(collecting))
        state = QStringLiteral("%1 Dateien gefunden").arg(label.mid(collecting.size()));
    else
        state = label;
    // The hours do not wrap, so a run of 100 hours or more widens the field instead of resetting
    // it.
    const qint64 seconds = elapsedMs / 1000;
    const QString clock = QStringLiteral("%1:%2:%3")
                              .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
                              .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
                              .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    QString line = QStringLiteral("[%1/%2] %3").arg(folder).arg(folders).arg(lastName(source));
    if (!state.isEmpty())
        line += QStringLiteral(" – ") + state;
    return line + QStringLiteral(" – ") + clock;
}

HeadlessRunResult runSetHeadless(const QString& idOrName, std::FILE* out, std::FILE* err,
                                 bool terminal) {
    std::optional<BackupSet> set;
    try {
        // Never create an empty database where none is: the window seeds it on first start.
        if (!QFileInfo::exists(app_paths::get_db_path()))
            return notStarted(err, QString(),
                              QStringLiteral("Es gibt noch keine Sicherungen (keine Datenbank "
                                             "unter %1).")
                                  .arg(app_paths::get_db_path()));
        // findSet fills `why` when it finds no set or several.
        QString why;
        set = findSet(idOrName, &why);
        if (!set)
            return notStarted(err, QString(), why);
    } catch (const DbError& e) {
        return notStarted(err, QString(), QStringLiteral("Datenbankfehler: ") + e.message());
    } catch (const std::exception& e) {
        return notStarted(err, QString(), QString::fromLocal8Bit(e.what()));
    }
    // The run dialog's own checks.
    if (set->name.trimmed().isEmpty())
        return notStarted(err, set->name, QStringLiteral("Die Sicherung hat keinen Namen."));
    // The target must already exist as a directory; an empty target is shown as "(leer)".
    if (!QFileInfo(set->target).isDir())
        return notStarted(
            err, set->name,
            QStringLiteral("Kein gültiger Zielpfad für „%1“: %2")
                .arg(set->name, set->target.isEmpty() ? QStringLiteral("(leer)") : set->target));
    // The lock lives until this function returns, so it covers the whole run and the printing of
    // its outcome; when no lock can be taken at all, the run still goes ahead and only a trace
    // line tells of it.
    SetLock lock(set->id);
    switch (lock.tryLock()) {
    case SetLock::Result::Locked:
        break;
    case SetLock::Result::HeldElsewhere:
        return notStarted(err, set->name,
                          QStringLiteral("Die Sicherung „%1“ läuft bereits.").arg(set->name));
    case SetLock::Result::Unavailable:
        trace(QStringLiteral("Sperre der Sicherung nicht möglich, sie läuft ungeschützt."));
        break;
    }

    // The run state must be filled before the display reads quellordnerzahl and before start().
    fillRunState(*set);
    BackupRun run;
    bool interrupted = false;
    QEventLoop loop;
    {
        ProgressDisplay display(out, terminal, config.quellordnerzahl);
        // Runs from the event loop, never inside the signal handler. The run still ends through
        // its own finished signal, so the protocol entry gets written.
        StopSignals stopSignals([&] {
            interrupted = true;
            run.stop();
        });
        QObject::connect(&run, &BackupRun::folderStarting, &loop,
                         [&](int index, const QString& source) { display.folder(index, source); });
        QObject::connect(&run, &BackupRun::status, &loop,
                         [&](const QString& text) { display.label(text); });
        // workerStarted fires once for each folder's new worker, so the label connection is made
        // again for each one.
        QObject::connect(&run, &BackupRun::workerStarted, &loop, [&](FolderCopyThread* worker) {
            QObject::connect(worker, &FolderCopyThread::label, &loop,
                             [&](const QString& text) { display.label(text); });
        });
        QObject::connect(&run, &BackupRun::folderFinished, &loop, [&](int index) {
            // Ignores an index outside the folder list.
            if (index >= run.folders().size())
                return;
            const BackupRun::Folder& folder = run.folders().at(index);
            display.printLine(folder.source + QStringLiteral(": ") +
                              folderSummary(folder.started, folder.outcome, folder.result));
        });
        QObject::connect(&run, &BackupRun::protocolFailed, &loop, [&](const QString& error) {
            print(err, QStringLiteral("movra9: Das Protokoll konnte nicht gespeichert werden: ") +
                           error + QLatin1Char('\n'));
        });
        QObject::connect(&run, &BackupRun::finished, &loop, &QEventLoop::quit);
        run.start();
        // A run that is no longer in progress right after start() has already emitted finished, so
        // quit() came before exec() and the loop would never return.
        if (run.inProgress())
            loop.exec();
    }

    // Printed after the scope above has closed, so the progress line is already erased.
    print(out, run.outcomeText() + QLatin1Char('\n'));
    print(out,
          QStringLiteral("Der Kopiervorgang dauerte ") + run.durationText() + QLatin1Char('\n'));
    bool notBackedUp = false;
    for (const BackupRun::Folder& folder : run.folders())
        notBackedUp = notBackedUp || folder.result.notBackedUp > 0;
    if (run.problemCount() > 0)
        print(out, run.reportPath().isEmpty()
                       ? QStringLiteral("Die Liste der nicht gesicherten Einträge konnte nicht "
                                        "gespeichert werden: ") +
                             run.reportError() + QLatin1Char('\n')
                       : QStringLiteral("Nicht gesicherte Einträge: ") +
                             QDir::toNativeSeparators(run.reportPath()) + QLatin1Char('\n'));

    // An interrupt takes precedence over problems. Only failed folders and entries not backed up
    // count as problems; entries that changed while copying or were not marked alone still give
    // RUN_COMPLETE.
    int status = RUN_COMPLETE;
    if (interrupted)
        status = RUN_INTERRUPTED;
    else if (run.errorFolders() > 0 || notBackedUp)
        status = RUN_WITH_PROBLEMS;
    return {status, set->name, run.outcomeText()};
}

// With no database this reports that there are no sets and returns 0, without creating one;
// database errors return RUN_NOT_STARTED.
int listSets(std::FILE* out, std::FILE* err) {
    QList<SetOverview> sets;
    try {
        if (!QFileInfo::exists(app_paths::get_db_path())) {
            print(out, QStringLiteral("Es gibt noch keine Sicherungen.\n"));
            return 0;
        }
        sets = setOverview();
    } catch (const DbError& e) {
        print(err, QStringLiteral("movra9: Datenbankfehler: ") + e.message() + QLatin1Char('\n'));
        return RUN_NOT_STARTED;
    } catch (const std::exception& e) {
        print(err,
              QStringLiteral("movra9: ") + QString::fromLocal8Bit(e.what()) + QLatin1Char('\n'));
        return RUN_NOT_STARTED;
    }
    // One set a line, its fields separated by tabs, under a header of the same form: easy
    // to read and to cut apart in a script.
    print(out, QStringLiteral("Si-id\tTyp\tBezeichnung\tZielpfad\tLetzte Sicherung\tBemerkung\n"));
    // A set that never ran shows "-" in both the last-start column and the remark column.
    for (const SetOverview& set : sets)
        print(out, QStringLiteral("%1\t%2\t%3\t%4\t%5\t%6\n")
                       .arg(set.id)
                       .arg(set.type, set.name, set.target,
                            set.lastStart.isEmpty() ? QStringLiteral("-") : set.lastStart,
                            set.lastStart.isEmpty() ? QStringLiteral("-") : set.lastRemark));
    return 0;
}
