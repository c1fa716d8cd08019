#ifndef DVP_HOST_SERVE_HTTP_GUARD_H
#define DVP_HOST_SERVE_HTTP_GUARD_H

// The safety rules of the live page. The page can move a machine, so every request that changes
// something (a write) or talks to the PLC on a user's behalf (a one-shot read) passes here first:
//   - the Host header must name the server as it is served: the address it listens on (a
//     loopback name for a loopback bind; for a wildcard bind, localhost and the machine's own
//     addresses), the machine's host name, or a name of the configured list; so a page of another
//     site whose name was rebound to this machine's address is refused (DNS rebinding); this rule
//     holds for every request, before any handler;
//   - an Origin header, when present, must be this very server, and a browser's
//     Sec-Fetch-Site must not say cross-site (cross-site requests);
//   - the body must be declared JSON, which a plain cross-site form cannot send;
//   - with a token (always for a non-loopback bind) the request must carry it, as
//     "Authorization: Bearer TOKEN" or "X-DVP-Token: TOKEN";
//   - --read-only refuses every write.
// Pure functions of the request's headers: no I/O, so the rules are tested as a table.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

// Where the server listens, parsed from --http ADDRESS:PORT.
struct HttpBind
{
    QString host; // an IP literal as given ("127.0.0.1", "0.0.0.0", "::1") or "localhost"
    int port = 0; // 0 picks a free port; the actual port is filled in once bound
    bool loopback = true; // 127.0.0.0/8, ::1 or localhost
    bool wildcard = false; // 0.0.0.0 or ::, every address of the machine
};

// Parses "ADDRESS:PORT", "[IPV6]:PORT" or ":PORT" (loopback); false with a message otherwise.
// Host names other than "localhost" are refused: the bind address decides the safety rules, so
// it must be known without a name lookup.
bool ParseHttpBind(const QString &text, HttpBind *bind, QString *error);

// The URL a user opens for a bind ("http://127.0.0.1:8080/"; a wildcard bind shows 127.0.0.1).
QString PageUrl(const HttpBind &bind);

struct GuardConfig
{
    HttpBind bind;
    QStringList hosts; // further names (or addresses) the page is served under, lowercase
    // The machine's addresses (taken for a wildcard bind) and names (LocalHostFacts fills them).
    QList<QHostAddress> localAddresses;
    QStringList localNames; // lowercase
    QByteArray token; // empty: no token asked (only allowed for loopback binds)
    bool readOnly = false;
};

// The parts of a request the rules look at; header values as received, empty when absent.
struct RequestFacts
{
    QByteArray host;
    QByteArray origin;
    bool hasOrigin = false;
    QByteArray secFetchSite;
    QByteArray contentType;
    QByteArray authorization;
    QByteArray tokenHeader; // X-DVP-Token
};

enum class GuardedAction { Write, ReadOnce };

struct Refusal
{
    int status = 0; // 0: allowed; else the HTTP status to answer with
    QString reason; // for the JSON error and the log line
    bool refused() const { return status != 0; }
};

Refusal CheckRequest(const GuardConfig &config, const RequestFacts &request, GuardedAction action);

// The Host rule alone, which every request passes, readings and the page included: a page of
// another site rebound to this address cannot read the values either.
Refusal CheckHost(const GuardConfig &config, const QByteArray &host);

// The machine's addresses (every interface's) and its host name, with and without its domain,
// into `config`, for the Host rule.
void LocalHostFacts(GuardConfig *config);

// "NAME,NAME" of --http-hosts: host names or IP literals, without ports; false with one line.
bool ParseHttpHosts(const QString &text, QStringList *hosts, QString *error);

// A fresh random token: 32 hex digits from the system's random source.
QByteArray GenerateToken();

#endif // DVP_HOST_SERVE_HTTP_GUARD_H
