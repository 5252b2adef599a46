/*
 * Turns the raw arguments into a single CommandLineRequest before any application object exists.
 * parseCommandLine registers the program's own options together with the toolkit's options, hidden
 * from help, so that toolkit options are accepted rather than rejected as unknown. It then decides
 * in a fixed order: parse errors, help, version, stray words, the --run/--list conflict, the --run
 * value, then --list. With none of these it asks for the window. answerCommandLine prints the text
 * of the text-only answers and picks the exit status.
 */
#include "command_line.h"

#include "app_paths.h"
#include "const.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

#include <cstdio>

namespace {

const QString programName = QString::fromLatin1(app_paths::APP_NAME);

// The toolkit reads these itself when the window starts (QGuiApplication, QApplication);
// they must pass here, or `movra9 -platform offscreen` would stop working.
struct ToolkitOption {
    const char* name;
    bool takesValue;
};
// takesValue gives the option a value name, which makes the parser consume the following word as
// its value, so `-style fusion` does not leave "fusion" behind as a stray positional argument.
constexpr ToolkitOption toolkitOptions[] = {
    {"platform", true},        {"platformpluginpath", true},
    {"platformtheme", true},   {"plugin", true},
    {"qwindowgeometry", true}, {"qwindowicon", true},
    {"qwindowtitle", true},    {"session", true},
    {"display", true},         {"geometry", true},
    {"style", true},           {"stylesheet", true},
    {"qmljsdebugger", true},   {"reverse", false},
    {"widgetcount", false},
};

QString usageLine() {
    return QStringLiteral("Aufruf: %1 [Optionen]").arg(programName);
}

QString helpText() {
    return usageLine() + QStringLiteral("\n\n") +
           QStringLiteral("%1 sichert die Quellordner deiner Sicherungssätze in ihre Zielordner.\n"
                          "Ohne Optionen öffnet sich das Hauptfenster.\n\n")
               .arg(QString::fromLatin1(TITELINFO)) +
           QStringLiteral("Optionen:\n"
                          "  -h, --help     Zeigt diese Hilfe an und beendet das Programm.\n"
                          "  -v, --version  Zeigt die Programmversion an und beendet das "
                          "Programm.\n"
                          "  --run <Sicherung>\n"
                          "                 Führt die Sicherung ohne Fenster aus, wie „Start“ im\n"
                          "                 Sicherungsfenster; <Sicherung> ist ihre Si-id oder ihr\n"
                          "                 genauer Name. Exit-Status: 0 alles gesichert, 1 ein\n"
                          "                 Quellordner mit Fehler oder Einträge nicht gesichert,\n"
                          "                 2 nicht gestartet, 130 abgebrochen (Strg+C, SIGTERM).\n"
                          "  --list         Listet die Sicherungen mit ihrer letzten Sicherung.\n\n"
                          "Optionen des Qt-Toolkits wie -platform <Name> oder -style <Name>\n"
                          "gehen an das Fenster weiter.\n");
}

// The argument as the user typed it, for the error message.
QString typedOption(const QStringList& arguments, const QString& name) {
    // mid(1) skips the program's name in the first slot.
    for (const QString& argument : arguments.mid(1)) {
        // Drops any "=value" and all leading dashes, so "--foo=1", "-foo" and "foo" all reduce to
        // "foo". Only an argument that began with a dash is reported, in its typed form without
        // the value: "--foo=1" becomes "--foo".
        QString bare = argument.section(QLatin1Char('='), 0, 0);
        while (bare.startsWith(QLatin1Char('-')))
            bare.remove(0, 1);
        if (bare == name && argument.startsWith(QLatin1Char('-')))
            return argument.section(QLatin1Char('='), 0, 0);
    }
    // When no argument matches, the name is shown as a long option.
    return QStringLiteral("--") + name;
}

CommandLineRequest reject(const QString& reason) {
    // The message names the program, gives the reason, then the usage line with a pointer to
    // --help, ending in a newline.
    return {CommandLineRequest::Action::Reject,
            QStringLiteral("%1: %2\n%3 – „%1 --help“ zeigt alle Optionen.\n")
                .arg(programName, reason, usageLine())};
}

} // namespace

