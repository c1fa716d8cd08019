#include "host/serve/live_server.h"

#include "host/poll/request_reply.h"
#include "host/serve/service_notify.h"

#include "host/serve/connection_gate.h"
#include "host/serve/live_state.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <cstdio>
#include <httplib.h>

namespace {

// Event streams and waiting writes each hold a worker while they last: room for every stream
// and as many API requests besides. Connections still sending their headers hold none.
ConnectionLimits ServerLimits()
{
    ConnectionLimits limits;
    limits.workers = 2 * LiveServer::kMaxStreams;
    return limits;
}

// The log line of a connection refused before it made a request.
void LogRefusedConnection(const std::string &source, int status, const std::string &reason)
{
    const QString line = JournalPrefix(JournalPriority::Warning)
        + QStringLiteral("dvp serve: refused connection from %1: %2 %3\n")
              .arg(QString::fromStdString(source))
              .arg(status)
              .arg(QString::fromStdString(reason));
    std::fputs(line.toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
}

const char kJson[] = "application/json";

// Why the HTTP library refused a request it answered itself, in words for the reply and the log.
QString LibraryRefusalText(int status)
{
    switch (status) {
    case 400:
        return QStringLiteral("malformed request: not an HTTP/1.1 request line, headers or body "
                              "this server reads");
    case 404:
        return QStringLiteral("no such page or endpoint");
    case 413:
        return QStringLiteral("body too large (at most %1 bytes)").arg(LiveServer::kMaxBody);
    case 414:
        return QStringLiteral("request line too long");
    case 416:
        return QStringLiteral("range not satisfiable");
    default:
        return QStringLiteral("refused by the HTTP library (HTTP %1)").arg(status);
    }
}

std::string ErrorBody(const QString &message)
{
    QJsonObject o;
    o.insert(QStringLiteral("error"), message);
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

void Fail(httplib::Response &res, int status, const QString &message)
{
    res.status = status;
    res.set_content(ErrorBody(message), kJson);
}

void Reply(httplib::Response &res, const QByteArray &json)
{
    res.status = 200;
    res.set_content(json.constData(), static_cast<std::size_t>(json.size()), kJson);
}

QByteArray Header(const httplib::Request &req, const char *name)
{
    return QByteArray::fromStdString(req.get_header_value(name));
}

// A settled request's outcome in a reply: "status" by name, the export's last "result", the
// "code" (a give-up code, or a refusing export's return) and the "outcome" in words.
void InsertOutcome(const HostRequest &outcome, QJsonObject *o)
{
    o->insert(QStringLiteral("status"), QLatin1String(RequestStatusName(outcome.status)));
    o->insert(QStringLiteral("result"), outcome.result);
    o->insert(QStringLiteral("code"), outcome.code);
    o->insert(QStringLiteral("outcome"), RequestOutcomeText(outcome));
}

// Who asked, for the request's record: "page 127.0.0.1:50412".
QString PageOrigin(const httplib::Request &req)
{
    return QStringLiteral("page %1:%2")
        .arg(QString::fromStdString(req.remote_addr))
        .arg(req.remote_port);
}

// The body of a write or read-once: a JSON object with a string "item" and, for a write, a
// "value" that is an integer or a text as `dvp poll --write` takes it ("0x1F", "-12").
bool ParseBody(const httplib::Request &req, bool wantValue, QString *item, QString *valueText,
               QString *error)
{
    QJsonParseError parseError;
    const QJsonDocument doc
        = QJsonDocument::fromJson(QByteArray::fromStdString(req.body), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = QStringLiteral("malformed JSON: %1").arg(parseError.errorString());
        return false;
    }
    if (!doc.isObject()) {
        *error = QStringLiteral("the body must be a JSON object");
        return false;
    }
    const QJsonObject o = doc.object();
    const QJsonValue itemValue = o.value(QStringLiteral("item"));
    if (!itemValue.isString() || itemValue.toString().isEmpty()) {
        *error = QStringLiteral("\"item\" must be an element name such as \"D100\"");
        return false;
    }
    *item = itemValue.toString();
    if (!wantValue)
        return true;
    const QJsonValue value = o.value(QStringLiteral("value"));
    if (value.isDouble()) {
        const double d = value.toDouble();
        if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) > 9007199254740992.0) {
            *error = QStringLiteral("\"value\" must be an integer");
            return false;
        }
        *valueText = QString::number(static_cast<qint64>(d));
        return true;
    }
    if (value.isString() && !value.toString().trimmed().isEmpty()) {
        *valueText = value.toString().trimmed();
        return true;
    }
    *error = QStringLiteral("\"value\" must be an integer or a text such as \"0x1F\"");
    return false;
}

} // namespace

