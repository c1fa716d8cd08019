// dvp serve: polls exactly as `dvp poll` does and serves the live page and its JSON API.

#include "host/cli/console.h"
#include "host/cli/help_text.h"
#include "host/commands.h"

#include <cstdio>

#ifndef DVP_HAVE_SERVE

int RunServe(const QStringList &)
{
    std::fprintf(stderr, "dvp serve: this dvp was built without cpp-httplib, so it cannot serve\n");
    return 2;
}

#else

#include "host/driver/driver_api.h"
#include "host/poll/poll_options.h"
#include "host/poll/poll_output.h"
#include "host/poll/poll_runner.h"
#include "host/poll/poll_session.h"
#include "host/serve/http_guard.h"
#include "host/serve/live_server.h"
#include "host/serve/live_state.h"
#include "host/sim/stop_signals.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTimer>

namespace {

const char kDefaultHttp[] = "127.0.0.1:8080";

void Say(FILE *to, const QString &line)
{
    std::fputs((line + QLatin1Char('\n')).toLocal8Bit().constData(), to);
    std::fflush(to);
}

void AddServeOptions(QCommandLineParser &parser)
{
    parser.addOption(QCommandLineOption(
        { QStringLiteral("http") },
        QStringLiteral("where the page listens, ADDRESS:PORT; an address other than loopback "
                       "requires a token; port 0 picks a free one (default %1)")
            .arg(QLatin1String(kDefaultHttp)),
        QStringLiteral("ADDRESS:PORT")));
    parser.addOption(QCommandLineOption(
        { QStringLiteral("token") },
        QStringLiteral("the token every write and one-shot read must carry (default: none on "
                       "loopback, else one generated and printed at start)"),
        QStringLiteral("TOKEN")));
    parser.addOption(QCommandLineOption({ QStringLiteral("read-only") },
                                        QStringLiteral("serve the page without writes")));
}

void Quit()
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), "quit", Qt::QueuedConnection);
}

} // namespace

int RunServe(const QStringList &args)
{
    const QString command = args.value(0);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Polls a PLC as dvp poll does and serves a live page of its values, trends, "
                       "line statistics and last transactions, with a write box per item and a "
                       "one-shot read, at http://%1/ unless --http says otherwise. The page "
                       "needs no network: its scripts are built into dvp.\n\n"
                       "Exit codes: 0 stopped cleanly with every item read and nothing given up; "
                       "1 anything given up, refused or still pending, an item never read, or "
                       "the line lost; 2 a usage error, or the driver, the line or the address "
                       "could not be used.")
            .arg(QLatin1String(kDefaultHttp)));
    const QCommandLineOption help = parser.addHelpOption();
    AddPollOptions(parser);
    AddServeOptions(parser);
    parser.addPositionalArgument(QStringLiteral("ITEM"),
                                 QStringLiteral("items to show: D100 D100:8 X17 M1536:16 TV0 CV5 "
                                                "32CV200, 2/D100 with --multi-station"),
                                 QStringLiteral("ITEM..."));
    if (!parser.parse(args))
        return UsageError(command, parser.errorText());
    if (parser.isSet(help)) {
        std::fputs(qPrintable(SubcommandHelp(parser, args.value(0))), stdout);
        return 0;
    }

    PollOptions options;
    QString error;
    if (!ReadPollOptions(parser, &options, &error))
        return UsageError(command, error);
    if (options.itemTexts.isEmpty())
        return UsageError(command, QStringLiteral("name the items to show (D100 X17:8 ...)"));
    // The page shows every register on its own row, in decimal, hex and binary.
    if (options.pairs != PairView::None)
        return UsageError(command,
                          QStringLiteral("the page shows each register on its own: --int32, "
                                         "--uint32 and --float are for dvp poll"));

    GuardConfig guard;
    const QString httpText = parser.isSet(QStringLiteral("http"))
        ? parser.value(QStringLiteral("http"))
        : QLatin1String(kDefaultHttp);
    if (!ParseHttpBind(httpText, &guard.bind, &error))
        return UsageError(command, error);
    guard.readOnly = parser.isSet(QStringLiteral("read-only"));
    bool tokenGenerated = false;
    if (parser.isSet(QStringLiteral("token"))) {
        guard.token = parser.value(QStringLiteral("token")).toUtf8();
        if (guard.token.size() < 8 || guard.token.contains(' '))
            return UsageError(command,
                              QStringLiteral("--token: at least 8 characters and no spaces"));
    } else if (!guard.bind.loopback) {
        guard.token = GenerateToken();
        tokenGenerated = true;
    }

    DriverApi api;
    if (!PreparePolling(&options, &api, args.value(0)))
        return 2;

    PollSettings settings = options.settings;
    settings.maxScans = options.scans;
    PollSession session(api, settings);
    session.SetItems(options.items);
    // The terminal gets what dvp poll prints besides its table: the settings line, --trace,
    // the writes and one-shot reads as they go, and the summary at the end.
    PollOutput output(options, session, false);
    session.AddObserver(&output);
    LiveState state(session, api, options.items, options.isSigned);
    session.AddObserver(&state);
    session.SetSnapshotHandler([&state](const Snapshot &snapshot) { state.OnSnapshot(snapshot); });

    // The address first: a port in use must not cost a PLC line that is then left at once.
    LiveServer server(session, state, guard);
    if (!server.Bind(&error)) {
        Say(stderr, error);
        return 2;
    }
    for (const TimedRequest &r : qAsConst(options.requests)) {
        if (r.isWrite)
            session.QueueWrite(r.write);
        else
            session.QueueReadOnce(r.item);
    }
    output.Begin();
    if (!session.Start(&error)) {
        PrintError(command, error);
        return 2;
    }
    server.Start();

    const QString url = PageUrl(server.Bound());
    Say(stdout,
        QStringLiteral("dvp serve: the page is at %1%2")
            .arg(url, guard.readOnly ? QStringLiteral(" (read-only)") : QString()));
    if (!guard.token.isEmpty()) {
        Say(stdout,
            QStringLiteral("dvp serve: token %1%2: writes and one-shot reads send it as "
                           "\"Authorization: Bearer TOKEN\"; %3#token=%1 hands it to the "
                           "page")
                .arg(QString::fromUtf8(guard.token),
                     tokenGenerated ? QStringLiteral(" (generated)") : QString(), url));
    }

    StopSignals stop([] { Quit(); });
    if (options.seconds > 0)
        QTimer::singleShot(static_cast<int>(options.seconds * 1000), QCoreApplication::instance(),
                           &Quit);
    QTimer scanWatch;
    if (options.scans > 0) {
        QObject::connect(&scanWatch, &QTimer::timeout, [&] {
            if (session.Scans() >= options.scans && session.RequestsSettled())
                Quit();
        });
        scanWatch.start(50);
    }
    QCoreApplication::exec();

    // Streams and waiting requests end first: nothing may reach the session once it stops.
    server.Stop();
    output.Close();
    session.Stop();
    const Snapshot last = session.TakeSnapshot();
    const int exitCode = PollExitCode(session, last);
    output.End(last, exitCode);
    return exitCode;
}

#endif
