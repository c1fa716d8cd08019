// The live page's safety rules as a table: which writes and one-shot reads pass, and with which
// status the others are refused. The API test drives the same rules through real HTTP.

#include "host/serve/http_guard.h"

#include <gtest/gtest.h>

namespace {

HttpBind Bind(const char *text)
{
    HttpBind bind;
    QString error;
    EXPECT_TRUE(ParseHttpBind(QString::fromLatin1(text), &bind, &error)) << error.toStdString();
    return bind;
}

// A browser's same-origin JSON post to 127.0.0.1:8080, which every row changes in one way.
RequestFacts PagePost(const char *host = "127.0.0.1:8080")
{
    RequestFacts r;
    r.host = host;
    r.hasOrigin = true;
    r.origin = QByteArray("http://") + host;
    r.secFetchSite = "same-origin";
    r.contentType = "application/json";
    return r;
}

struct GuardRow
{
    const char *name;
    const char *bind;
    const char *token;
    bool readOnly;
    RequestFacts request;
    GuardedAction action;
    int status; // 0 allowed
};

RequestFacts With(RequestFacts r, QByteArray RequestFacts::*field, const char *value)
{
    r.*field = value;
    return r;
}

RequestFacts WithoutOrigin(RequestFacts r)
{
    r.hasOrigin = false;
    r.origin.clear();
    r.secFetchSite.clear();
    return r;
}

} // namespace

TEST(ServeGuard, RequestTable)
{
    const GuardedAction W = GuardedAction::Write;
    const GuardedAction R = GuardedAction::ReadOnce;
    const RequestFacts page = PagePost();
    const GuardRow rows[] = {
        { "same-origin page post", "127.0.0.1:8080", "", false, page, W, 0 },
        { "Host localhost:8080 on a loopback bind", "127.0.0.1:8080", "", false,
          PagePost("localhost:8080"), W, 0 },
        { "Host [::1]:8080 on a loopback bind", "127.0.0.1:8080", "", false, PagePost("[::1]:8080"),
          W, 0 },
        { "curl without Origin", "127.0.0.1:8080", "", false, WithoutOrigin(page), W, 0 },
        { "content type with charset", "127.0.0.1:8080", "", false,
          With(page, &RequestFacts::contentType, "application/json; charset=utf-8"), W, 0 },
        { "Sec-Fetch-Site none (typed by the user)", "127.0.0.1:8080", "", false,
          With(page, &RequestFacts::secFetchSite, "none"), W, 0 },

        // DNS rebinding: the attacker's name resolves to 127.0.0.1, the browser thinks it is
        // same-origin and sends its own name as Host and Origin.
        { "Host evil.example:8080 (rebinding)", "127.0.0.1:8080", "", false,
          PagePost("evil.example:8080"), W, 403 },
        { "Host on another port", "127.0.0.1:8080", "", false, PagePost("127.0.0.1:9090"), W, 403 },
        { "Host missing", "127.0.0.1:8080", "", false, With(page, &RequestFacts::host, ""), W,
          400 },
        { "Host with a bad port", "127.0.0.1:8080", "", false,
          With(page, &RequestFacts::host, "127.0.0.1:80x"), W, 400 },
        { "Origin http://evil.example", "127.0.0.1:8080", "", false,
          With(page, &RequestFacts::origin, "http://evil.example"), W, 403 },
        { "Origin null (sandboxed frame or file)", "127.0.0.1:8080", "", false,
          With(page, &RequestFacts::origin, "null"), W, 403 },
        { "Origin of another port on the same host", "127.0.0.1:8080", "", false,
          With(page, &RequestFacts::origin, "http://127.0.0.1:3000"), R, 403 },
        { "Origin https of the same host", "127.0.0.1:8080", "", false,
          With(page, &RequestFacts::origin, "https://127.0.0.1:8080"), W, 403 },
        { "Sec-Fetch-Site cross-site without Origin", "127.0.0.1:8080", "", false,
          With(WithoutOrigin(page), &RequestFacts::secFetchSite, "cross-site"), W, 403 },
        { "Sec-Fetch-Site same-site", "127.0.0.1:8080", "", false,
          With(page, &RequestFacts::secFetchSite, "same-site"), R, 403 },
        { "form post text/plain", "127.0.0.1:8080", "", false,
          With(page, &RequestFacts::contentType, "text/plain"), W, 415 },
        { "form post urlencoded", "127.0.0.1:8080", "", false,
          With(page, &RequestFacts::contentType, "application/x-www-form-urlencoded"), W, 415 },
        { "no content type", "127.0.0.1:8080", "", false,
          With(page, &RequestFacts::contentType, ""), R, 415 },

        { "read-only write", "127.0.0.1:8080", "", true, page, W, 403 },
        { "read-only read-once", "127.0.0.1:8080", "", true, page, R, 0 },

        // Non-loopback binds carry a token; the wildcard bind takes the names it is served
        // under (here plc-bench, of --http-hosts) and the machine's own.
        { "wildcard bind, no token", "0.0.0.0:8080", "s3cret", false, PagePost("plc-bench:8080"), W,
          401 },
        { "wildcard bind, Bearer token", "0.0.0.0:8080", "s3cret", false,
          With(PagePost("plc-bench:8080"), &RequestFacts::authorization, "Bearer s3cret"), W, 0 },
        { "wildcard bind, X-DVP-Token", "0.0.0.0:8080", "s3cret", false,
          With(PagePost("plc-bench:8080"), &RequestFacts::tokenHeader, "s3cret"), R, 0 },
        { "wildcard bind, wrong token", "0.0.0.0:8080", "s3cret", false,
          With(PagePost("plc-bench:8080"), &RequestFacts::authorization, "Bearer s3cre"), W, 401 },
        { "wildcard bind, token of another scheme", "0.0.0.0:8080", "s3cret", false,
          With(PagePost("plc-bench:8080"), &RequestFacts::authorization, "Basic s3cret"), R, 401 },
        { "wildcard bind, right token, foreign Origin", "0.0.0.0:8080", "s3cret", false,
          With(With(PagePost("plc-bench:8080"), &RequestFacts::authorization, "Bearer s3cret"),
               &RequestFacts::origin, "http://evil.example"),
          W, 403 },
        { "wildcard bind, right token, Host evil.example (rebinding)", "0.0.0.0:8080", "s3cret",
          false, With(PagePost("evil.example:8080"), &RequestFacts::authorization, "Bearer s3cret"),
          W, 403 },
        { "address bind, Host of that address", "192.0.2.7:8080", "s3cret", false,
          With(PagePost("192.0.2.7:8080"), &RequestFacts::authorization, "Bearer s3cret"), W, 0 },
        { "address bind, Host localhost", "192.0.2.7:8080", "s3cret", false,
          With(PagePost("localhost:8080"), &RequestFacts::authorization, "Bearer s3cret"), W, 403 },
        { "loopback bind with a token, none sent", "127.0.0.1:8080", "s3cret", false, page, R,
          401 },
    };
    for (const GuardRow &row : rows) {
        SCOPED_TRACE(row.name);
        GuardConfig config;
        config.bind = Bind(row.bind);
        config.hosts = QStringList { QStringLiteral("plc-bench") };
        config.token = row.token;
        config.readOnly = row.readOnly;
        const Refusal refusal = CheckRequest(config, row.request, row.action);
        EXPECT_EQ(refusal.status, row.status) << refusal.reason.toStdString();
        EXPECT_EQ(refusal.reason.isEmpty(), row.status == 0);
    }
}