LiveServer::LiveServer(PollSession &session, LiveState &state, const GuardConfig &guard)
    : m_session(session)
    , m_state(state)
    , m_guard(guard)
    , m_server(new GatedServer(ServerLimits(), LogRefusedConnection))
{
    m_server->set_payload_max_length(kMaxBody);
    m_server->set_write_timeout(5);
    m_server->set_default_headers({
        { "Cache-Control", "no-store" },
        { "X-Content-Type-Options", "nosniff" },
        { "Referrer-Policy", "no-referrer" },
        { "X-Frame-Options", "DENY" },
        { "Content-Security-Policy",
          "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
          "frame-ancestors 'none'; form-action 'none'; base-uri 'none'" },
    });
    // Errors the library answers itself (no route, a body too large) in the API's JSON form.
    m_server->set_error_handler([](const httplib::Request &, httplib::Response &res) {
        if (!res.body.empty())
            return;
        res.set_content(ErrorBody(LibraryRefusalText(res.status)), kJson);
    });
    m_server->set_exception_handler(
        [](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
            Fail(res, 500, QStringLiteral("internal error"));
        });
    // Host first, for every request: the page and its readings too stay out of reach of a
    // foreign site rebound to this address.
    m_server->set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        const Refusal refusal = CheckHost(m_guard, Header(req, "Host"));
        if (!refusal.refused())
            return httplib::Server::HandlerResponse::Unhandled;
        Fail(res, refusal.status, refusal.reason);
        return httplib::Server::HandlerResponse::Handled;
    });
    m_server->set_logger(
        [this](const httplib::Request &req, const httplib::Response &res) { Log(req, res); });
    Route();
}

LiveServer::~LiveServer()
{
    Stop();
}

bool LiveServer::Bind(QString *error)
{
    const std::string host
        = (m_guard.bind.host == QLatin1String("localhost") ? QStringLiteral("127.0.0.1")
                                                           : m_guard.bind.host)
              .toStdString();
    int port = m_guard.bind.port;
    if (port == 0) {
        port = m_server->bind_to_any_port(host);
    } else if (!m_server->bind_to_port(host, port)) {
        port = -1;
    }
    if (port <= 0) {
        *error = QStringLiteral("dvp serve: cannot listen on %1:%2 (address in use, or not an "
                                "address of this machine)")
                     .arg(m_guard.bind.host)
                     .arg(m_guard.bind.port);
        return false;
    }
    m_guard.bind.port = port;
    return true;
}

void LiveServer::Start()
{
    m_started = true;
    m_listenThread = std::thread([this] { m_server->listen_after_bind(); });
    m_publishThread = std::thread([this] { PublishLoop(); });
}

void LiveServer::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        if (m_stopping || !m_started)
            return;
        m_stopping = true;
    }
    m_stopWake.notify_all();
    m_hub.Close();
    m_state.ReleaseWaiters();
    if (m_publishThread.joinable())
        m_publishThread.join();
    m_server->stop();
    if (m_listenThread.joinable())
        m_listenThread.join();
    m_server->StopGate();
}

void LiveServer::PublishLoop()
{
    const auto period = std::chrono::milliseconds(1000 / kUpdatesPerSecond);
    std::unique_lock<std::mutex> lock(m_stopMutex);
    for (;;) {
        m_stopWake.wait_for(lock, period, [this] { return m_stopping || m_publishNow; });
        if (m_stopping)
            break;
        m_publishNow = false;
        if (m_hub.Streams() == 0)
            continue;
        lock.unlock();
        m_hub.Publish("update", m_state.UpdateJson().toStdString());
        lock.lock();
    }
}

void LiveServer::ServeResource(const char *path, const char *type)
{
    QFile file(QStringLiteral(":/serve/") + QLatin1String(path));
    const std::string body
        = file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
    const std::string contentType = type;
    const std::string route = std::string("/") + (std::string(path) == "index.html" ? "" : path);
    m_server->Get(route, [body, contentType](const httplib::Request &, httplib::Response &res) {
        res.set_content(body, contentType);
    });
}

