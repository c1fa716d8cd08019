// dvp serve: polls exactly as `dvp poll` does and serves the live page and its JSON API.

#include "host/cli/console.h"
#include "host/cli/help_text.h"
#include "host/cli/journal.h"
#include "host/commands.h"
#include "host/mqtt/mqtt_options.h"
#include "host/opcua/opcua_options.h"

#include <cstdio>

#ifndef DVP_HAVE_SERVE

int RunServe(const QStringList &)
{
    std::fprintf(stderr,
                 "dvp serve: this dvp was built without cpp-httplib or Chart.js, so it "
                 "cannot serve (build it with Debian's libcpp-httplib-dev and "
                 "libjs-chart.js: scripts/install-deps.sh --native-only)\n");
    return 2;
}

#else

#include "host/cli/stop_signals.h"
#include "host/driver/driver_api.h"
#include "host/gateway/gateway_options.h"
#include "host/gateway/modbus_gateway.h"
#include "host/poll/poll_options.h"
#include "host/poll/poll_output.h"
#include "host/poll/poll_runner.h"
#include "host/poll/poll_session.h"
#include "host/poll/rate_reader.h"
#include "host/serve/http_guard.h"
#include "host/serve/live_server.h"
#include "host/serve/live_state.h"
#include "host/serve/reload_signal.h"
#include "host/serve/serve_config.h"
#include "host/serve/service_notify.h"
#include "host/serve/write_log.h"
#ifdef DVP_HAVE_MQTT
#include "host/mqtt/mqtt_bridge.h"
#endif
#ifdef DVP_HAVE_OPCUA
#include "host/opcua/opcua_elements.h"
#include "host/opcua/opcua_server.h"
#endif

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <memory>

class MqttBridge;
class ElementTagSource;
class OpcuaServer;

namespace {

const char kDefaultHttp[] = "127.0.0.1:8080";

QCommandLineOption SetUpParser(QCommandLineParser &parser);

// How long a stop waits for the writes already handed to the driver: beyond, they are
// reported given up and the clients still waiting are answered 0x0B.
const int kStopGraceMs = 5000;
const int kServeWriteDeadlineMs = 5000;

void Say(FILE *to, const QString &line)
{
    const QString prefix
        = JournalPrefix(to == stderr ? JournalPriority::Error : JournalPriority::Event);
    std::fputs((prefix + line + QLatin1Char('\n')).toLocal8Bit().constData(), to);
    std::fflush(to);
}

QString StatusLine(const PollSession &session)
{
    const LineStats s = session.Stats();
    return QStringLiteral("scans=%1 lost=%2 given_up=%3 plc=%4")
        .arg(s.scans)
        .arg(s.linesLost)
        .arg(s.giveUps)
        .arg(QString::fromLatin1(PlcStateName(session.Elements().Plc(session.Now())))
                 .replace(QLatin1Char(' '), QLatin1Char('_')));
}

// The watchdog answers "is this process working": a ping goes out from the event loop (so a
// hung event loop stops them) when the poll thread turned since the last one (a request sent,
// a timeout counted, a reopen tried). A PLC that does not answer is a status, never a restart.
void StartWatchdog(QTimer *timer, const ServiceNotifier &notifier, const PollSession &session)
{
    if (notifier.WatchdogMs() <= 0)
        return;
    auto last = std::make_shared<qint64>(-1);
    QObject::connect(timer, &QTimer::timeout, [&notifier, &session, last] {
        const qint64 turns = session.LoopTurns();
        if (turns != *last) {
            *last = turns;
            notifier.WatchdogPing();
        }
    });
    timer->start(qMax(50, notifier.WatchdogMs() / 4));
}

// One journal line when the PLC's state changes: it answers, it does not, the line is lost.
class PlcJournal : public PollObserver
{
public:
    explicit PlcJournal(const PollSession &session)
        : m_session(session)
    {
    }
    void OnElementsChanged(const ElementChanges &changes) override
    {
        if (!changes.plcChanged || changes.plc == PlcState::Waiting)
            return;
        const QString line = changes.plc == PlcState::NoAnswer
            ? QStringLiteral("dvp serve: the PLC does not answer (nothing accepted for %1 s, "
                             "the stale age); its values are stale")
                  .arg(m_session.Elements().StaleAgeUs() / 1e6, 0, 'f', 1)
            : QStringLiteral("dvp serve: PLC %1").arg(QLatin1String(PlcStateName(changes.plc)));
        const JournalPriority priority
            = changes.plc == PlcState::Ok ? JournalPriority::Event : JournalPriority::Warning;
        JournalLine(priority, line);
    }

