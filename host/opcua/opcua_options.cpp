#include "host/opcua/opcua_options.h"

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QUrl>

namespace {

QCommandLineOption Option(const char *name, const QString &description,
                          const char *valueName = nullptr)
{
    QCommandLineOption option = valueName
        ? QCommandLineOption(QString::fromLatin1(name), description, QString::fromLatin1(valueName))
        : QCommandLineOption(QString::fromLatin1(name), description);
#ifndef DVP_HAVE_OPCUA
    // A dvp without open62541 knows the options only to say it has no OPC UA.
    option.setFlags(QCommandLineOption::HiddenFromHelp);
#endif
    return option;
}

// A whole number in [min, max] from an option; false with *error naming it and the unit.
bool ReadWhole(const QCommandLineParser &parser, const char *name, const char *unit, int min,
               int max, int *out, QString *error)
{
    const QString option = QString::fromLatin1(name);
    if (!parser.isSet(option))
        return true;
    bool ok = false;
    const int value = parser.value(option).toInt(&ok);
    if (!ok || value < min || value > max) {
        *error = QStringLiteral("--%1: a whole number of %2 from %3 to %4, not '%5'")
                     .arg(option, QLatin1String(unit))
                     .arg(min)
                     .arg(max)
                     .arg(parser.value(option));
        return false;
    }
    *out = value;
    return true;
}

} // namespace

bool IsLoopbackHost(const QString &host)
{
    if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

namespace {

bool ValidLineName(const QString &name)
{
    if (name.isEmpty() || name.size() > 64)
        return false;
    for (const QChar c : name)
        if (c < QLatin1Char(' ') || c == QLatin1Char('/') || c == QLatin1Char('.'))
            return false;
    return true;
}

bool ReadableFile(const char *option, const QString &path, QString *error)
{
    const QFileInfo info(path);
    if (!info.isFile() || !info.isReadable()) {
        *error = QStringLiteral("--%1: cannot read '%2'").arg(QLatin1String(option), path);
        return false;
    }
    return true;
}

bool ReadSecurity(const QCommandLineParser &parser, OpcuaConfig *config, QString *error)
{
    const QString security = QStringLiteral("opcua-security");
    if (parser.isSet(security)) {
        config->allowNone = config->allowSign = config->allowEncrypt = false;
        for (const QString &value : parser.values(security))
            for (const QString &part : value.split(QLatin1Char(','))) {
                const QString mode = part.trimmed();
                if (mode == QStringLiteral("none"))
                    config->allowNone = true;
                else if (mode == QStringLiteral("sign"))
                    config->allowSign = true;
                else if (mode == QStringLiteral("encrypt"))
                    config->allowEncrypt = true;
                else {
                    *error = QStringLiteral("--opcua-security: none, sign or encrypt, not '%1'")
                                 .arg(mode);
                    return false;
                }
            }
    }
    if (config->enabled && !IsLoopbackHost(config->host)
        && (config->allowNone || !config->Secure())) {
        *error = QStringLiteral("--opcua: %1 is not a loopback address: it needs "
                                "--opcua-security sign or encrypt, without none")
                     .arg(config->host);
        return false;
    }
    const auto value
        = [&parser](const char *name) { return parser.value(QString::fromLatin1(name)); };
    config->certFile = value("opcua-cert");
    config->keyFile = value("opcua-key");
    if (config->certFile.isEmpty() != config->keyFile.isEmpty()) {
        *error = QStringLiteral("--opcua-cert and --opcua-key go together");
        return false;
    }
    if (!config->certFile.isEmpty()
        && (!ReadableFile("opcua-cert", config->certFile, error)
            || !ReadableFile("opcua-key", config->keyFile, error)))
        return false;
    config->stateDir = value("opcua-state-dir");
    if (config->stateDir.isEmpty())
        config->stateDir = qEnvironmentVariableIsSet("STATE_DIRECTORY")
            ? qEnvironmentVariable("STATE_DIRECTORY").section(QLatin1Char(':'), 0, 0)
            : QDir::homePath() + QStringLiteral("/.local/state/dvp");
    config->trustDir = value("opcua-trust-dir");
    if (!config->trustDir.isEmpty() && !QFileInfo(config->trustDir).isDir()) {
        *error = QStringLiteral("--opcua-trust-dir: '%1' is not a folder").arg(config->trustDir);
        return false;
    }
    config->usersFile = value("opcua-users");
    if (!config->usersFile.isEmpty() && !ReadableFile("opcua-users", config->usersFile, error))
        return false;
    const QString anonymous = value("opcua-anonymous");
    if (!anonymous.isEmpty()) {
        if (anonymous != QStringLiteral("on") && anonymous != QStringLiteral("off")) {
            *error = QStringLiteral("--opcua-anonymous: on or off, not '%1'").arg(anonymous);
            return false;
        }
        config->anonymous = anonymous == QStringLiteral("on");
    }
    if (!config->anonymous && config->usersFile.isEmpty()) {
        *error = QStringLiteral("--opcua-anonymous off needs --opcua-users: no one could log in");
        return false;
    }
    return true;
}

} // namespace

bool OpcuaSupported()
{
#ifdef DVP_HAVE_OPCUA
    return true;
#else
    return false;
#endif
}

void AddOpcuaOptions(QCommandLineParser &parser)
{
    parser.addOption(Option("opcua",
                            QStringLiteral("serve the line as an OPC UA server: "
                                           "opc.tcp://127.0.0.1:4840 (loopback only; port 0 takes "
                                           "a free one); the tags under Objects/DVP/LINE/"),
                            "URL"));
    parser.addOption(Option("opcua-line",
                            QStringLiteral("the line's folder name under Objects/DVP (default "
                                           "'line')"),
                            "NAME"));
    parser.addOption(Option("opcua-writes",
                            QStringLiteral("tags an OPC UA client may write, comma-separated and "
                                           "repeatable (D100,M0), or 'all'; default none "
                                           "(Bad_NotWritable)"),
                            "TAGS"));
    parser.addOption(Option("opcua-max-sessions",
                            QStringLiteral("OPC UA sessions at once, at most (default 32)"), "N"));
    parser.addOption(Option("opcua-max-subscriptions",
                            QStringLiteral("subscriptions per OPC UA session, at most (default "
                                           "16)"),
                            "N"));
    parser.addOption(Option("opcua-max-monitored-items",
                            QStringLiteral("monitored items per subscription, at most (default "
                                           "10000)"),
                            "N"));
    parser.addOption(Option("opcua-max-message-size",
                            QStringLiteral("the largest OPC UA message taken or sent, in bytes "
                                           "(default 4194304)"),
                            "BYTES"));
    parser.addOption(Option("opcua-security",
                            QStringLiteral("the endpoints offered, comma-separated: none "
                                           "(SecurityPolicy None), sign and encrypt "
                                           "(Basic256Sha256 Sign, SignAndEncrypt); default none; "
                                           "an address other than loopback needs it without "
                                           "none"),
                            "LIST"));
    parser.addOption(Option("opcua-cert",
                            QStringLiteral("the server's certificate (DER or PEM; default one "
                                           "generated on first start into the state directory)"),
                            "FILE"));
    parser.addOption(
        Option("opcua-key", QStringLiteral("the server certificate's private key"), "FILE"));
    parser.addOption(Option("opcua-state-dir",
                            QStringLiteral("where the generated certificate is kept (default "
                                           "$STATE_DIRECTORY, else ~/.local/state/dvp)"),
                            "DIR"));
    parser.addOption(Option("opcua-trust-dir",
                            QStringLiteral("client certificates trusted, one file each; any other "
                                           "is refused and its thumbprint logged (default none "
                                           "trusted)"),
                            "DIR"));
    parser.addOption(Option("opcua-users",
                            QStringLiteral("user names and passwords, USER:HASH lines with HASH "
                                           "from 'openssl passwd -6' or mkpasswd"),
                            "FILE"));
    parser.addOption(Option("opcua-anonymous",
                            QStringLiteral("anonymous sessions: on or off (default on; read-only "
                                           "when --opcua-users is given)"),
                            "on|off"));
    parser.addOption(Option("opcua-write-timeout",
                            QStringLiteral("the longest an OPC UA Write waits for the PLC before "
                                           "it answers Bad_Timeout, in ms (default 10000)"),
                            "MS"));
}

bool ParseOpcuaUrl(const QString &text, OpcuaConfig *config, QString *error)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QStringLiteral("opc.tcp") || url.host().isEmpty()
        || !url.userInfo().isEmpty() || !(url.path().isEmpty() || url.path() == QStringLiteral("/"))
        || url.hasQuery() || url.hasFragment()) {
        *error = QStringLiteral("--opcua: opc.tcp://HOST:PORT, not '%1'").arg(text);
        return false;
    }
    const int port = url.port(4840);
    if (port < 0 || port > 65535) {
        *error = QStringLiteral("--opcua: the port is 0 to 65535, not '%1'").arg(text);
        return false;
    }
    QHostAddress address;
    if (url.host() != QStringLiteral("localhost")
        && (!address.setAddress(url.host())
            || address.protocol() != QAbstractSocket::IPv4Protocol)) {
        *error = QStringLiteral("--opcua: the host is an IPv4 address or localhost, not '%1'")
                     .arg(url.host());
        return false;
    }
    config->host
        = url.host() == QStringLiteral("localhost") ? QStringLiteral("127.0.0.1") : url.host();
    config->port = port;
    return true;
}