TEST(ServeGuard, HostTable)
{
    struct Row
    {
        const char *bind;
        const char *host;
        int status;
    };
    const Row rows[] = {
        { "127.0.0.1:8080", "127.0.0.1:8080", 0 },
        { "127.0.0.1:8080", "LOCALHOST:8080", 0 },
        { "127.0.0.1:8080", "127.0.0.5:8080", 0 },
        { "127.0.0.1:8080", "[::1]:8080", 0 },
        { "127.0.0.1:8080", "evil.example:8080", 403 },
        { "127.0.0.1:8080", "127.0.0.1", 403 }, // port 80
        { "127.0.0.1:8080", "127.0.0.1:8081", 403 },
        { "127.0.0.1:8080", "", 400 },
        { "127.0.0.1:8080", "[::1:8080", 400 },
        { "127.0.0.1:8080", "127.0.0.1:0", 400 },
        { "[::1]:8080", "[::1]:8080", 0 },
        { "[::1]:8080", "[0:0:0:0:0:0:0:1]:8080", 0 },
        // A wildcard bind: localhost, the machine's addresses and names, the names of
        // --http-hosts; no other name (a DNS-rebound site) and no other address.
        { "0.0.0.0:8080", "plc-bench.local:8080", 0 },
        { "0.0.0.0:8080", "PLC-BENCH:8080", 0 },
        { "0.0.0.0:8080", "127.0.0.1:8080", 0 },
        { "0.0.0.0:8080", "localhost:8080", 0 },
        { "0.0.0.0:8080", "192.0.2.9:8080", 0 },
        { "[::]:8080", "[2001:db8::9]:8080", 0 },
        { "0.0.0.0:8080", "scada.plant.example:8080", 0 },
        { "0.0.0.0:8080", "198.51.100.4:8080", 0 },
        { "0.0.0.0:8080", "evil.example:8080", 403 },
        { "0.0.0.0:8080", "192.0.2.10:8080", 403 },
        { "0.0.0.0:8080", "plc-bench.local.evil.example:8080", 403 },
        { "0.0.0.0:8080", "plc-bench.local:8081", 403 },
        { "192.0.2.7:8080", "192.0.2.7:8080", 0 },
        { "192.0.2.7:8080", "scada.plant.example:8080", 0 },
        { "192.0.2.7:8080", "plc-bench.local:8080", 0 }, // the machine's own name
        { "192.0.2.7:8080", "192.0.2.9:8080", 403 }, // another address of the machine
        { "127.0.0.1:8080", "plc-bench:8080", 0 },
        { "192.0.2.7:8080", "192.0.2.8:8080", 403 },
        { "192.0.2.7:8080", "127.0.0.1:8080", 403 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.bind) + " Host: " + row.host);
        GuardConfig config;
        config.bind = Bind(row.bind);
        config.hosts
            = QStringList { QStringLiteral("scada.plant.example"), QStringLiteral("198.51.100.4") };
        config.localAddresses = { QHostAddress(QStringLiteral("192.0.2.9")),
                                  QHostAddress(QStringLiteral("2001:db8::9")) };
        config.localNames
            = QStringList { QStringLiteral("plc-bench"), QStringLiteral("plc-bench.local") };
        EXPECT_EQ(CheckHost(config, row.host).status, row.status);
    }
}