    // One line when a station of a multi-station line stops answering or answers again.
    void OnStationChanged(const StationStatus &station) override
    {
        if (!m_session.Settings().multiStation || station.state == StationState::Waiting
            || (station.state == StationState::Ok && station.marks == 0))
            return; // its first answer is no news
        const bool silent = station.state == StationState::NoAnswer;
        const QString line = silent
            ? QStringLiteral("dvp serve: station %1 does not answer (%2); its values are stale, "
                             "it is probed from now on")
                  .arg(station.station)
                  .arg(station.reason)
            : QStringLiteral("dvp serve: station %1 answers").arg(station.station);
        const JournalPriority priority = silent ? JournalPriority::Warning : JournalPriority::Event;
        std::fputs((JournalPrefix(priority) + line + QLatin1Char('\n')).toLocal8Bit().constData(),
                   stderr);
        std::fflush(stderr);
    }

private:
    const PollSession &m_session;
};

void Warn(const QString &line)
{
    JournalLine(JournalPriority::Warning, line);
}

// How the items of these options are read: stations and the driver's language.
ItemOptions ItemOptionsOf(const PollOptions &options)
{
    ItemOptions out;
    out.multiStation = options.settings.multiStation;
    out.defaultStation = options.settings.station;
    out.language = options.language;
    return out;
}

// The file's [[tag]] tables as tags, checked against each other and the items; *rates says
// what the session polls: every scan the items and the registers of the tags read every scan,
// on their own interval those of the tags with interval-ms. The front ends show the items
// (options->items) as elements and the tags as tags.
bool ResolveServeTags(const DriverApi &api, const ServeConfigFile &file, PollOptions *options,
                      QList<Tag> *tags, RatePlan *rates, QString *error)
{
    TagContext context;
    context.items = ItemOptionsOf(*options);
    context.scanDelayMs = options->settings.scanDelayMs;
    context.blockSize = options->settings.blockSize;
    context.isSigned = options->isSigned;
    const QString itemsPlace = !file.items.isEmpty() && file.items == options->itemTexts
        ? QStringLiteral("%1:%2:%3: poll.items")
              .arg(file.path)
              .arg(file.itemsLine)
              .arg(file.itemsColumn)
        : QStringLiteral("the command line");
    if (!ResolveTags(api, file.tags, context, tags, error)
        || !CheckTagNames(*tags, options->items, file.path, itemsPlace, error))
        return false;
    *rates = PlanPollRates(*tags, options->items);
    return true;
}

// For --check-config: the tags in force and the registers they share.
QString DescribeTags(const ServeConfigFile &file, const QList<Tag> &tags, const QList<Item> &items)
{
    if (tags.isEmpty())
        return QString();
    QString out = QStringLiteral("# %1 [[tag]] tables in force\n").arg(tags.size());
    for (const Tag &tag : tags) {
        out += QStringLiteral("#   %1  # %2:%3:%4\n")
                   .arg(DescribeTag(tag), file.path)
                   .arg(tag.line)
                   .arg(tag.column);
    }
    const RatePlan rates = PlanPollRates(tags, items);
    for (const RateGroup &g : rates.groups) {
        QStringList runs;
        for (const Item &item : g.items)
            runs << item.text;
        out += QStringLiteral("# read every %1 ms by one-shot reads: %2\n")
                   .arg(g.intervalMs)
                   .arg(runs.join(QLatin1Char(' ')));
    }
    const QStringList shared = SharedRegisters(tags, items);
    if (!shared.isEmpty())
        out += QStringLiteral("# registers shared (each read once, shown by each):\n");
    for (const QString &line : shared)
        out += QStringLiteral("#   %1\n").arg(line);
    return out;
}

// The running parts a reload can change: the poll list and the front ends' limits.
struct Running
{
    ConfigValues inForce; // the keys' values in force: the start's and those applied since
    const DriverApi &api;
    PollSession &session;
    LiveState &state;
    RateReader &rates;
    ModbusGateway *gateway = nullptr;
    MqttBridge *bridge = nullptr;
    ElementTagSource *opcuaTags = nullptr;
    OpcuaServer *opcuaServer = nullptr;
};

// Whether the part that takes `key` while running is there.
bool TakesLive(const Running &r, LiveChange change)
{
    switch (change) {
    case LiveChange::Items:
        return true;
    case LiveChange::Gateway:
        return r.gateway != nullptr;
    case LiveChange::Mqtt:
        return r.bridge != nullptr;
    case LiveChange::Opcua:
        return r.opcuaTags != nullptr;
    case LiveChange::Restart:
        break;
    }
    return false;
}

// The settings of a reload, read and checked as at the start; false with the error placed in
// the file.
bool ReadReloaded(const Running &r, QCommandLineParser &fresh, const QStringList &args,
                  ServeConfigFile *file, PollOptions *options, GatewayConfig *gatewayConfig,
                  MqttConfig *mqtt, OpcuaConfig *opcua, QList<Tag> *tags, RatePlan *rates,
                  QString *error)
{
    bool gatewayOn = false;
    bool ok = ParseServeArguments(fresh, args, file, error);
    // The gateway's clients and the tags make requests of their own: items are optional.
    options->workOptional = r.gateway != nullptr || !file->tags.isEmpty();
    ok = ok && ReadPollOptions(fresh, options, error)
        && ReadGatewayOptions(fresh, gatewayConfig, &gatewayOn, error)
        && ReadMqttOptions(fresh, mqtt, error) && ReadOpcuaOptions(fresh, opcua, error)
        && ResolveItems(r.api, options, error);
    if (ok && !ResolveServeTags(r.api, *file, options, tags, rates, error))
        return false; // placed in the file already
    if (ok && rates->cyclic.isEmpty() && rates->groups.isEmpty() && !r.gateway) {
        *error = QStringLiteral("poll.items: name the items to show (D100 X17:8 ...)");
        ok = false;
    }
#ifdef DVP_HAVE_MQTT
    if (ok && r.bridge) {
        ok = r.bridge->CheckItems(options->items, *mqtt, r.api, ItemOptionsOf(*options), error);
    }
#endif
#ifdef DVP_HAVE_OPCUA
    if (ok && r.opcuaTags)
        ok = r.opcuaTags->CheckWrites(*opcua, r.api, ItemOptionsOf(*options), options->items,
                                      error);
#endif
    if (!ok)
        *error = PlaceConfigError(*file, *error);
    return ok;
}

// SIGHUP: the config file read again and checked as at the start. The items and the front
// ends' limits apply at once; any other change is reported as needing a restart; a file that
// does not check leaves the settings in force. Writes and one-shot reads already asked for are
// untouched: a rebuild replaces only the cyclic read list.
void Reload(const QStringList &args, Running &r)
{
    QCommandLineParser fresh;
    SetUpParser(fresh);
    ServeConfigFile file;
    PollOptions options;
    GatewayConfig gatewayConfig;
    MqttConfig mqtt;
    OpcuaConfig opcua;
    QList<Tag> tags;
    RatePlan rates;
    QString error;
    if (!ReadReloaded(r, fresh, args, &file, &options, &gatewayConfig, &mqtt, &opcua, &tags,
                      &rates, &error)) {
        Warn(QStringLiteral("dvp serve: reload: %1; the settings in force are kept").arg(error));
        return;
    }
    QStringList applied;
    QStringList restart;
    bool itemsChanged = false;
    bool mqttChanged = false;
    bool opcuaChanged = false;
    const ConfigValues now = KeyValues(fresh, file);
    for (const QString &key : ChangedKeys(r.inForce, now)) {
        const LiveChange change = AppliesWhileRunning(key);
        const bool live = TakesLive(r, change);
        (live ? applied : restart) << key;
        if (live) {
            if (now.contains(key))
                r.inForce.insert(key, now.value(key));
            else
                r.inForce.remove(key);
        }
        itemsChanged = itemsChanged || (live && change == LiveChange::Items);
        mqttChanged = mqttChanged || (live && change == LiveChange::Mqtt);
        opcuaChanged = opcuaChanged || (live && change == LiveChange::Opcua);
    }
    if (r.gateway) {
        r.gateway->SetLimits(gatewayConfig);
        r.gateway->CloseDisallowed(); // a narrower access holds for those connected too
    }
    if (itemsChanged) {
        // With the gateway the poll list is its own: the items and the ranges it learned.
        // The tags read on their interval stay in the element table, off the read list.
        QList<Item> own;
        QVector<int> staleAges;
        RateReader::OwnReads(rates.groups, &own, &staleAges);
        r.session.SetOwnReads(own, staleAges);
        if (r.gateway)
            r.gateway->SetBaseItems(rates.cyclic);
        else
            r.session.Rebuild(rates.cyclic);
        r.rates.SetGroups(rates.groups);
        r.state.SetItems(options.items);
        r.state.SetTags(tags);
    }
#ifdef DVP_HAVE_MQTT
    if (r.bridge && (itemsChanged || mqttChanged)) {
        // Checked above against the same items and writes: it cannot refuse them now.
        if (!r.bridge->Reconfigure(options.items, mqtt, r.api, ItemOptionsOf(options), &error))
            Warn(QStringLiteral("dvp serve: reload: %1").arg(error));
        else if (itemsChanged)
            r.bridge->SetTags(tags);
    }
#else
    Q_UNUSED(mqttChanged);
#endif
#ifdef DVP_HAVE_OPCUA
    if (r.opcuaTags && (itemsChanged || opcuaChanged)) {
        // Checked above against the same items: the writes list cannot be refused now. The
        // server's nodes follow the new layout, and their access levels the new list.
        if (!r.opcuaTags->ResolveWrites(opcua, r.api, ItemOptionsOf(options), options.items,
                                        &error))
            Warn(QStringLiteral("dvp serve: reload: %1").arg(error));
        r.opcuaServer->Reload();
    }
#else
    Q_UNUSED(opcuaChanged);
#endif
    Say(stdout,
        QStringLiteral("dvp serve: reloaded %1: %2%3")
            .arg(fresh.value(QStringLiteral("config")).isEmpty()
                     ? QStringLiteral("(no --config)")
                     : fresh.value(QStringLiteral("config")),
                 applied.isEmpty()
                     ? QStringLiteral("nothing new applied")
                     : QStringLiteral("applied ") + applied.join(QStringLiteral(", ")),
                 restart.isEmpty()
                     ? QString()
                     : QStringLiteral("; needs a restart: ") + restart.join(QStringLiteral(", "))));
}

// Stops taking requests, then runs the event loop until the requests already handed to the
// session settle, for at most kStopGraceMs.
void DrainRequests(PollSession &session, ModbusGateway *gateway)
{
    // Every front end stops taking requests at this one moment; each request taken is then told
    // once with what became of it (served, given up, or expired: not sent).
    if (gateway)
        gateway->StopAccepting();
    session.StopTaking(kStopGraceMs);
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 1000 && gateway && gateway->Waiting() > 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (gateway)
        gateway->AnswerWaitingUnanswered();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

void AddServeOptions(QCommandLineParser &parser)
{
    AddWriteLogOptions(parser);
    parser.addOption(QCommandLineOption(
        { QStringLiteral("http") },
        QStringLiteral("where the page listens, ADDRESS:PORT; an address other than loopback "
                       "requires a token; port 0 picks a free one (default %1; with --modbus-tcp "
                       "and no --http, no page)")
            .arg(QLatin1String(kDefaultHttp)),
        QStringLiteral("ADDRESS:PORT")));
    parser.addOption(QCommandLineOption(
        { QStringLiteral("http-hosts") },
        QStringLiteral("further names the page is served under, comma-separated (a DNS name, a "
                       "proxy's or NAT's address): a request whose Host header names anything "
                       "else is refused with 403 (default: the --http address and the machine's "
                       "host name; for 0.0.0.0 or ::, localhost and the machine's own addresses "
                       "too)"),
        QStringLiteral("NAME,...")));
    parser.addOption(QCommandLineOption(
        { QStringLiteral("token") },
        QStringLiteral("the token every write and one-shot read must carry (default: none on "
                       "loopback, else one generated and printed at start)"),
        QStringLiteral("TOKEN")));
    parser.addOption(QCommandLineOption(
        { QStringLiteral("config") },
        QStringLiteral("read the settings from a TOML file (the keys below); an option on the "
                       "command line wins over its key"),
        QStringLiteral("FILE")));
    parser.addOption(QCommandLineOption(
        { QStringLiteral("check-config") },
        QStringLiteral("check FILE (and the command line) as --config would, print the settings "
                       "in force and exit: 0 sound, 2 not"),
        QStringLiteral("FILE")));
    parser.addOption(QCommandLineOption({ QStringLiteral("read-only") },
                                        QStringLiteral("serve the page and the Modbus TCP "
                                                       "gateway without writes")));
}

// Every option and argument of dvp serve, for its command line and for a config read again.
QCommandLineOption SetUpParser(QCommandLineParser &parser)
{
    parser.setApplicationDescription(
        QStringLiteral("Polls a PLC as dvp poll does and serves a live page of its values, trends, "
                       "line statistics and last transactions, with a write box per item and a "
                       "one-shot read, at http://%1/ unless --http says otherwise. The page "
                       "needs no network: its scripts are built into dvp.\n\n"
                       "With --modbus-tcp it is also a Modbus TCP gateway to the PLC: clients "
                       "read and write with the PLC's own addresses and functions, reads of "
                       "polled items come from the element table, writes go through the driver's "
                       "write queue. With --modbus-tcp and no --http the page is off; with "
                       "--modbus-tcp the items may be left out: the clients' reads make the "
                       "poll list.\n\n"
                       "With --opcua it is also an OPC UA server: every polled element a "
                       "Variable under Objects/DVP/LINE with its status code and source "
                       "timestamp, subscriptions, and writes answered once the PLC confirmed "
                       "them. With --opcua and no --http the page is off.\n\n"
                       "The config file's [[tag]] tables name tags: a register or two with a "
                       "type, a scale, a unit, limits and a poll rate; the page, its API and MQTT "
                       "show and write them by name in engineering units, Modbus TCP keeps the "
                       "PLC's registers.\n\n"
                       "SIGHUP (systemctl reload) reads the config file again: the items, the "
                       "tags, the Modbus TCP limits, MQTT's heartbeat, statistics interval and "
                       "writes list and the OPC UA writes list apply at once; any other key that "
                       "changed is named as needing a restart; a file that does not check changes "
                       "nothing.\n\n"
                       "Exit codes: 0 stopped cleanly with every item read and nothing given up; "
                       "1 anything given up, refused or still pending, an item never read, or "
                       "the line lost, or answers out of turn (the values cannot be trusted); 2 a "
                       "usage error, or the driver, the line or the address "
                       "could not be used.\n\n%2")
            .arg(QLatin1String(kDefaultHttp), ConfigKeysHelp()));
    const QCommandLineOption help = parser.addHelpOption();
    AddPollOptions(parser);
    AddServeOptions(parser);
    AddGatewayOptions(parser);
    AddMqttOptions(parser);
    AddOpcuaOptions(parser);
    parser.addPositionalArgument(QStringLiteral("ITEM"),
                                 QStringLiteral("items to show: D100 D100:8 X17 M1536:16 TV0 CV5 "
                                                "32CV200, 2/D100 with --multi-station"),
                                 QStringLiteral("ITEM..."));
    return help;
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
    const QCommandLineOption help = SetUpParser(parser);
    ServeConfigFile configFile;
    QString error;
    if (!ParseServeArguments(parser, NormalizeMqttArguments(args), &configFile, &error))
        return UsageError(command, error);
    const auto placed = [&configFile, &command](const QString &message) {
        return UsageError(command, PlaceConfigError(configFile, message));
    };
    if (parser.isSet(help)) {
        std::fputs(qPrintable(SubcommandHelp(parser, args.value(0))), stdout);
        return 0;
    }

    PollOptions options;
    // The gateway's clients and the tags make requests of their own: items are optional.
    options.workOptional = parser.isSet(QStringLiteral("modbus-tcp")) || !configFile.tags.isEmpty();
    if (!ReadPollOptions(parser, &options, &error))
        return placed(error);
    GatewayConfig gatewayConfig;
    bool gatewayOn = false;
    if (!ReadGatewayOptions(parser, &gatewayConfig, &gatewayOn, &error))
        return placed(error);
    MqttConfig mqtt;
    if (!ReadMqttOptions(parser, &mqtt, &error))
        return placed(error);
#ifndef DVP_HAVE_MQTT
    if (mqtt.enabled) {
#ifdef Q_OS_WIN
        PrintError(command,
                   QStringLiteral("dvp.exe has no --mqtt: there is no Windows build of "
                                  "libmosquitto, its MQTT client"));
#else
        PrintError(command,
                   QStringLiteral("this dvp was built without libmosquitto, so it has no --mqtt "
                                  "(build it with Debian's libmosquitto-dev: "
                                  "scripts/install-deps.sh --native-only)"));
#endif
        return 2;
    }
#endif
    OpcuaConfig opcua;
    if (!ReadOpcuaOptions(parser, &opcua, &error))
        return placed(error);
    if (opcua.enabled && !OpcuaSupported()) {
#ifdef Q_OS_WIN
        PrintError(command,
                   QStringLiteral("dvp.exe has no --opcua: there is no Windows build of "
                                  "open62541, its OPC UA stack"));
#else
        PrintError(command,
                   QStringLiteral("this dvp was built without open62541, so it has no --opcua"));
#endif
        return 2;
    }
    // The page is on unless another front end was asked for and the page was not.
    const bool httpOn
        = parser.isSet(QStringLiteral("http")) || (!gatewayOn && !mqtt.enabled && !opcua.enabled);
    if (options.itemTexts.isEmpty() && configFile.tags.isEmpty() && !gatewayOn)
        return placed(QStringLiteral("name the items to show (D100 X17:8 ...) or [[tag]] tables "
                                     "in a --config file"));
    // The page shows every register on its own row, in decimal, hex and binary.
    if (options.pairs != PairView::None)
        return UsageError(command,
                          QStringLiteral("the page shows each register on its own: --int32, "
                                         "--uint32 and --float are for dvp poll"));

    WriteLogOptions writeLogOptions;
    if (!ReadWriteLogOptions(parser, &writeLogOptions, &error))
        return placed(error);
    GuardConfig guard;
    const QString httpText = parser.isSet(QStringLiteral("http"))
        ? parser.value(QStringLiteral("http"))
        : QLatin1String(kDefaultHttp);
    if (!ParseHttpBind(httpText, &guard.bind, &error))
        return placed(error);
    if (!ParseHttpHosts(parser.value(QStringLiteral("http-hosts")), &guard.hosts, &error))
        return placed(error);
    LocalHostFacts(&guard);
    guard.readOnly = parser.isSet(QStringLiteral("read-only"));
    gatewayConfig.readOnly = guard.readOnly;
    // What is sound but likely a mistake: said by --check-config and at every start.
    QStringList warnings;
    if (gatewayOn && !GatewayExposureWarning(gatewayConfig).isEmpty())
        warnings << GatewayExposureWarning(gatewayConfig);
    bool tokenGenerated = false;
    if (parser.isSet(QStringLiteral("token"))) {
        guard.token = parser.value(QStringLiteral("token")).toUtf8();
        if (guard.token.size() < 8 || guard.token.contains(' '))
            return placed(QStringLiteral("--token: at least 8 characters and no spaces"));
    } else if (!guard.bind.loopback) {
        guard.token = GenerateToken();
        tokenGenerated = true;
    }

    DriverApi api;
    if (!api.Load(options.driverPath)) {
        PrintError(command, api.ErrorString());
        return 2;
    }
    if (!ResolveItems(api, &options, &error))
        return placed(error);
#ifdef DVP_HAVE_MQTT
    // Every rule of the start that needs no line, broker or port: --check-config runs them too.
    if (mqtt.enabled
        && !MqttBridge::CheckWrites(options.items, mqtt, guard.readOnly, api,
                                    ItemOptionsOf(options), &error))
        return placed(error);
#endif
    for (const QString &overlap : ItemOverlaps(options.items))
        warnings << QStringLiteral("poll.items: ") + overlap;
    for (const QString &warning : qAsConst(warnings))
        Warn(QStringLiteral("dvp serve: warning: ") + warning);
    QList<Tag> tags;
    RatePlan rates;
    if (!ResolveServeTags(api, configFile, &options, &tags, &rates, &error))
        return UsageError(command, error);
    if (parser.isSet(QStringLiteral("check-config"))) {
        std::fputs(qPrintable(DescribeSettings(parser, configFile)), stdout);
        std::fputs(qPrintable(DescribeTags(configFile, tags, options.items)), stdout);
        Say(stdout,
            QStringLiteral("dvp serve: %1 is sound%2")
                .arg(parser.value(QStringLiteral("check-config")),
                     warnings.isEmpty()
                         ? QString()
                         : QStringLiteral(", with %1 warning%2 (on stderr)")
                               .arg(warnings.size())
                               .arg(warnings.size() == 1 ? QString() : QStringLiteral("s"))));
        return 0;
    }

    PollSettings settings = options.settings;
    settings.maxScans = options.scans;
    // A service's writes have a deadline: none is carried out long after it was asked for.
    if (!parser.isSet(QStringLiteral("write-deadline-ms")))
        settings.writeDeadlineMs = kServeWriteDeadlineMs;
    PollSession session(api, settings);
    PlcJournal plcJournal(session);
    session.AddObserver(&plcJournal);
    WriteLog writeLog;
    if (!writeLog.Open(writeLogOptions, &error)) {
        PrintError(command, error);
        return 2;
    }
    session.AddObserver(&writeLog);
    // The tags read on their interval: in the element table, off the cyclic read list.
    QList<Item> ownReads;
    QVector<int> ownStaleAges;
    RateReader::OwnReads(rates.groups, &ownReads, &ownStaleAges);
    session.SetOwnReads(ownReads, ownStaleAges);
    session.SetItems(rates.cyclic);
    RateReader rateReader(session);
    rateReader.SetGroups(rates.groups);
    // The terminal gets what dvp poll prints besides its table: the settings line, --trace,
    // the writes and one-shot reads as they go, and the summary at the end.
    PollOutput output(options, session, false);
    session.AddObserver(&output);
    LiveState state(session, api, options.items, options.isSigned);
    state.SetTags(tags);
    session.AddObserver(&state);
    state.SetRecentWrites([&writeLog] { return writeLog.Recent(); });
    session.SetSnapshotHandler([&state](const Snapshot &snapshot) { state.OnSnapshot(snapshot); });

    std::unique_ptr<ModbusGateway> gateway;
    if (gatewayOn) {
        gateway = std::make_unique<ModbusGateway>(
            session, gatewayConfig, rates.cyclic,
            [&output](const QString &line) { output.PrintTrace(line); });
        session.AddObserver(gateway.get());
        ModbusGateway *g = gateway.get();
        state.SetGatewayStats([g] { return g->StatsObject(); });
    }

    // The addresses first: a port in use must not cost a PLC line that is then left at once.
    // The page's server (its worker threads and its gate) only with the page.
    std::unique_ptr<LiveServer> server;
    if (httpOn)
        server = std::make_unique<LiveServer>(session, state, guard);
    if (server && !server->Bind(&error)) {
        Say(stderr, error);
        return 2;
    }
    if (gateway && !gateway->Listen(&error)) {
        Say(stderr, error);
        return 2;
    }
#ifdef DVP_HAVE_MQTT
    // The broker next, before the line. A broker that refuses us (credentials, TLS) ends the
    // start at once: a setting to mend, said where the operator looks, at the start. A broker
    // that is away is one front end down: the others start, and it is connected when it comes.
    std::unique_ptr<MqttBridge> bridge;
    bool brokerAway = false;
    if (mqtt.enabled) {
        bridge = std::make_unique<MqttBridge>(
            session, mqtt, options.items,
            [&output](const Item &item, std::uint32_t value) {
                return output.NumericValue(item, value);
            },
            guard.readOnly);
        if (!bridge->ResolveWrites(api, ItemOptionsOf(options), &error))
            return placed(error);
        bridge->SetTags(tags);
        if (!bridge->Check(&error, &brokerAway)) {
            if (!brokerAway) {
                PrintError(command, error);
                return 2;
            }
            Warn(QStringLiteral("dvp serve: %1; dvp serve starts without the broker, serves "
                                "the other front ends, and connects when it comes")
                     .arg(error));
        }
        session.AddObserver(bridge.get());
        MqttBridge *b = bridge.get();
        state.SetMqttStats([b] { return b->StatsObject(); });
    }
#endif
#ifdef DVP_HAVE_OPCUA
    // The OPC UA server before the line too: an address in use ends the start at once.
    std::unique_ptr<ElementTagSource> opcuaTags;
    std::unique_ptr<OpcuaServer> opcuaServer;
    if (opcua.enabled) {
        opcua.readOnly = guard.readOnly;
        opcuaTags = std::make_unique<ElementTagSource>(session, settings, opcua, options.isSigned);
        if (!opcuaTags->ResolveWrites(opcua, api, ItemOptionsOf(options), options.items, &error))
            return UsageError(command, error);
        opcuaServer = std::make_unique<OpcuaServer>(
            *opcuaTags, opcua, [](JournalPriority priority, const QString &line) {
                JournalLine(priority, QStringLiteral("dvp serve: ") + line);
            });
        OpcuaServer *o = opcuaServer.get();
        opcuaTags->SetOnRelayout([o] { o->Reload(); });
        session.AddObserver(opcuaTags.get());
        if (!opcuaServer->Start(&error)) {
            Say(stderr, error);
            return 2;
        }
        state.SetOpcuaStats([o] { return o->StatsObject(); });
    }
#endif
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
    rateReader.Start();
    if (server)
        server->Start();
#ifdef DVP_HAVE_MQTT
    if (bridge && brokerAway) {
        bridge->StartWhenReachable();
    } else if (bridge) {
        if (!bridge->Start(&error)) {
            PrintError(command, error);
            if (gateway)
                gateway->Stop();
            if (server)
                server->Stop();
            session.Stop();
            return 2;
        }
        Say(stdout,
            QStringLiteral("dvp serve: publishing to %1")
                .arg(parser.value(QStringLiteral("mqtt"))));
    }
#endif

    // Under systemd (Type=notify): ready once the line is open and every front end listens;
    // the status every few seconds; the watchdog fed by the poll loop's progress. SIGTERM and
    // SIGHUP are taken before anything says dvp serve is up: a reload sent on the first line
    // of output, or on READY=1, must find its handler, not the signal's default (an exit).
    ServiceNotifier notifier;
    StopSignals stop([] { Quit(); });
    const QStringList normalized = NormalizeMqttArguments(args);
    Running running { KeyValues(parser, configFile), api, session, state, rateReader,
                      gateway.get(), nullptr };
#ifdef DVP_HAVE_MQTT
    running.bridge = bridge.get();
#endif
#ifdef DVP_HAVE_OPCUA
    running.opcuaTags = opcuaTags.get();
    running.opcuaServer = opcuaServer.get();
#endif
    ReloadSignal reload([&] {
        notifier.Reloading();
        Reload(normalized, running);
        notifier.Ready(StatusLine(session));
    });
    const QString url = server ? PageUrl(server->Bound()) : QString();
    if (server) {
        Say(stdout,
            QStringLiteral("dvp serve: the page is at %1%2")
                .arg(url, guard.readOnly ? QStringLiteral(" (read-only)") : QString()));
    }
    if (gateway) {
        Say(stdout,
            QStringLiteral("dvp serve: Modbus TCP at %1:%2%3")
                .arg(gatewayConfig.host)
                .arg(gateway->Port())
                .arg(guard.readOnly ? QStringLiteral(" (read-only)") : QString()));
    }
#ifdef DVP_HAVE_OPCUA
    if (opcuaServer) {
        Say(stdout,
            QStringLiteral("dvp serve: OPC UA at %1%2")
                .arg(opcuaServer->Url(),
                     guard.readOnly ? QStringLiteral(" (read-only)") : QString()));
    }
#endif
    if (httpOn && !guard.token.isEmpty()) {
        Say(stdout,
            QStringLiteral("dvp serve: token %1%2: writes and one-shot reads send it as "
                           "\"Authorization: Bearer TOKEN\"; %3#token=%1 hands it to the "
                           "page")
                .arg(QString::fromUtf8(guard.token),
                     tokenGenerated ? QStringLiteral(" (generated)") : QString(), url));
    }

    notifier.Ready(StatusLine(session));
    QTimer statusTimer;
    QObject::connect(&statusTimer, &QTimer::timeout,
                     [&notifier, &session] { notifier.Status(StatusLine(session)); });
    statusTimer.start(5000);
    QTimer watchdogTimer;
    StartWatchdog(&watchdogTimer, notifier, session);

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
    notifier.Stopping();
    statusTimer.stop();
    rateReader.Stop();
    DrainRequests(session, gateway.get());

    // Streams and waiting requests end first: nothing may reach the session once it stops.
    if (gateway)
        gateway->Stop();
    if (server)
        server->Stop();
#ifdef DVP_HAVE_MQTT
    if (bridge)
        bridge->Stop();
#endif
#ifdef DVP_HAVE_OPCUA
    if (opcuaServer)
        opcuaServer->Stop();
#endif
    output.Close();
    session.Stop();
    writeLog.Close();
    const Snapshot last = session.TakeSnapshot();
    const int exitCode = PollExitCode(session, last);
    output.End(last, exitCode);
    return exitCode;
}

#endif