CommandLineRequest parseCommandLine(const QStringList& arguments) {
    QCommandLineParser parser;
    // "-platform" is one option to the toolkit, not six letters.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help(
        QStringList{QStringLiteral("h"), QStringLiteral("help"), QStringLiteral("?")});
    const QCommandLineOption version(QStringList{QStringLiteral("v"), QStringLiteral("version")});
    const QCommandLineOption run(QStringLiteral("run"), QString(), QStringLiteral("Sicherung"));
    const QCommandLineOption list(QStringLiteral("list"));
    parser.addOption(help);
    parser.addOption(version);
    parser.addOption(run);
    parser.addOption(list);
    for (const ToolkitOption& toolkit : toolkitOptions) {
        QCommandLineOption option(QString::fromLatin1(toolkit.name));
        if (toolkit.takesValue)
            option.setValueName(QStringLiteral("Wert"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }

    // parse() only reports failure and never exits the process, so every error comes back as a
    // Reject request. It fails on unknown options and on an option that is missing its value.
    if (!parser.parse(arguments)) {
        const QStringList unknown = parser.unknownOptionNames();
        // Without unknown names, the failure is of another kind, such as --run with no value, and
        // the parser's own text explains it.
        if (unknown.isEmpty())
            return reject(QStringLiteral("Ungültige Befehlszeile: ") + parser.errorText());
        QStringList typed;
        for (const QString& name : unknown)
            typed << QStringLiteral("„") + typedOption(arguments, name) + QStringLiteral("“");
        // Singular or plural wording, with every unknown option quoted as typed and joined by
        // commas.
        return reject((unknown.size() == 1 ? QStringLiteral("Unbekannte Option ")
                                           : QStringLiteral("Unbekannte Optionen ")) +
                      typed.join(QStringLiteral(", ")) + QLatin1Char('.'));
    }
    // Help is checked before version and before any further validation, so `--help --run x` or
    // `--help foo` still prints help.
    if (parser.isSet(help))
        return {CommandLineRequest::Action::PrintHelp, helpText()};
    if (parser.isSet(version))
        return {CommandLineRequest::Action::PrintVersion,
                QStringLiteral("%1 %2\n").arg(QString::fromLatin1(TITELINFO),
                                              QString::fromLatin1(AKTVERS))};
    // The program opens no files: a stray word is more likely a mistyped option.
    if (!parser.positionalArguments().isEmpty())
        return reject(QStringLiteral("Unerwartetes Argument „%1“.")
                          .arg(parser.positionalArguments().constFirst()));
    // The two headless actions are checked against each other before either value is looked at.
    if (parser.isSet(run) && parser.isSet(list))
        return reject(QStringLiteral("--run und --list schließen einander aus."));
    if (parser.isSet(run)) {
        const QStringList sets = parser.values(run);
        // Repeating the option counts every value: `--run a --run b` is rejected with the count 2.
        if (sets.size() > 1)
            return reject(QStringLiteral("--run nimmt eine Sicherung, nicht %1.").arg(sets.size()));
        // A value of only spaces is rejected, but an accepted value is passed on untrimmed.
        if (sets.constFirst().trimmed().isEmpty())
            return reject(QStringLiteral("--run braucht die Si-id oder den Namen einer Sicherung."));
        return {CommandLineRequest::Action::RunSet, sets.constFirst()};
    }
    if (parser.isSet(list))
        return {CommandLineRequest::Action::ListSets, QString()};
    // The default request is OpenWindow with empty text.
    return {};
}

QStringList commandLineArguments(int argc, char* argv[]) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

int answerCommandLine(const CommandLineRequest& request) {
    const bool failed = request.action == CommandLineRequest::Action::Reject;
    const QByteArray text = request.text.toLocal8Bit();
    // A rejection goes to standard error and every other request to standard output, encoded back
    // to the local 8-bit encoding.
    std::FILE* stream = failed ? stderr : stdout;
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stream);
    // Flushing makes sure the text is written before the caller returns the status and the process
    // ends.
    std::fflush(stream);
    return failed ? USAGE_ERROR_STATUS : 0;
}