TEST(ServeGuard, HostsOption)
{
    QStringList hosts;
    QString error;
    EXPECT_TRUE(ParseHttpHosts(QStringLiteral("SCADA.plant.example,10.0.0.5,[2001:db8::1]"), &hosts,
                               &error));
    EXPECT_EQ(hosts,
              (QStringList { QStringLiteral("scada.plant.example"), QStringLiteral("10.0.0.5"),
                             QStringLiteral("2001:db8::1") }));
    for (const char *bad : { "plant.example:8080", "bad_name", "a..b", "-x.example" }) {
        SCOPED_TRACE(bad);
        QStringList out;
        EXPECT_FALSE(ParseHttpHosts(QString::fromLatin1(bad), &out, &error));
        EXPECT_TRUE(error.startsWith(QStringLiteral("--http-hosts:"))) << error.toStdString();
    }
}

TEST(ServeGuard, BindTable)
{
    struct Row
    {
        const char *text;
        bool ok;
        const char *host;
        int port;
        bool loopback;
        bool wildcard;
    };
    const Row rows[] = {
        { "127.0.0.1:8080", true, "127.0.0.1", 8080, true, false },
        { "127.0.0.2:0", true, "127.0.0.2", 0, true, false },
        { ":8081", true, "127.0.0.1", 8081, true, false },
        { "localhost:8080", true, "localhost", 8080, true, false },
        { "[::1]:8080", true, "::1", 8080, true, false },
        { "0.0.0.0:8080", true, "0.0.0.0", 8080, false, true },
        { "[::]:8080", true, "::", 8080, false, true },
        { "192.0.2.7:80", true, "192.0.2.7", 80, false, false },
        { "127.0.0.1", false, "", 0, false, false },
        { "127.0.0.1:", false, "", 0, false, false },
        { "127.0.0.1:65536", false, "", 0, false, false },
        { "127.0.0.1:-1", false, "", 0, false, false },
        { "plc-bench:8080", false, "", 0, false, false },
        { "::1:8080", false, "", 0, false, false },
        { "[::1]8080", false, "", 0, false, false },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        HttpBind bind;
        QString error;
        ASSERT_EQ(ParseHttpBind(QString::fromLatin1(row.text), &bind, &error), row.ok);
        if (!row.ok) {
            EXPECT_FALSE(error.isEmpty());
            continue;
        }
        EXPECT_EQ(bind.host.toStdString(), row.host);
        EXPECT_EQ(bind.port, row.port);
        EXPECT_EQ(bind.loopback, row.loopback);
        EXPECT_EQ(bind.wildcard, row.wildcard);
    }
}

TEST(ServeGuard, PageUrlAndToken)
{
    EXPECT_EQ(PageUrl(Bind("127.0.0.1:8080")).toStdString(), "http://127.0.0.1:8080/");
    EXPECT_EQ(PageUrl(Bind("0.0.0.0:8080")).toStdString(), "http://127.0.0.1:8080/");
    EXPECT_EQ(PageUrl(Bind("[::1]:8080")).toStdString(), "http://[::1]:8080/");
    const QByteArray a = GenerateToken();
    const QByteArray b = GenerateToken();
    EXPECT_EQ(a.size(), 32);
    EXPECT_NE(a, b);
}