bool ReadOpcuaOptions(const QCommandLineParser &parser, OpcuaConfig *config, QString *error)
{
    const QString url = QStringLiteral("opcua");
    config->enabled = parser.isSet(url);
    if (config->enabled && !ParseOpcuaUrl(parser.value(url), config, error))
        return false;
    const QString line = QStringLiteral("opcua-line");
    if (parser.isSet(line)) {
        if (!ValidLineName(parser.value(line))) {
            *error = QStringLiteral("--opcua-line: 1 to 64 characters without '/' or '.', not "
                                    "'%1'")
                         .arg(parser.value(line));
            return false;
        }
        config->lineName = parser.value(line);
    }
    config->writesAll = false;
    config->writeTags.clear();
    for (const QString &value : parser.values(QStringLiteral("opcua-writes"))) {
        for (const QString &part : value.split(QLatin1Char(','))) {
            const QString tag = part.trimmed();
            if (tag.isEmpty()) {
                *error = QStringLiteral("--opcua-writes: an empty tag name in '%1'").arg(value);
                return false;
            }
            if (tag == QStringLiteral("all"))
                config->writesAll = true;
            else
                config->writeTags << tag;
        }
    }
    if (!ReadSecurity(parser, config, error))
        return false;
    return ReadWhole(parser, "opcua-max-sessions", "sessions", 1, 1000, &config->maxSessions, error)
        && ReadWhole(parser, "opcua-max-subscriptions", "subscriptions", 1, 1000,
                     &config->maxSubscriptions, error)
        && ReadWhole(parser, "opcua-max-monitored-items", "items", 1, 1000000,
                     &config->maxMonitoredItems, error)
        && ReadWhole(parser, "opcua-max-message-size", "bytes", 8192, 256 * 1024 * 1024,
                     &config->maxMessageBytes, error)
        && ReadWhole(parser, "opcua-write-timeout", "ms", 100, 600000, &config->writeTimeoutMs,
                     error);
}
