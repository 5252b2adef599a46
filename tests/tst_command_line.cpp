// The program's own command line: what each argument list asks for, and the real program
// answering on the terminal without a display and without touching the user's folder.

#include "command_line.h"
#include "const.h"
#include "testsupport.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

using Action = CommandLineRequest::Action;
// Checks the command-line parser and the built program against each other. parsing feeds argument
// lists through parseCommandLine and checks the chosen action and a fragment of the request's
// text, with fixed rules for every rejection and for the version text.
// programAnswersWithoutDisplay starts the real executable with the display variables removed and
// HOME pointed at a temporary folder, then compares exit code, standard output and standard error.
// toolkitOptionsReachTheToolkit starts it once more with a platform option and waits for a
// start-up trace before killing it. Q_DECLARE_METATYPE lets the Action enum travel in QTest data
// columns and QFETCH.
Q_DECLARE_METATYPE(CommandLineRequest::Action)

namespace {

// Expected version text: the two const.h strings joined by a blank and ended by a newline. The
// parser's text and the program's standard output are both compared against it.
const QString versionLine =
    QStringLiteral("%1 %2\n").arg(QString::fromUtf8(TITELINFO), QString::fromUtf8(AKTVERS));

// The environment of a terminal without any window system.
QProcessEnvironment withoutDisplay(const QString& home) {
    // Starting from the full system environment keeps PATH and everything else as it is. Only the
    // three display variables go, so the toolkit finds no window system unless a platform is named
    // on the command line.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    // HOME points at the test's temporary folder, so a program that did make its per-user folder
    // would make it there, where the test can look for it.
    env.insert(QStringLiteral("HOME"), home);
    return env;
}

} // namespace

class TestCommandLine : public QObject {
    Q_OBJECT

private slots:
    // Each row pairs an argument list with the expected action and a fragment the request's text
    // must contain. The rows also fix precedence: an unknown option beats help, help beats version
    // and run, and run and list exclude each other.
    void parsing_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<Action>("action");
        QTest::addColumn<QString>("textPart");

