#ifndef DVP_HOST_CLI_HELP_TEXT_H
#define DVP_HOST_CLI_HELP_TEXT_H

// The --help text of a subcommand. QCommandLineParser names the program by the executable's
// path; a subcommand's usage line names it as typed, "dvp poll".

#include <QCommandLineParser>
#include <QString>

QString SubcommandHelp(const QCommandLineParser &parser, const QString &command);

// What every subcommand does first: parses args (args[0] is the subcommand), and answers a
// parse error (its usage line, exit 2) or --help (the help text, exit 0) itself, as also, unless
// `positionals`, any positional argument. False when it answered, with *exitCode to return.
bool ParseSubcommand(QCommandLineParser &parser, const QStringList &args, bool positionals,
                     int *exitCode);

#endif // DVP_HOST_CLI_HELP_TEXT_H
