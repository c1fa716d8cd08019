// dvp replay: a recorded line session replayed against the driver, offline.

#include "host/cli/console.h"
#include "host/cli/help_text.h"
#include "host/commands.h"
#include "host/driver/driver_api.h"
#include "host/replay/recording_reader.h"
#include "host/replay/replayer.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTextStream>
#include <cstdio>

namespace {

void PrintSummary(QTextStream &out, const ReplaySummary &s, const RecordingReader &reader)
{
    out << QStringLiteral(
               "--- replay: %1 transactions (%2 accepted, %3 refused and repeated, %4 "
               "given up); host events: %5, callbacks: %6, polls with nothing to send: %7\n")
               .arg(s.transactions)
               .arg(s.accepted)
               .arg(s.refused)
               .arg(s.givenUp)
               .arg(s.events)
               .arg(s.callbacks)
               .arg(s.idlePolls);
    if (s.answersDiffering > 0)
        out << QStringLiteral("--- answers of the simulator that differ from the recorded ones: "
                              "%1\n")
                   .arg(s.answersDiffering);
    if (s.callbacksNotReached > 0)
        out << QStringLiteral("--- callbacks recorded at polls after the last one replayed, not "
                              "checked (the recording does not reach their poll): %1\n")
                   .arg(s.callbacksNotReached);
    if (s.cutShortByStop > 0 && !s.stoppedAtUntil)
        out << QStringLiteral("--- transaction %1 ended %2 ms after its request, before its "
                              "timeout: the session stopped while the request was on the line, "
                              "so its answer is what had arrived by then\n")
                   .arg(s.cutShortByStop)
                   .arg(s.cutShortAfterUs / 1000.0, 0, 'f', 1);
    if (s.diverged)
        out << "--- DIVERGED: the driver does not do what the recording shows\n";
    else if (s.stoppedAtUntil)
        out << QStringLiteral("--- stopped after transaction %1 as asked; no divergence up to "
                              "there\n")
                   .arg(s.transactions);
    else
        out << QStringLiteral(
                   "--- no divergence: every request, result and callback as recorded%1\n")
                   .arg(reader.EndedCleanly()
                            ? QString()
                            : QStringLiteral(" (the recording ends without its "
                                             "end line: the session was cut short)"));
}

} // namespace

int RunReplay(const QStringList &args)
{
    const QString command = args.value(0);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Replays a session recorded with `dvp poll --record FILE` against the "
                       "driver, without any line: the recorded settings, items and host events, "
                       "and each recorded answer handed to DataCom in turn. Stops at the first "
                       "request, result or callback that differs from the recording and shows "
                       "both sides. At the end prints the mirror values as `dvp poll --json` "
                       "does and a summary.\n\nExit codes: 0 no divergence; 1 a divergence; 2 a "
                       "usage error, a bad recording or a driver that does not load."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("FILE"),
                                 QStringLiteral("The recording (its parts FILE.1, FILE.2, ... "
                                                "follow by themselves)."));
    const QCommandLineOption driverOption(
        QStringLiteral("driver"),
        QStringLiteral("The driver library to replay against (default: the one beside dvp)."),
        QStringLiteral("PATH"));
    const QCommandLineOption traceOption(
        QStringLiteral("trace"), QStringLiteral("Show every replayed transaction, decoded."));
    const QCommandLineOption untilOption(
        QStringLiteral("until"),
        QStringLiteral("Stop after transaction N and print the mirror there (default: 0, the "
                       "whole recording)."),
        QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption simOption(
        QStringLiteral("against-sim"),
        QStringLiteral("Answer the requests from a fresh simulated PLC instead of the recorded "
                       "answers: a divergence then marks where the PLC answered otherwise than "
                       "a sound one."));
    parser.addOptions({ driverOption, traceOption, untilOption, simOption });
    if (!parser.parse(args))
        return UsageError(command, parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        QTextStream(stdout) << SubcommandHelp(parser, args.value(0));
        return 0;
    }
    const QStringList files = parser.positionalArguments();
    if (files.size() != 1)
        return UsageError(command, QStringLiteral("give one recording (dvp replay --help)"));
    bool ok = false;
    ReplayOptions options;
    options.until = parser.value(untilOption).toLongLong(&ok);
    if (!ok || options.until < 0)
        return UsageError(command,
                          QStringLiteral("--until wants a transaction number, not '%1'")
                              .arg(parser.value(untilOption)));
    options.trace = parser.isSet(traceOption);
    options.againstSim = parser.isSet(simOption);

    QTextStream out(stdout);
    QTextStream err(stderr);
    RecordingReader reader;
    QString error;
    if (!reader.Open(files.first(), &error))
        return UsageError(command, error);

    DriverApi api;
    if (!api.Load(parser.value(driverOption)))
        return UsageError(command, api.ErrorString());

    const RecordedSession &session = reader.Session();
    const QFileInfo driverFile(api.FileName());
    out << QStringLiteral("Replaying %1, recorded %2 with %3 (%4 bytes)\n")
               .arg(files.first(), session.started, session.driverFile)
               .arg(session.driverSize);
    out << QStringLiteral("  against %1 (%2 bytes)%3%4\n")
               .arg(driverFile.absoluteFilePath())
               .arg(driverFile.size())
               .arg(driverFile.size() != session.driverSize ? QStringLiteral(", another build")
                                                            : QString())
               .arg(options.againstSim ? QStringLiteral(", answers from a fresh simulated PLC")
                                       : QString());
    if (session.part > 0)
        out << QStringLiteral("  from part %1 on, transaction %2, where the session rebuilt its "
                              "read list: the mirror starts empty there\n")
                   .arg(session.part)
                   .arg(session.firstTx);
    out.flush();

    Replayer replayer(api, options, out);
    const int code = replayer.Run(reader, &error);
    for (const QString &warning : reader.Warnings())
        err << "dvp replay: warning: " << warning << '\n';
    err.flush();
    if (code == 2) {
        out.flush();
        return UsageError(command, error);
    }
    out << QJsonDocument(replayer.MirrorJson()).toJson(QJsonDocument::Compact) << '\n';
    PrintSummary(out, replayer.Summary(), reader);
    out.flush();
    return code;
}