void LiveServer::Route()
{
    ServeResource("index.html", "text/html; charset=utf-8");
    ServeResource("app.js", "text/javascript; charset=utf-8");
    ServeResource("style.css", "text/css; charset=utf-8");
    ServeResource("chart.min.js", "text/javascript; charset=utf-8");

    m_server->Get("/api/config", [this](const httplib::Request &, httplib::Response &res) {
        Reply(res, m_state.ConfigJson(m_guard.readOnly, !m_guard.token.isEmpty()));
    });
    m_server->Get("/api/values", [this](const httplib::Request &, httplib::Response &res) {
        Reply(res, m_state.ValuesJson());
    });
    m_server->Get("/api/stats", [this](const httplib::Request &, httplib::Response &res) {
        Reply(res, m_state.StatsJson());
    });
    m_server->Get("/api/trace", [this](const httplib::Request &, httplib::Response &res) {
        Reply(res, m_state.TraceJson());
    });
    m_server->Get("/api/events", [this](const httplib::Request &req, httplib::Response &res) {
        HandleEvents(req, res);
    });
    m_server->Post("/api/write", [this](const httplib::Request &req, httplib::Response &res) {
        HandleWrite(req, res);
    });
    m_server->Post("/api/read-once", [this](const httplib::Request &req, httplib::Response &res) {
        HandleReadOnce(req, res);
    });
}

bool LiveServer::Guard(const httplib::Request &req, httplib::Response &res, GuardedAction action)
{
    RequestFacts facts;
    facts.host = Header(req, "Host");
    facts.hasOrigin = req.has_header("Origin");
    facts.origin = Header(req, "Origin");
    facts.secFetchSite = Header(req, "Sec-Fetch-Site");
    facts.contentType = Header(req, "Content-Type");
    facts.authorization = Header(req, "Authorization");
    facts.tokenHeader = Header(req, "X-DVP-Token");
    const Refusal refusal = CheckRequest(m_guard, facts, action);
    if (!refusal.refused())
        return true;
    Fail(res, refusal.status, refusal.reason);
    return false;
}

int LiveServer::AnswerWaitMs() const
{
    // Beyond the time the session takes to settle any request: a write is on the line by its
    // deadline or withdrawn, and one on the line settles within its retries. So a reply never
    // says "pending" of a request that then goes on.
    const PollSettings &s = m_session.Settings();
    const int settleMs = (s.retries + 1) * s.timeoutMs + 2000;
    return std::max(10000, (s.writeDeadlineMs > 0 ? s.writeDeadlineMs : 3 * settleMs) + settleMs);
}

void LiveServer::HandleWrite(const httplib::Request &req, httplib::Response &res)
{
    if (!Guard(req, res, GuardedAction::Write))
        return;
    QString key;
    QString valueText;
    QString error;
    if (!ParseBody(req, true, &key, &valueText, &error))
        return Fail(res, 400, error);
    PageElement found;
    const PageElement *element = m_state.FindElement(key, &found) ? &found : nullptr;
    if (!element)
        return Fail(res, 404,
                    QStringLiteral("unknown item '%1': not one of this page's items").arg(key));
    if (element->element.type->writeFunction == 0)
        return Fail(res, 400, InputRefusal(key));
    WriteRequest write;
    write.item = element->element;
    write.valueText = valueText;
    if (!ParseValue(write.item, valueText, &write.value, &error))
        return Fail(res, 400, error);
    // A negative register value goes out as its 16-bit two's complement; say so in the reply.
    if (write.item.type->kind == RegKind::Word)
        write.value &= 0xFFFF;

    const auto reply = RequestReply::Make();
    const int id = m_session.QueueWrite(write, reply->Options(PageOrigin(req)));
    const HostRequest outcome = reply->Wait(AnswerWaitMs(), [this] { return m_state.Released(); });
    QJsonObject o;
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("item"), key);
    o.insert(QStringLiteral("value"), static_cast<qint64>(write.value));
    if (outcome.Pending()) {
        res.status = m_state.Released() ? 503 : 504;
        o.insert(QStringLiteral("error"),
                 m_state.Released()
                     ? QStringLiteral("dvp serve is stopping; the write may not be sent")
                     : QStringLiteral(
                         "the write is still queued: no answer from the poll loop in time"));
    } else {
        res.status = 200;
        InsertOutcome(outcome, &o); // the write log has its journal line
    }
    const QByteArray json = QJsonDocument(o).toJson(QJsonDocument::Compact);
    res.set_content(json.constData(), static_cast<std::size_t>(json.size()), kJson);
}

