#ifndef DVP_HOST_CLI_HELP_TEXT_H
#define DVP_HOST_CLI_HELP_TEXT_H

// The --help text of a subcommand. QCommandLineParser names the program by the executable's
// path; a subcommand's usage line names it as typed, "dvp poll".

#include <QCommandLineParser>
#include <QString>

QString SubcommandHelp(const QCommandLineParser &parser, const QString &command);

#endif // DVP_HOST_CLI_HELP_TEXT_H
