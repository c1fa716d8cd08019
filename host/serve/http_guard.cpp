#include "host/serve/http_guard.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QRegularExpression>

namespace {

bool IsLoopbackName(const QString &host)
{
    if (host == QLatin1String("localhost"))
        return true;
    return QHostAddress(host).isLoopback();
}

// Splits a Host header into its name (brackets of an IPv6 literal kept) and port; a missing port
// is HTTP's 80. False for a malformed header.
bool SplitHostHeader(const QByteArray &header, QByteArray *name, int *port)
{
    const QByteArray text = header.trimmed().toLower();
    if (text.isEmpty())
        return false;
    int colon = -1;
    if (text.startsWith('[')) {
        const int close = text.indexOf(']');
        if (close < 0)
            return false;
        if (close + 1 < text.size()) {
            if (text.at(close + 1) != ':')
                return false;
            colon = close + 1;
        }
    } else {
        colon = text.lastIndexOf(':');
    }
    *name = colon < 0 ? text : text.left(colon);
    *port = 80;
    if (colon >= 0) {
        bool ok = false;
        *port = text.mid(colon + 1).toInt(&ok);
        if (!ok || *port <= 0 || *port > 65535)
            return false;
    }
    return !name->isEmpty();
}

// The Host names this server answers to: the address it listens on, the names it is served
// under, and for a wildcard bind every address and name of the machine itself.
bool HostNameAllowed(const GuardConfig &config, const QByteArray &name)
{
    const HttpBind &bind = config.bind;
    const QString bare
        = QString::fromLatin1(name).remove(QLatin1Char('[')).remove(QLatin1Char(']'));
    const QHostAddress address(bare);
    for (const QString &host : config.hosts) {
        if (bare == host || (!address.isNull() && address == QHostAddress(host)))
            return true;
    }
    if ((bind.loopback || bind.wildcard) && IsLoopbackName(bare))
        return true;
    // The machine's own name, whatever the bind: a rebound foreign site cannot send it.
    if (address.isNull() && config.localNames.contains(bare))
        return true;
    if (bind.wildcard)
        return config.localAddresses.contains(address);
    return address == QHostAddress(bind.host) || bare == bind.host.toLower();
}

// Compares in time independent of where the first difference is.
bool SameSecret(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (int i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    return diff == 0;
}

QByteArray PresentedToken(const RequestFacts &request)
{
    const QByteArray auth = request.authorization.trimmed();
    if (auth.toLower().startsWith("bearer "))
        return auth.mid(7).trimmed();
    return request.tokenHeader.trimmed();
}

Refusal Refuse(int status, const QString &reason)
{
    Refusal r;
    r.status = status;
    r.reason = reason;
    return r;
}

} // namespace

bool ParseHttpBind(const QString &text, HttpBind *bind, QString *error)
{
    QString host;
    QString portText;
    if (text.startsWith(QLatin1Char('['))) {
        const int close = text.indexOf(QLatin1Char(']'));
        if (close < 0 || text.mid(close + 1, 1) != QLatin1String(":")) {
            *error = QStringLiteral("--http: '%1' is not [IPV6]:PORT").arg(text);
            return false;
        }
        host = text.mid(1, close - 1);
        portText = text.mid(close + 2);
    } else {
        const int colon = text.lastIndexOf(QLatin1Char(':'));
        if (colon < 0 || text.indexOf(QLatin1Char(':')) != colon) {
            *error = QStringLiteral(
                         "--http: '%1' is not ADDRESS:PORT (an IPv6 address goes in brackets)")
                         .arg(text);
            return false;
        }
        host = colon == 0 ? QStringLiteral("127.0.0.1") : text.left(colon);
        portText = text.mid(colon + 1);
    }
    bool ok = false;
    const int port = portText.toInt(&ok);
    if (!ok || port < 0 || port > 65535) {
        *error = QStringLiteral("--http: '%1' is not a port number (0 to 65535)").arg(portText);
        return false;
    }
    const QHostAddress address(host);
    if (host != QLatin1String("localhost") && address.isNull()) {
        *error = QStringLiteral("--http: '%1' is not an IP address (use 127.0.0.1, 0.0.0.0, "
                                "an address of this machine, or localhost)")
                     .arg(host);
        return false;
    }
    bind->host = host;
    bind->port = port;
    bind->loopback = IsLoopbackName(host);
    bind->wildcard = address == QHostAddress(QHostAddress::AnyIPv4)
        || address == QHostAddress(QHostAddress::AnyIPv6);
    return true;
}

QString PageUrl(const HttpBind &bind)
{
    QString host = bind.wildcard ? QStringLiteral("127.0.0.1") : bind.host;
    if (host.contains(QLatin1Char(':')))
        host = QLatin1Char('[') + host + QLatin1Char(']');
    return QStringLiteral("http://%1:%2/").arg(host).arg(bind.port);
}

Refusal CheckHost(const GuardConfig &config, const QByteArray &host)
{
    QByteArray name;
    int port = 0;
    if (!SplitHostHeader(host, &name, &port))
        return Refuse(400, QStringLiteral("missing or malformed Host header"));
    if (port != config.bind.port || !HostNameAllowed(config, name))
        return Refuse(
            403, QStringLiteral("Host '%1' is not this server").arg(QString::fromLatin1(host)));
    return Refusal();
}

Refusal CheckRequest(const GuardConfig &config, const RequestFacts &request, GuardedAction action)
{
    const Refusal host = CheckHost(config, request.host);
    if (host.refused())
        return host;
    if (request.hasOrigin) {
        const QByteArray expected = "http://" + request.host.trimmed().toLower();
        if (request.origin.trimmed().toLower() != expected)
            return Refuse(403,
                          QStringLiteral("cross-origin request from '%1' refused")
                              .arg(QString::fromLatin1(request.origin)));
    }
    const QByteArray site = request.secFetchSite.trimmed().toLower();
    if (!site.isEmpty() && site != "same-origin" && site != "none")
        return Refuse(403, QStringLiteral("%1 request refused").arg(QString::fromLatin1(site)));
    if (!config.token.isEmpty() && !SameSecret(PresentedToken(request), config.token))
        return Refuse(401, QStringLiteral("missing or wrong token"));
    if (action == GuardedAction::Write && config.readOnly)
        return Refuse(403, QStringLiteral("read-only: this server takes no writes"));
    const QByteArray type = request.contentType.trimmed().toLower();
    if (type != "application/json" && !type.startsWith("application/json;"))
        return Refuse(415, QStringLiteral("the body must be application/json"));
    return Refusal();
}

void LocalHostFacts(GuardConfig *config)
{
    for (const QHostAddress &a : QNetworkInterface::allAddresses()) {
        QHostAddress plain = a;
        plain.setScopeId(QString());
        config->localAddresses << plain;
    }
    const QString name = QHostInfo::localHostName().toLower();
    const QString domain = QHostInfo::localDomainName().toLower();
    if (!name.isEmpty())
        config->localNames << name;
    if (!name.isEmpty() && !domain.isEmpty())
        config->localNames << name + QLatin1Char('.') + domain;
}

bool ParseHttpHosts(const QString &text, QStringList *hosts, QString *error)
{
    static const QRegularExpression name(
        QStringLiteral("^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*$"));
    for (QString host : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        host = host.trimmed().toLower();
        if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
            host = host.mid(1, host.size() - 2);
        if (QHostAddress(host).isNull() && !name.match(host).hasMatch()) {
            *error = QStringLiteral("--http-hosts: '%1' is not a host name or an IP address "
                                    "(without a port)")
                         .arg(host);
            return false;
        }
        *hosts << host;
    }
    return true;
}

QByteArray GenerateToken()
{
    QByteArray raw(16, '\0');
    QRandomGenerator *random = QRandomGenerator::system();
    for (int i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<char>(random->bounded(256));
    return raw.toHex();
}