        QTest::addRow("nothing opens the window") << QStringList{} << Action::OpenWindow << "";
        QTest::addRow("toolkit option with value")
            << QStringList{"-platform", "offscreen"} << Action::OpenWindow << "";
        QTest::addRow("toolkit option, two dashes")
            << QStringList{"--platform", "offscreen"} << Action::OpenWindow << "";
        QTest::addRow("toolkit option with =")
            << QStringList{"-style=fusion"} << Action::OpenWindow << "";
        QTest::addRow("toolkit flag") << QStringList{"-reverse"} << Action::OpenWindow << "";
        QTest::addRow("--help") << QStringList{"--help"} << Action::PrintHelp
                                << "Aufruf: movra9 [Optionen]";
        QTest::addRow("-h") << QStringList{"-h"} << Action::PrintHelp << "--version";
        QTest::addRow("-?") << QStringList{"-?"} << Action::PrintHelp << "--help";
        QTest::addRow("--version")
            << QStringList{"--version"} << Action::PrintVersion << versionLine;
        QTest::addRow("-v") << QStringList{"-v"} << Action::PrintVersion << versionLine;
        QTest::addRow("help wins over version")
            << QStringList{"--version", "--help"} << Action::PrintHelp << "Optionen:";
        QTest::addRow("help beside a toolkit option")
            << QStringList{"-platform", "xcb", "--help"} << Action::PrintHelp << "Optionen:";
        QTest::addRow("unknown long option")
            << QStringList{"--frobnicate"} << Action::Reject << "Unbekannte Option „--frobnicate“.";
        QTest::addRow("unknown short option")
            << QStringList{"-x"} << Action::Reject << "Unbekannte Option „-x“.";
        QTest::addRow("unknown option with value")
            << QStringList{"--bogus=1"} << Action::Reject << "Unbekannte Option „--bogus“.";
        QTest::addRow("two unknown options") << QStringList{"--one", "--two"} << Action::Reject
                                             << "Unbekannte Optionen „--one“, „--two“.";
        QTest::addRow("unknown option beats help")
            << QStringList{"--help", "--bogus"} << Action::Reject << "„--bogus“";
        // A toolkit option that needs a value is an error of the parser when the value is missing,
        // not a flag passed on to the toolkit.
        QTest::addRow("toolkit option without its value")
            << QStringList{"-platform"} << Action::Reject << "Ungültige Befehlszeile: ";
        QTest::addRow("value for a flag")
            << QStringList{"--version=2"} << Action::Reject << "Ungültige Befehlszeile: ";
        QTest::addRow("stray word")
            << QStringList{"sicherung"} << Action::Reject << "Unerwartetes Argument „sicherung“.";
        QTest::addRow("run a set by id") << QStringList{"--run", "3"} << Action::RunSet << "3";
        QTest::addRow("run a set by name with blanks")
            << QStringList{"--run=Meine Bilder"} << Action::RunSet << "Meine Bilder";
        QTest::addRow("help wins over run")
            << QStringList{"--run", "3", "--help"} << Action::PrintHelp << "--run <Sicherung>";
        QTest::addRow("run without a set")
            << QStringList{"--run"} << Action::Reject << "Ungültige Befehlszeile: ";
        QTest::addRow("run with an empty set")
            << QStringList{"--run="} << Action::Reject << "--run braucht";
        // A second --run is rejected even when both name a set, and the message names the count of
        // sets given.
        QTest::addRow("two sets to run")
            << QStringList{"--run", "1", "--run", "2"} << Action::Reject << "nicht 2";
        QTest::addRow("list") << QStringList{"--list"} << Action::ListSets << "";
        QTest::addRow("run and list")
            << QStringList{"--run", "1", "--list"} << Action::Reject << "schließen einander aus";
        // After "--" every word is a plain argument, so "--help" there is rejected as a stray word
        // rather than shown as help.
        QTest::addRow("word after --")
            << QStringList{"--", "--help"} << Action::Reject << "Unerwartetes Argument „--help“.";
    }

    void parsing() {
        QFETCH(QStringList, arguments);
        QFETCH(Action, action);
        QFETCH(QString, textPart);
        // The parser gets the list as the program sees it, with the program path first. The rows
        // hold only the arguments after it.
        arguments.prepend(QStringLiteral("/usr/bin/movra9"));
        const CommandLineRequest request = parseCommandLine(arguments);
        QCOMPARE(request.action, action);
        QVERIFY2(request.text.contains(textPart), qPrintable(request.text));
        // A window start carries no text at all, and a version request carries exactly versionLine
        // rather than merely containing it.
        if (action == Action::OpenWindow)
            QVERIFY(request.text.isEmpty());
        if (action == Action::PrintVersion)
            QCOMPARE(request.text, versionLine);
        // A rejected -x, for example, reads "movra9: " followed by the message naming „-x“, with
        // the help hint at its end.
        if (action == Action::Reject) // every error shows the way to the help
            QVERIFY2(request.text.startsWith("movra9: ") &&
                         request.text.endsWith("„movra9 --help“ zeigt alle Optionen.\n"),
                     qPrintable(request.text));
    }

    // Only answers that need no window are run: version and help exit with 0, and an unknown
    // option exits with USAGE_ERROR_STATUS and writes its message to standard error alone.
    void programAnswersWithoutDisplay_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");

        QTest::addRow("--version") << QStringList{"--version"} << 0 << versionLine << "";
        // Help output is only checked at its start, the usage line.
        QTest::addRow("--help") << QStringList{"--help"} << 0 << "Aufruf: movra9 [Optionen]\n"
                                << "";
        QTest::addRow("unknown option") << QStringList{"--bogus"} << USAGE_ERROR_STATUS << ""
                                        << "Unbekannte Option „--bogus“.";
    }

    // No display, no platform chosen: a program that reached the toolkit would abort here.
    // The per-user folder stays unmade: answering the command line is no start.
    void programAnswersWithoutDisplay() {
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        QFETCH(QString, out);
        QFETCH(QString, err);
        // A fresh TempHome for each row keeps one row's files out of another row's check.
        TempHome home;
        QProcess p;
        p.setProcessEnvironment(withoutDisplay(home.path()));
        // MOVRA9_EXE is the built program's path, given as a string literal at compile time.
        p.start(QStringLiteral(MOVRA9_EXE), arguments);
        // Thirty seconds at most, so a program stuck on start-up fails this check instead of
        // holding up the suite.
        QVERIFY(p.waitForFinished(30000));
        const QString stdOut = QString::fromUtf8(p.readAllStandardOutput());
        const QString stdErr = QString::fromUtf8(p.readAllStandardError());
        // A toolkit that aborts for lack of a display ends the process by a signal, which shows
        // here as a crash exit rather than as a nonzero code.
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), status);
        // An empty expectation demands no output at all on that stream.
        if (out.isEmpty())
            QCOMPARE(stdOut, QString());
        else
            QVERIFY2(stdOut.startsWith(out), qPrintable(stdOut));
        if (err.isEmpty())
            QCOMPARE(stdErr, QString());
        else
            QVERIFY2(stdErr.contains(err), qPrintable(stdErr));
        // Checked after the process has exited, so any folder made during start-up would be seen.
        QVERIFY(!QFileInfo::exists(home.appDir()));
    }

    // The toolkit's own options still reach it: without a display, only "-platform" makes
    // the window start (the start-up's last trace line shows it was built).
    void toolkitOptionsReachTheToolkit() {
        TempHome home;
        QProcessEnvironment env = withoutDisplay(home.path());
        // Both host settings point at the local machine, so whatever the running window reaches
        // through them stays on this machine.
        env.insert(QStringLiteral("MOVRA9_PROBE_HOST"), QStringLiteral("127.0.0.1"));
        env.insert(QStringLiteral("MOVRA9_UPDATE_HOST"), QStringLiteral("127.0.0.1:9"));
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(MOVRA9_EXE),
                {QStringLiteral("-platform"), QStringLiteral("offscreen")});
        // waitForStarted only reports the launch; the output is read in the loop below.
        QVERIFY(p.waitForStarted());
        QByteArray out;
        // Output is gathered until the trace line appears or twenty seconds pass with no new data.
        // Without a display, a program that ignored "-platform" would abort before printing it.
        while (!out.contains("Log-Pfad: ") && p.waitForReadyRead(20000))
            out += p.readAllStandardOutput();
        // The window would keep running, so the process is killed and reaped before the check.
        p.kill();
        p.waitForFinished();
        QVERIFY2(out.contains("Log-Pfad: "), out.constData());
    }
};

// QTEST_GUILESS_MAIN builds only a QCoreApplication, so the test runner itself needs no display.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_command_line.moc"