void LiveServer::HandleReadOnce(const httplib::Request &req, httplib::Response &res)
{
    if (!Guard(req, res, GuardedAction::ReadOnce))
        return;
    QString key;
    QString error;
    if (!ParseBody(req, false, &key, nullptr, &error))
        return Fail(res, 400, error);
    PageElement found;
    const PageElement *element = m_state.FindElement(key, &found) ? &found : nullptr;
    if (!element)
        return Fail(res, 404,
                    QStringLiteral("unknown item '%1': not one of this page's items").arg(key));

    const QString refusal = BroadcastReadRefusal(element->element);
    if (!refusal.isEmpty())
        return Fail(res, 400, QStringLiteral("%1: %2").arg(key, refusal));
    const auto reply = RequestReply::Make();
    const int id = m_session.QueueReadOnce(element->element, reply->Options(PageOrigin(req)));
    const HostRequest outcome = reply->Wait(AnswerWaitMs(), [this] { return m_state.Released(); });
    QJsonObject o;
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("item"), key);
    if (outcome.Pending()) {
        res.status = m_state.Released() ? 503 : 504;
        o.insert(
            QStringLiteral("error"),
            m_state.Released()
                ? QStringLiteral("dvp serve is stopping; the read may not be sent")
                : QStringLiteral("the read is still queued: no answer from the poll loop in time"));
    } else {
        res.status = 200;
        InsertOutcome(outcome, &o);
        // What the read's own answer carried, not what the mirror holds by now.
        if (outcome.Served() && !outcome.values.isEmpty())
            o.insert(QStringLiteral("value"), static_cast<qint64>(outcome.values.first()));
    }
    const QByteArray json = QJsonDocument(o).toJson(QJsonDocument::Compact);
    res.set_content(json.constData(), static_cast<std::size_t>(json.size()), kJson);
}

void LiveServer::HandleEvents(const httplib::Request &, httplib::Response &res)
{
    if (!m_hub.TryOpenStream(kMaxStreams))
        return Fail(res, 503,
                    QStringLiteral("too many open event streams (at most %1)").arg(kMaxStreams));
    // A new page gets the state of now at once, not at the next tick: its first values, and the
    // first point of its trend, come with its start. Not the last update published: that one
    // may be from long before (no stream was open since), with values shown better than now.
    auto seen = std::make_shared<std::uint64_t>(m_hub.CurrentId());
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_publishNow = true;
    }
    m_stopWake.notify_all();
    auto greeted = std::make_shared<bool>(false);
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, seen, greeted](std::size_t, httplib::DataSink &sink) {
            if (!*greeted) {
                *greeted = true;
                static const char hello[] = "retry: 1000\n: dvp serve\n\n";
                return sink.write(hello, sizeof hello - 1);
            }
            std::string record;
            if (m_hub.WaitNext(seen.get(), &record, std::chrono::milliseconds(1000)))
                return sink.write(record.data(), record.size());
            if (m_hub.Closed()) {
                static const char bye[] = "event: bye\ndata: {}\n\n";
                sink.write(bye, sizeof bye - 1);
                sink.done();
                return true;
            }
            // A comment now and then finds a browser that went away.
            static const char keepAlive[] = ": keep-alive\n\n";
            return sink.write(keepAlive, sizeof keepAlive - 1);
        },
        [this](bool) { m_hub.StreamClosed(); });
}

void LiveServer::Log(const httplib::Request &req, const httplib::Response &res)
{
    if (res.status < 400)
        return;
    QString reason;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(res.body));
    if (doc.isObject())
        reason = doc.object().value(QStringLiteral("error")).toString();
    // Never an empty reason: a body that is not the API's error names the status in words.
    if (reason.isEmpty())
        reason = LibraryRefusalText(res.status);
    // A request the library refuses before reading it whole (a malformed line) has no source
    // yet; the connection it came on has.
    const std::string source = req.remote_addr.empty()
        ? m_server->CurrentSource()
        : req.remote_addr + ':' + std::to_string(req.remote_port);
    const QString line = JournalPrefix(JournalPriority::Warning)
        + QStringLiteral("dvp serve: refused %1 %2 from %3: %4 %5\n")
              .arg(QString::fromStdString(req.method), QString::fromStdString(req.path),
                   QString::fromStdString(source))
              .arg(res.status)
              .arg(reason);
    std::fputs(line.toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
}
