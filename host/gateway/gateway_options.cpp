#include "host/gateway/gateway_options.h"

namespace {

struct NumberOption
{
    const char *name;
    const char *valueName;
    const char *help;
    int min;
    int max;
    int scale; // the option's unit in the config's (1000 for seconds kept as ms)
    int GatewayConfig::*field;
};

// clang-format off
const NumberOption kNumberOptions[] = {
    { "modbus-max-clients", "N", "Modbus TCP connections at once; beyond, a client is closed and logged (default 32)", 1, 1024, 1, &GatewayConfig::maxClients },
    { "modbus-max-inflight", "N", "requests of one connection waiting for their answer; beyond, the connection is not read until answers go out (default 16)", 1, 256, 1, &GatewayConfig::maxInFlight },
    { "modbus-idle", "SECONDS", "a Modbus TCP connection with no request for this long is closed (default 60)", 1, 86400, 1000, &GatewayConfig::idleMs },
    { "max-age", "MS", "a Modbus TCP read is answered from the element table only when its elements were read within this, beside being good by the stale age (default: the stale age alone)", 1, 3600000, 1, &GatewayConfig::maxAgeMs },
    { "modbus-answer-ms", "MS", "every Modbus TCP request is answered within this: from the PLC, or exception 0B; a write not on the line by then is never sent (default 1500)", 100, 600000, 1, &GatewayConfig::answerMs },
    { "modbus-learn", "N", "ranges the clients keep reading that join the poll list, at most (default 32; 0: none)", 0, 1024, 1, &GatewayConfig::learnMax },
    { "modbus-learn-ttl", "SECONDS", "a learned range nobody read for this long leaves the poll list (default 60)", 1, 86400, 1000, &GatewayConfig::learnTtlMs },
    { "modbus-threads", "N", "threads serving the Modbus TCP connections (default 0: one per usable core, at most 8)", 0, 64, 1, &GatewayConfig::ioThreads },
};
// clang-format on

} // namespace

void AddGatewayOptions(QCommandLineParser &parser)
{
    parser.addOption(QCommandLineOption(
        { QStringLiteral("modbus-tcp") },
        QStringLiteral("serve Modbus TCP at [ADDRESS:]PORT (ADDRESS 127.0.0.1 unless given; "
                       "port 0 picks a free one); the unit id is the station"),
        QStringLiteral("[ADDRESS:]PORT")));
    parser.addOption(QCommandLineOption(
        { QStringLiteral("modbus-allow") },
        QStringLiteral("only Modbus TCP clients from these addresses or ADDRESS/BITS, "
                       "comma-separated (default: every client that reaches the address)"),
        QStringLiteral("CIDR,...")));
    for (const NumberOption &o : kNumberOptions) {
        parser.addOption(QCommandLineOption(QStringList { QLatin1String(o.name) },
                                            QLatin1String(o.help), QLatin1String(o.valueName)));
    }
}

bool ReadGatewayOptions(const QCommandLineParser &parser, GatewayConfig *config, bool *enabled,
                        QString *error)
{
    *enabled = parser.isSet(QStringLiteral("modbus-tcp"));
    QStringList names { QStringLiteral("modbus-allow") };
    for (const NumberOption &o : kNumberOptions)
        names << QLatin1String(o.name);
    for (const QString &name : qAsConst(names)) {
        if (!*enabled && parser.isSet(name)) {
            *error = QStringLiteral("--%1 is an option of the Modbus TCP gateway: give "
                                    "--modbus-tcp [ADDRESS:]PORT too")
                         .arg(name);
            return false;
        }
    }
    if (*enabled && !ParseGatewayBind(parser.value(QStringLiteral("modbus-tcp")), config, error))
        return false;
    if (parser.isSet(QStringLiteral("modbus-allow"))
        && !ParseAllowList(parser.value(QStringLiteral("modbus-allow")), config, error))
        return false;
    for (const NumberOption &o : kNumberOptions) {
        const QString name = QLatin1String(o.name);
        if (!parser.isSet(name))
            continue;
        bool ok = false;
        const int value = parser.value(name).toInt(&ok);
        if (!ok || value < o.min || value > o.max) {
            *error = QStringLiteral("--%1: '%2' is not a whole number from %3 to %4")
                         .arg(name, parser.value(name))
                         .arg(o.min)
                         .arg(o.max);
            return false;
        }
        config->*o.field = value * o.scale;
    }
    return true;
}

QString GatewayExposureWarning(const GatewayConfig &config)
{
    if (config.address.isLoopback() || config.readOnly || !config.allow.isEmpty())
        return QString();
    return QStringLiteral("the Modbus TCP gateway listens on %1:%2 with writes on and no "
                          "--modbus-allow: any host that reaches it can write to the PLC (Modbus "
                          "TCP has no authentication); name the clients with --modbus-allow "
                          "(modbus_tcp.allow) or give --read-only")
        .arg(config.host)
        .arg(config.port);
}
