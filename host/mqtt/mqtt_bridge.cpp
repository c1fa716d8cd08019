#include "host/mqtt/mqtt_bridge.h"
#include "host/cli/journal.h"

#include "host/driver/driver_api.h"
#include "host/mqtt/mqtt_tag_payload.h"
#include "host/poll/line_stats_json.h"
#include "host/poll/tag_write.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <algorithm>
#include <QSet>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <numeric>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kConnectWaitMs = 10000; // start-up: TCP, TLS and CONNACK together
constexpr int kTickMs = 200;
// MQTT 5 "disconnect with will message": the broker publishes "offline" for a clean stop too.
constexpr int kDisconnectWithWill = 4;

void Say(const QString &line, JournalPriority priority = JournalPriority::Warning)
{
    JournalLine(priority, QStringLiteral("dvp serve: ") + line);
}

qint64 NowMsUtc()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QString ErrorText(int rc)
{
    if (rc == MOSQ_ERR_ERRNO)
        return QString::fromLocal8Bit(std::strerror(errno));
    return QString::fromUtf8(mosquitto_strerror(rc));
}

// The lowest and highest value a write of one element takes, for Home Assistant's number.
void WriteRange(const Item &item, bool signedWords, qint64 *min, qint64 *max)
{
    if (item.IsBit()) {
        *min = 0;
        *max = 1;
    } else if (item.IsCounter32()) {
        *min = 0;
        *max = 4294967295LL;
    } else {
        *min = signedWords ? -32768 : 0;
        *max = signedWords ? 32767 : 65535;
    }
}

} // namespace

MqttBridge::MqttBridge(PollSession &session, const MqttConfig &config, const QList<Item> &items,
                       NumericValue numeric, bool readOnly)
    : m_session(session)
    , m_config(config)
    , m_numeric(std::move(numeric))
    , m_readOnly(readOnly)
{
    mosquitto_lib_init();
    m_items = items;
    m_table = MakeTable(items, m_config.prefix);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { Tick(); });
}

MqttBridge::~MqttBridge()
{
    Stop();
    mosquitto_lib_cleanup();
}

MqttBridge::Elements MqttBridge::MakeTable(const QList<Item> &items, const QString &prefix)
{
    const ElementLayout layout = LayOutElements(items);
    Elements t;
    t.byKey = layout.byKey;
    for (int i = 0; i < layout.elements.size(); ++i) {
        Element element;
        element.key = layout.keys.at(i);
        element.topic = TopicOf(prefix, element.key);
        element.item = layout.elements.at(i);
        t.elements.append(element);
    }
    return t;
}

bool MqttBridge::MarkWritable(const MqttConfig &config, bool readOnly, const DriverApi &api,
                              const ItemOptions &options, Elements *table, QString *error)
{
    if (readOnly)
        return true; // --read-only wins: nothing is writable
    for (Element &e : table->elements)
        e.writable = config.writesAll && e.item.type->writeFunction != 0;
    for (const QString &text : qAsConst(config.writeItems)) {
        Item item;
        if (!ParseItem(api, text, options, &item, error)) {
            *error = QStringLiteral("--mqtt-writes: ") + *error;
            return false;
        }
        for (int i = 0; i < item.count; ++i) {
            const QString key = item.ElementName(i);
            const auto it = table->byKey.constFind(key);
            if (it == table->byKey.constEnd()) {
                *error = QStringLiteral("--mqtt-writes %1: %2 is not among the polled items")
                             .arg(text, key);
                return false;
            }
            if (item.type->writeFunction == 0) {
                *error = QStringLiteral("--mqtt-writes %1: %2").arg(text, InputRefusal(item.text));
                return false;
            }
            table->elements[it.value()].writable = true;
        }
    }
    return true;
}

bool MqttBridge::ResolveWrites(const DriverApi &api, const ItemOptions &options, QString *error)
{
    return MarkWritable(m_config, m_readOnly, api, options, &m_table, error);
}

bool MqttBridge::CheckItems(const QList<Item> &items, const MqttConfig &config,
                            const DriverApi &api, const ItemOptions &options, QString *error) const
{
    return CheckWrites(items, config, m_readOnly, api, options, error);
}

bool MqttBridge::CheckWrites(const QList<Item> &items, const MqttConfig &config, bool readOnly,
                             const DriverApi &api, const ItemOptions &options, QString *error)
{
    Elements table = MakeTable(items, config.prefix);
    return MarkWritable(config, readOnly, api, options, &table, error);
}

bool MqttBridge::Reconfigure(const QList<Item> &items, const MqttConfig &config,
                             const DriverApi &api, const ItemOptions &options, QString *error)
{
    Elements table = MakeTable(items, m_config.prefix);
    if (!MarkWritable(config, m_readOnly, api, options, &table, error))
        return false;
    m_config.heartbeatS = config.heartbeatS;
    m_config.statsS = config.statsS;
    m_config.writesAll = config.writesAll;
    m_config.writeItems = config.writeItems;
    const qint64 now = NowMsUtc();
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool live = m_connected && m_scanned && m_announced == m_connection;
    // An element still polled keeps what was last published of it.
    for (Element &e : table.elements) {
        const auto old = m_table.byKey.constFind(e.key);
        if (old == m_table.byKey.constEnd())
            continue;
        const Element &was = m_table.elements.at(old.value());
        e.hasValue = was.hasValue;
        e.value = was.value;
        e.quality = was.quality;
        e.tsMs = was.tsMs;
    }
    // An element no longer polled must not stay "good" in the broker for ever: its retained
    // value, and its discovery entry, are cleared by an empty retained message.
    for (const Element &was : qAsConst(m_table.elements)) {
        const auto kept = table.byKey.constFind(was.key);
        QList<QByteArray> gone;
        if (kept == table.byKey.constEnd())
            gone << was.topic;
        if (m_config.discovery
            && (kept == table.byKey.constEnd()
                || DiscoveryTopic(table.elements.at(kept.value())) != DiscoveryTopic(was)))
            gone << DiscoveryTopic(was);
        for (const QByteArray &topic : qAsConst(gone)) {
            if (live)
                Publish(topic, QByteArray(), 1, true);
            else
                m_toClear << topic; // at the next announcement
        }
    }
    const Elements before = m_table;
    m_table = table;
    m_items = items;
    m_generation = -1; // mapped again at the next change
    if (m_republishFrom >= 0)
        m_republishFrom = 0; // a pass under way starts again over the new elements
    if (!live)
        return true; // the next announcement publishes everything
    for (Element &e : m_table.elements) {
        const auto old = before.byKey.constFind(e.key);
        const bool added = old == before.byKey.constEnd();
        if (m_config.discovery && (added || before.elements.at(old.value()).writable != e.writable))
            PublishDiscoveryOf(e);
        if (added) {
            e.tsMs = now; // bad until it is read
            PublishElement(e);
        }
    }
    FlushBatch();
    return true;
}

QString MqttBridge::BrokerName() const
{
    return QStringLiteral("%1://%2:%3")
        .arg(m_config.tls ? QStringLiteral("mqtts") : QStringLiteral("mqtt"), m_config.host)
        .arg(m_config.port);
}

QByteArray MqttBridge::TopicOf(const QString &prefix, const QString &suffix)
{
    return (prefix + QLatin1Char('/') + suffix).toUtf8();
}

QByteArray MqttBridge::Topic(const QString &suffix) const
{
    return TopicOf(m_config.prefix, suffix);
}

bool MqttBridge::Configure(mosquitto *mosq, QString *error) const
{
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Values go out as they are read, many small packets: Nagle's algorithm would hold them
    // back for the broker's delayed acknowledgement (tens of milliseconds).
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    if (!m_config.user.isEmpty()) {
        const QByteArray user = m_config.user.toUtf8();
        const QByteArray password = m_config.password.toUtf8();
        mosquitto_username_pw_set(mosq, user.constData(),
                                  m_config.havePassword ? password.constData() : nullptr);
    }
    if (!m_config.tls)
        return true;
    const QByteArray ca = m_config.caFile.toLocal8Bit();
    const QByteArray cert = m_config.certFile.toLocal8Bit();
    const QByteArray key = m_config.keyFile.toLocal8Bit();
    int rc = MOSQ_ERR_SUCCESS;
    if (ca.isEmpty()) {
        mosquitto_int_option(mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        if (!cert.isEmpty())
            rc = mosquitto_tls_set(mosq, nullptr, "/etc/ssl/certs", cert.constData(),
                                   key.constData(), nullptr);
    } else {
        rc = mosquitto_tls_set(mosq, ca.constData(), nullptr,
                               cert.isEmpty() ? nullptr : cert.constData(),
                               key.isEmpty() ? nullptr : key.constData(), nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = QStringLiteral("TLS files not usable: %1").arg(ErrorText(rc));
        return false;
    }
    return true;
}

QString MqttBridge::ConnectError(int rc) const
{
    if (rc == MOSQ_ERR_TLS)
        return QStringLiteral("MQTT: TLS with %1 failed (its certificate is not trusted by "
                              "--mqtt-cafile, does not name the host, or ours is refused)")
            .arg(BrokerName());
    return QStringLiteral("MQTT: cannot connect to %1: %2").arg(BrokerName(), ErrorText(rc));
}

bool MqttBridge::Check(QString *error, bool *away)
{
    bool unreachable = false;
    const bool ok = CheckOnce(error, &unreachable, false);
    if (away)
        *away = !ok && unreachable;
    return ok;
}

bool MqttBridge::CheckOnce(QString *error, bool *away, bool interruptible)
{
    *away = false;
    struct Probe
    {
        bool answered = false;
        int reason = 0;
    } probe;
    const QByteArray id = m_config.clientId.toUtf8();
    mosquitto *mosq = mosquitto_new(id.constData(), true, &probe);
    if (!mosq) {
        *error = QStringLiteral("MQTT: cannot create a client: %1")
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    mosquitto_connect_v5_callback_set(
        mosq, [](mosquitto *, void *obj, int rc, int, const mosquitto_property *) {
            auto *p = static_cast<Probe *>(obj);
            p->answered = true;
            p->reason = rc;
        });
    bool ok = Configure(mosq, error);
    const QByteArray host = m_config.host.toUtf8();
    if (ok) {
        // Waiting for a broker away, the connect must not block a stop for the system's
        // connect timeout: it goes on in the loop below, which looks at m_stopped.
        const int rc = interruptible
            ? mosquitto_connect_bind_async(mosq, host.constData(), m_config.port,
                                           m_config.keepaliveS, nullptr)
            : mosquitto_connect_bind_v5(mosq, host.constData(), m_config.port, m_config.keepaliveS,
                                        nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = ConnectError(rc);
            *away = rc != MOSQ_ERR_TLS;
            ok = false;
        }
    }
    QElapsedTimer waited;
    waited.start();
    while (ok && !probe.answered) {
        const int rc = mosquitto_loop(mosq, 100, 1);
        // A refused handshake is MOSQ_ERR_TLS from libmosquitto 2.0.11 (Debian 12), a socket
        // error EPROTO from 2.0.21 (Debian 13), which does the handshake in the loop.
        const bool tlsFailed
            = rc == MOSQ_ERR_TLS || (m_config.tls && rc == MOSQ_ERR_ERRNO && errno == EPROTO);
        if (rc != MOSQ_ERR_SUCCESS && !probe.answered) {
            *error = tlsFailed
                ? ConnectError(MOSQ_ERR_TLS)
                : QStringLiteral("MQTT: %1 closed the connection before accepting it: %2")
                      .arg(BrokerName(), ErrorText(rc));
            *away = !tlsFailed;
            ok = false;
        } else if (waited.elapsed() > kConnectWaitMs) {
            *error = QStringLiteral("MQTT: %1 did not accept the connection within %2 s")
                         .arg(BrokerName())
                         .arg(kConnectWaitMs / 1000);
            *away = true;
            ok = false;
        } else if (interruptible && m_stopped) {
            *error = QStringLiteral("MQTT: stopped");
            ok = false;
        }
    }
    if (ok && probe.reason != 0) {
        *error = QStringLiteral("MQTT: %1 refused the connection: %2")
                     .arg(BrokerName(), QString::fromUtf8(mosquitto_reason_string(probe.reason)));
        ok = false;
    }
    if (ok) {
        mosquitto_disconnect(mosq);
        for (int i = 0; i < 10 && mosquitto_loop(mosq, 50, 1) == MOSQ_ERR_SUCCESS; ++i) { }
    }
    mosquitto_destroy(mosq);
    return ok;
}

void MqttBridge::StartWhenReachable()
{
    m_waiting = true;
    m_waiter = std::thread([this] { WaitForBroker(); });
}

void MqttBridge::WaitForBroker()
{
    QString said;
    int delayS = 1;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_waitMutex);
            if (m_waitCv.wait_for(lock, std::chrono::seconds(delayS),
                                  [this] { return bool(m_stopped); }))
                return;
        }
        delayS = std::min(2 * delayS, 10);
        QString error;
        bool away = false;
        if (CheckOnce(&error, &away, true))
            break;
        if (m_stopped)
            return;
        // A broker that answers and refuses us is an error to mend; said once per reason.
        if (!away && error != said) {
            said = error;
            Say(error + QStringLiteral("; trying again"), JournalPriority::Error);
        }
    }
    // Start makes the client and its timer on the main thread, as at a start with the broker
    // there; a stop meanwhile (on that thread too) is seen there first.
    QMetaObject::invokeMethod(
        &m_timer,
        [this] {
            if (m_stopped)
                return;
            if (m_waiter.joinable())
                m_waiter.join();
            QString error;
            if (!Start(&error)) {
                Say(error + QStringLiteral("; waiting for the broker again"));
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_mosq)
                    mosquitto_destroy(m_mosq);
                m_mosq = nullptr;
                StartWhenReachable();
                return;
            }
            m_waiting = false;
            Say(QStringLiteral("MQTT: %1 is there; publishing to %2")
                    .arg(BrokerName(), m_config.prefix),
                JournalPriority::Event);
        },
        Qt::QueuedConnection);
}

bool MqttBridge::Start(QString *error)
{
    const QByteArray id = m_config.clientId.toUtf8();
    mosquitto *mosq = mosquitto_new(id.constData(), false, this);
    {
        // The poll thread's publications look at the client under this lock.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_mosq = mosq;
    }
    if (!m_mosq) {
        *error = QStringLiteral("MQTT: cannot create a client: %1")
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (!Configure(m_mosq, error))
        return false;
    const QByteArray status = Topic(QStringLiteral("status"));
    mosquitto_will_set_v5(m_mosq, status.constData(), 7, "offline", 1, true, nullptr);
    mosquitto_connect_v5_callback_set(m_mosq, &MqttBridge::OnConnectThunk);
    mosquitto_disconnect_v5_callback_set(m_mosq, &MqttBridge::OnDisconnectThunk);
    mosquitto_message_v5_callback_set(m_mosq, &MqttBridge::OnMessageThunk);
    // Called once a QoS 0 publication is written to the socket, a QoS 1 one acknowledged.
    mosquitto_publish_callback_set(m_mosq, [](mosquitto *, void *obj, int mid) {
        static_cast<MqttBridge *>(obj)->OnPublished(mid);
    });
    mosquitto_reconnect_delay_set(m_mosq, 1, 30, true);

    mosquitto_property *props = nullptr;
    mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, kSessionExpiryS);
    const QByteArray host = m_config.host.toUtf8();
    const int rc = mosquitto_connect_bind_v5(m_mosq, host.constData(), m_config.port,
                                             m_config.keepaliveS, nullptr, props);
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = ConnectError(rc);
        return false;
    }
    const int loop = mosquitto_loop_start(m_mosq);
    if (loop != MOSQ_ERR_SUCCESS) {
        *error = QStringLiteral("MQTT: cannot start the network thread: %1").arg(ErrorText(loop));
        return false;
    }
    m_lastStatsMs = NowMsUtc();
    m_timer.start(kTickMs);
    return true;
}

void MqttBridge::Stop()
{
    if (m_stopped)
        return;
    {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        m_stopped = true;
    }
    m_waitCv.notify_all();
    if (m_waiter.joinable())
        m_waiter.join();
    m_timer.stop();
    if (!m_mosq)
        return;
    const bool connected = m_connected;
    mosquitto_disconnect_v5(m_mosq, kDisconnectWithWill, nullptr);
    // Not connected, the network thread may sleep out a reconnect delay of up to 30 s.
    mosquitto_loop_stop(m_mosq, !connected);
    // The poll thread may still be publishing: every publication holds m_mutex.
    std::lock_guard<std::mutex> lock(m_mutex);
    mosquitto_destroy(m_mosq);
    m_mosq = nullptr;
    m_connected = false;
    HoldCorkSocket(-1);
}

void MqttBridge::OnConnectThunk(mosquitto *, void *obj, int rc, int, const mqtt5__property *)
{
    static_cast<MqttBridge *>(obj)->OnConnect(rc);
}

void MqttBridge::OnDisconnectThunk(mosquitto *, void *obj, int rc, const mqtt5__property *)
{
    static_cast<MqttBridge *>(obj)->OnDisconnect(rc);
}

void MqttBridge::OnMessageThunk(mosquitto *, void *obj, const mosquitto_message *message,
                                const mqtt5__property *props)
{
    static_cast<MqttBridge *>(obj)->OnMessage(message, props);
}

void MqttBridge::OnConnect(int rc)
{
    if (rc != 0) {
        Say(QStringLiteral("MQTT: %1 refused the connection: %2; trying again")
                .arg(BrokerName(), QString::fromUtf8(mosquitto_reason_string(rc))));
        return;
    }
    // Sets for every element, with a station level or without; QoS 1, so those sent while the
    // connection was down are kept by the broker for this session.
    const QByteArray one = Topic(QStringLiteral("+/set"));
    const QByteArray two = Topic(QStringLiteral("+/+/set"));
    char *subs[] = { const_cast<char *>(one.constData()), const_cast<char *>(two.constData()) };
    // Retain as published: a set published retained while we are subscribed still carries
    // its flag, so it is refused like one handed over at subscribing. No local: the empty
    // retained message that clears a refused set does not come back to us.
    mosquitto_subscribe_multiple(m_mosq, nullptr, 2, subs, 1,
                                 MQTT_SUB_OPT_RETAIN_AS_PUBLISHED | MQTT_SUB_OPT_NO_LOCAL, nullptr);
    std::lock_guard<std::mutex> lock(m_mutex);
    HoldCorkSocket(mosquitto_socket(m_mosq));
    m_connected = true;
    ++m_connection;
    // What was queued went with the old connection; everything is published again now.
    m_outstanding = 0;
    m_resync = false;
    m_republishFrom = -1;
    m_passPending = false;
    if (m_wasConnected)
        Say(QStringLiteral("MQTT: connected to %1 again").arg(BrokerName()),
            JournalPriority::Event);
    m_wasConnected = true;
    if (!m_scanned)
        Publish(Topic(QStringLiteral("status")), "offline", 1, true);
    AnnounceIfDue();
    FlushBatch();
}

void MqttBridge::OnDisconnect(int rc)
{
    m_connected = false;
    HoldCorkSocket(-1);
    if (rc != 0 && !m_stopped)
        Say(QStringLiteral("MQTT: lost the connection to %1 (%2); reconnecting, polling goes on")
                .arg(BrokerName(), ErrorText(rc)));
}

int MqttBridge::Publish(const QByteArray &topic, const QByteArray &payload, int qos, bool retain,
                        const mqtt5__property *props)
{
    if (!m_mosq)
        return -1;
    int mid = -1;
    if (mosquitto_publish_v5(m_mosq, &mid, topic.constData(), payload.size(), payload.constData(),
                             qos, retain, props)
        != MOSQ_ERR_SUCCESS)
        return -1;
    ++m_outstanding;
    return mid;
}

void MqttBridge::PublishElement(const Element &e)
{
    if (!AdmitValue())
        return;
    // Values at QoS 0: a newer publication or the republication after a reconnect replaces a
    // lost one.
    const int mid
        = Publish(e.topic, ItemPayload(e.value, e.hasValue, e.quality, TsText(e.tsMs)), 0, true);
    if (mid >= 0)
        m_batchLastMid = mid;
    ++m_published;
}

void MqttBridge::PublishTag(int t)
{
    if (!AdmitValue())
        return;
    TagEntry &e = m_tagState[static_cast<std::size_t>(t)];
    const int mid = Publish(
        e.topic, TagPayload(m_tags.at(t), e.reading.value, e.reading.quality, TsText(e.tsMs)), 0,
        true);
    if (mid >= 0)
        m_batchLastMid = mid;
    ++m_published;
    // What goes out is what the deadband counts from, also at a heartbeat or a republication.
    m_tagFilter.Forget(t);
    m_tagFilter.Offer(m_tags.at(t), t, e.reading.value, static_cast<int>(e.reading.quality));
}

bool MqttBridge::AdmitValue()
{
    // libmosquitto queues without a bound: behind a broker that stalls, values are dropped
    // instead, and every item is published again once the queue has drained.
    if (m_outstanding >= m_config.maxQueued) {
        if (!m_resync)
            Say(QStringLiteral("MQTT: %1 does not keep up (%2 publications waiting); values are "
                               "dropped until it does, then every item is published again")
                    .arg(BrokerName())
                    .arg(m_config.maxQueued));
        m_resync = true;
        ++m_dropped;
        return false;
    }
    if (!m_corked && m_connected) {
        m_corked = true;
        SetCork(true);
    }
    return true;
}

void MqttBridge::FlushBatch()
{
    if (!m_corked)
        return;
    m_corked = false;
    // Either this thread sees the last packet written already, or libmosquitto's thread sees
    // the mark when it writes it: one of the two releases the output.
    m_uncorkMid = m_batchLastMid;
    if (m_lastWrittenMid == m_batchLastMid)
        SetCork(false);
}

void MqttBridge::OnPublished(int mid)
{
    --m_outstanding;
    m_lastWrittenMid = mid;
    if (m_uncorkMid == mid)
        SetCork(false);
    // A pass goes on as the queue drains, not only at the next answer or tick; a thread that
    // holds the lock now continues it itself.
    if (m_passPending && m_outstanding <= m_config.maxQueued / 2) {
        std::unique_lock<std::mutex> lock(m_mutex, std::try_to_lock);
        if (lock.owns_lock()) {
            ContinueRepublish();
            FlushBatch();
        }
    }
}

void MqttBridge::SetCork(bool on) const
{
#ifdef TCP_CORK
    const int value = on ? 1 : 0;
    std::lock_guard<std::mutex> lock(m_corkMutex);
    if (m_corkSocket >= 0)
        setsockopt(m_corkSocket, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
#else
    Q_UNUSED(on);
#endif
}

void MqttBridge::HoldCorkSocket(int socket)
{
    std::lock_guard<std::mutex> lock(m_corkMutex);
    if (m_corkSocket >= 0)
        ::close(m_corkSocket);
    // A descriptor of our own for the connection: libmosquitto closes its own when the
    // connection ends, and that number may at once be another connection's (a Modbus TCP
    // client's); ours cannot be reused until it is closed here.
    m_corkSocket = socket >= 0 ? ::fcntl(socket, F_DUPFD_CLOEXEC, 0) : -1;
}

const QByteArray &MqttBridge::TsText(qint64 tsMs)
{
    if (tsMs != m_tsMs) {
        m_tsMs = tsMs;
        m_tsText = UtcMsText(tsMs);
    }
    return m_tsText;
}

void MqttBridge::UpdateElement(Element &e, bool hasValue, qint64 value, Quality quality,
                               qint64 tsMs)
{
    const bool changed = e.hasValue != hasValue || e.value != value || e.quality != quality;
    e.hasValue = hasValue;
    e.value = value;
    e.quality = quality;
    e.tsMs = tsMs;
    if (changed && m_connected && m_announced == m_connection && m_scanned)
        PublishElement(e);
}

void MqttBridge::AnnounceIfDue()
{
    if (!m_connected || !m_scanned || m_announced == m_connection)
        return;
    m_announced = m_connection;
    m_lastHeartbeatMs = NowMsUtc(); // every item is published now: the next heartbeat is due later
    for (const QByteArray &topic : qAsConst(m_toClear))
        Publish(topic, QByteArray(), 1, true);
    m_toClear.clear();
    if (m_config.discovery)
        PublishDiscovery();
    PublishPlc();
    if (m_session.Settings().multiStation) {
        for (const StationStatus &s : m_session.Stations().Statuses())
            PublishStation(s);
    }
    const qint64 now = NowMsUtc();
    for (Element &e : m_table.elements) {
        if (!e.hasValue)
            e.tsMs = now; // bad: when it was found so
    }
    m_onlineDue = true;
    RepublishAll();
}

void MqttBridge::RepublishAll()
{
    // As the table has it now: a heartbeat never republishes as good what aged meanwhile.
    if (m_generation >= 0)
        RefreshAll(false);
    RefreshTags({}, true, false);
    m_republishFrom = 0;
    m_passPending = true;
    ContinueRepublish();
}

void MqttBridge::ContinueRepublish()
{
    if (m_republishFrom < 0 || !m_connected || m_announced != m_connection)
        return;
    // The items' elements, then the tags.
    const int elements = m_table.elements.size();
    const int total = elements + m_tags.size();
    while (m_republishFrom < total && m_outstanding < m_config.maxQueued) {
        const int i = m_republishFrom++;
        if (i < elements)
            PublishElement(m_table.elements.at(i));
        else
            PublishTag(i - elements);
    }
    if (m_republishFrom < total)
        return;
    m_republishFrom = -1;
    m_passPending = false;
    if (m_onlineDue) {
        m_onlineDue = false;
        Publish(Topic(QStringLiteral("status")), "online", 1, true);
    }
}

QByteArray MqttBridge::DiscoveryTopic(const Element &e) const
{
    const QString node = DiscoveryId(m_config.clientId);
    DiscoveryItem item;
    item.key = e.key;
    item.bit = e.item.IsBit();
    item.writable = e.writable;
    const DiscoveryEntry entry = DiscoveryConfig(m_config.prefix, node, item);
    return (m_config.discoveryPrefix + QLatin1Char('/') + entry.component + QLatin1Char('/') + node
            + QLatin1Char('/') + DiscoveryId(e.key) + QStringLiteral("/config"))
        .toUtf8();
}

void MqttBridge::PublishDiscoveryOf(const Element &e)
{
    DiscoveryItem item;
    item.key = e.key;
    item.bit = e.item.IsBit();
    item.writable = e.writable;
    WriteRange(e.item, m_numeric(e.item, 0xFFFF) < 0, &item.min, &item.max);
    const DiscoveryEntry entry
        = DiscoveryConfig(m_config.prefix, DiscoveryId(m_config.clientId), item);
    Publish(DiscoveryTopic(e), entry.config, 1, true);
}

void MqttBridge::PublishDiscovery()
{
    for (const Element &e : qAsConst(m_table.elements))
        PublishDiscoveryOf(e);
    for (int t = 0; t < m_tags.size(); ++t)
        PublishTagDiscovery(t);
}

QByteArray MqttBridge::TagDiscoveryTopic(const Tag &tag) const
{
    const QString node = DiscoveryId(m_config.clientId);
    const DiscoveryEntry entry
        = TagDiscoveryConfig(m_config.prefix, node, tag, tag.writable && !m_readOnly);
    return (m_config.discoveryPrefix + QLatin1Char('/') + entry.component + QLatin1Char('/') + node
            + QLatin1Char('/') + DiscoveryId(tag.name) + QStringLiteral("/config"))
        .toUtf8();
}

void MqttBridge::PublishTagDiscovery(int t)
{
    const Tag &tag = m_tags.at(t);
    const DiscoveryEntry entry = TagDiscoveryConfig(m_config.prefix, DiscoveryId(m_config.clientId),
                                                    tag, tag.writable && !m_readOnly);
    Publish(TagDiscoveryTopic(tag), entry.config, 1, true);
}

void MqttBridge::SetTags(const QList<Tag> &tags)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool live = m_connected && m_scanned && m_announced == m_connection;
    QHash<QString, int> kept;
    for (int t = 0; t < tags.size(); ++t)
        kept.insert(tags.at(t).name, t);
    // A tag no longer served must not stay "good" in the broker: its retained state, and its
    // discovery entry (also one whose kind changed with its writability), are cleared.
    for (int t = 0; t < m_tags.size(); ++t) {
        const Tag &was = m_tags.at(t);
        const int now = kept.value(was.name, -1);
        QList<QByteArray> gone;
        if (now < 0)
            gone << m_tagState[static_cast<std::size_t>(t)].topic;
        if (m_config.discovery
            && (now < 0 || TagDiscoveryTopic(tags.at(now)) != TagDiscoveryTopic(was)))
            gone << TagDiscoveryTopic(was);
        for (const QByteArray &topic : qAsConst(gone)) {
            if (live)
                Publish(topic, QByteArray(), 1, true);
            else
                m_toClear << topic;
        }
    }
    m_tags = tags;
    m_tagState.assign(static_cast<std::size_t>(tags.size()), TagEntry());
    m_tagFilter.Resize(tags.size());
    for (int t = 0; t < tags.size(); ++t)
        m_tagState[static_cast<std::size_t>(t)].topic = Topic(tags.at(t).name);
    m_tagMap = TagMap(); // mapped again at once or at the next change
    if (m_republishFrom >= 0)
        m_republishFrom = 0; // a pass under way starts again over the new tags
    if (!live)
        return; // the next announcement publishes everything
    RefreshTags({}, true, false);
    for (int t = 0; t < m_tags.size(); ++t) {
        if (m_config.discovery)
            PublishTagDiscovery(t);
        PublishTag(t);
    }
    FlushBatch();
}

void MqttBridge::RefreshTags(const std::vector<int> &sessionIndices, bool all, bool publish)
{
    if (m_tags.isEmpty())
        return;
    const std::shared_ptr<const ElementLayout> layout = m_session.Elements().Layout();
    if (m_tagMap.Generation() != layout->generation) {
        m_tagMap = TagMap(*layout, m_tags, m_session.Settings().multiStation);
        all = true;
    }
    std::vector<int> touched;
    if (all) {
        touched.resize(static_cast<std::size_t>(m_tags.size()));
        std::iota(touched.begin(), touched.end(), 0);
    } else {
        touched = m_tagMap.TagsOf(sessionIndices);
    }
    const Micros now = m_session.Now();
    const qint64 nowMs = NowMsUtc();
    const bool live = m_connected && m_scanned && m_announced == m_connection;
    for (const int t : touched) {
        TagEntry &e = m_tagState[static_cast<std::size_t>(t)];
        const Tag &tag = m_tags.at(t);
        e.reading = ReadTag(m_session.Elements(), m_tagMap, t, tag, now);
        // ts: when it was read; for a tag never read, when it was found bad.
        e.tsMs = e.reading.readMsUtc > 0 ? e.reading.readMsUtc : (e.tsMs > 0 ? e.tsMs : nowMs);
        if (!publish || !live)
            continue;
        if (m_tagFilter.Offer(tag, t, e.reading.value, static_cast<int>(e.reading.quality)))
            PublishTag(t);
    }
}

void MqttBridge::MapToSession()
{
    const std::shared_ptr<const ElementLayout> layout = m_session.Elements().Layout();
    m_generation = layout->generation;
    m_ofSession.assign(static_cast<std::size_t>(layout->elements.size()), -1);
    for (int i = 0; i < layout->keys.size(); ++i)
        m_ofSession[static_cast<std::size_t>(i)] = m_table.byKey.value(layout->keys.at(i), -1);
}

void MqttBridge::Refresh(const std::vector<int> &sessionIndices, bool publish)
{
    const Micros now = m_session.Now();
    for (const ElementView &v : m_session.Elements().Views(sessionIndices, now)) {
        if (v.index < 0 || static_cast<std::size_t>(v.index) >= m_ofSession.size())
            continue;
        const int mine = m_ofSession[static_cast<std::size_t>(v.index)];
        if (mine < 0)
            continue;
        Element &el = m_table.elements[mine];
        const qint64 value = v.read ? m_numeric(el.item, v.value) : el.value;
        // ts: when the value was read; for an element never read, when it was found bad.
        const qint64 ts = v.read ? v.readMsUtc : el.tsMs;
        if (publish)
            UpdateElement(el, v.read, value, v.quality, ts);
        else {
            el.hasValue = v.read;
            el.value = value;
            el.quality = v.quality;
            el.tsMs = ts;
        }
    }
}

void MqttBridge::RefreshAll(bool publish)
{
    std::vector<int> all(m_ofSession.size());
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<int>(i);
    Refresh(all, publish);
}

void MqttBridge::OnElementsChanged(const ElementChanges &changes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (changes.plcChanged) {
        m_plc = changes.plc;
        m_plcSinceUs = changes.plcSinceUs;
        PublishPlc();
    }
    if (changes.relaid || changes.generation != m_generation) {
        MapToSession();
        RefreshAll(true);
    } else {
        Refresh(changes.indices, true);
    }
    RefreshTags(changes.indices, changes.relaid, true);
    ContinueRepublish();
    FlushBatch();
}

void MqttBridge::PublishPlc()
{
    if (!m_connected || m_plc == PlcState::Waiting)
        return;
    const qint64 sinceMs
        = NowMsUtc() - (m_session.Now() - m_plcSinceUs) / 1000; // the session's clock in UTC
    QJsonObject o;
    o.insert(QStringLiteral("state"), QLatin1String(PlcStateName(m_plc)));
    o.insert(QStringLiteral("since"), QString::fromLatin1(UtcMsText(sinceMs)));
    if (m_untrusted)
        o.insert(QStringLiteral("untrusted"), true); // answers came out of turn (LineStats)
    Publish(Topic(QStringLiteral("plc")), QJsonDocument(o).toJson(QJsonDocument::Compact), 1, true);
}

void MqttBridge::OnStationChanged(const StationStatus &station)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_session.Settings().multiStation && m_announced == m_connection)
        PublishStation(station);
}

void MqttBridge::PublishStation(const StationStatus &station)
{
    if (!m_connected || station.state == StationState::Waiting)
        return;
    const qint64 sinceMs = NowMsUtc() - (m_session.Now() - station.sinceUs) / 1000;
    QJsonObject o;
    o.insert(QStringLiteral("state"), QLatin1String(StationStateName(station.state)));
    o.insert(QStringLiteral("since"), QString::fromLatin1(UtcMsText(sinceMs)));
    if (!station.reason.isEmpty())
        o.insert(QStringLiteral("reason"), station.reason);
    Publish(Topic(QStringLiteral("station/%1").arg(station.station)),
            QJsonDocument(o).toJson(QJsonDocument::Compact), 1, true);
}

void MqttBridge::OnHostEvent(const HostEvent &event)
{
    if (event.kind == HostEventKind::LineBack)
        m_lineLost = false;
    else if (event.kind == HostEventKind::LineLost)
        m_lineLost = true;
}

void MqttBridge::OnScanEnd(qint64, const LineStats &stats)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (stats.untrusted && !m_untrusted) {
        m_untrusted = true;
        PublishPlc();
    }
    if (m_scanned)
        return;
    m_scanned = true;
    AnnounceIfDue();
    FlushBatch();
}

void MqttBridge::Tick()
{
    const qint64 now = NowMsUtc();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_resync && m_outstanding < m_config.maxQueued / 2 && m_announced == m_connection) {
            m_resync = false;
            Say(QStringLiteral("MQTT: %1 keeps up again; %2 values were dropped, every item is "
                               "published again")
                    .arg(BrokerName())
                    .arg(m_dropped.load()));
            RepublishAll();
        }
        if (now - m_lastHeartbeatMs >= qint64(m_config.heartbeatS) * 1000) {
            m_lastHeartbeatMs = now;
            // A pass still under way publishes every item anyway.
            if (m_connected && m_scanned && m_announced == m_connection && m_republishFrom < 0)
                RepublishAll();
        }
        ContinueRepublish();
        FlushBatch();
    }
    // Statistics wait while the queue is full: the next ones say the same and more, and a
    // broker that does not keep up must not grow what dvp holds for it.
    if (now - m_lastStatsMs >= qint64(m_config.statsS) * 1000 && m_connected
        && m_outstanding < m_config.maxQueued) {
        m_lastStatsMs = now;
        QJsonObject stats = LineStatsJson(m_session.Stats());
        stats.insert(QStringLiteral("line_lost"), bool(m_lineLost));
        stats.insert(QStringLiteral("mqtt_dropped"), m_dropped.load());
        const QByteArray payload = QJsonDocument(stats).toJson(QJsonDocument::Compact);
        std::lock_guard<std::mutex> lock(m_mutex);
        Publish(Topic(QStringLiteral("stats")), payload, 0, false);
    }
}

QJsonObject MqttBridge::StatsObject() const
{
    QJsonObject o;
    o.insert(QStringLiteral("connected"), bool(m_connected));
    // "away": not reached since the start; "connected"; "reconnecting": lost since.
    o.insert(QStringLiteral("broker"),
             m_waiting         ? QStringLiteral("away")
                 : m_connected ? QStringLiteral("connected")
                               : QStringLiteral("reconnecting"));
    o.insert(QStringLiteral("published"), m_published.load());
    o.insert(QStringLiteral("dropped"), m_dropped.load());
    o.insert(QStringLiteral("queued"), m_outstanding.load());
    o.insert(QStringLiteral("queue_max"), m_config.maxQueued);
    return o;
}

void MqttBridge::OnMessage(const mosquitto_message *message, const mqtt5__property *props)
{
    const QString topic = QString::fromUtf8(message->topic);
    const QString head = m_config.prefix + QLatin1Char('/');
    const QString tail = QStringLiteral("/set");
    if (!topic.startsWith(head) || !topic.endsWith(tail))
        return;
    HandleSet(topic.mid(head.size(), topic.size() - head.size() - tail.size()), message, props);
}

void MqttBridge::HandleSet(const QString &key, const mosquitto_message *message,
                           const mqtt5__property *props)
{
    PendingSet set;
    set.key = key;
    const QByteArray payload(static_cast<const char *>(message->payload), message->payloadlen);
    // An empty retained message only clears what was retained: no set at all.
    if (message->retain && payload.isEmpty())
        return;
    set.valueText = QString::fromUtf8(payload.left(80));
    char *responseTopic = nullptr;
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &responseTopic, false)) {
        set.responseTopic = responseTopic;
        free(responseTopic);
    }
    void *correlation = nullptr;
    uint16_t correlationLength = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &correlation,
                                       &correlationLength, false)) {
        set.correlation = QByteArray(static_cast<const char *>(correlation), correlationLength);
        free(correlation);
    }

    // A set held retained would be carried out again at every subscription: refused, and
    // cleared from the broker so that it is not handed to anyone again.
    if (message->retain) {
        ClearRetained(QByteArray(message->topic));
        set.responseTopic.clear();
        return Refuse(set,
                      QStringLiteral("a retained set is not carried out (it would write "
                                     "again at every reconnect); it was cleared"));
    }
    // A result is itself a valid set: one answered onto a set topic would write again.
    if (IsOwnSetTopic(set.responseTopic)) {
        const QString topic = QString::fromUtf8(set.responseTopic);
        set.responseTopic.clear();
        return Refuse(set,
                      QStringLiteral("the response topic %1 is a set topic of this bridge (the "
                                     "result would be carried out as a set)")
                          .arg(topic));
    }

    // The items and tags change on a reload: what is set is copied out under the lock.
    Tag tag;
    bool isTag = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Tag &t : qAsConst(m_tags)) {
            if (t.name == key) {
                tag = t;
                isTag = true;
                break;
            }
        }
    }
    if (isTag)
        return HandleTagSet(tag, message, set);
    Element e;
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_table.byKey.constFind(key);
        known = it != m_table.byKey.constEnd();
        if (known)
            e = m_table.elements.at(it.value());
    }
    if (!known)
        return Refuse(set, QStringLiteral("%1 is not among the polled items").arg(key));
    if (m_readOnly)
        return Refuse(set, QStringLiteral("dvp serve runs --read-only"));
    if (e.item.type->writeFunction == 0)
        return Refuse(set, InputRefusal(key));
    if (!e.writable)
        return Refuse(set, QStringLiteral("writes to %1 are not allowed (--mqtt-writes)").arg(key));
    QString error;
    QString valueText;
    if (!SetPayloadValue(payload, &valueText, &error))
        return Refuse(set, error);
    WriteRequest write;
    write.item = e.item;
    write.valueText = valueText;
    if (!ParseValue(e.item, valueText, &write.value, &error))
        return Refuse(set, error);
    set.valueText = valueText;
    RequestOptions options;
    options.origin = QStringLiteral("mqtt %1").arg(QString::fromUtf8(message->topic));
    options.settled = [this, set](const HostRequest &request) {
        std::lock_guard<std::mutex> lock(m_mutex);
        PublishResult(set, request);
    };
    m_session.QueueWrite(write, options);
}

bool MqttBridge::IsOwnSetTopic(const QByteArray &topic) const
{
    if (topic.isEmpty())
        return false;
    for (const QString &filter : { QStringLiteral("+/set"), QStringLiteral("+/+/set") }) {
        bool matches = false;
        if (mosquitto_topic_matches_sub(Topic(filter).constData(), topic.constData(), &matches)
                == MOSQ_ERR_SUCCESS
            && matches)
            return true;
    }
    return false;
}

void MqttBridge::ClearRetained(const QByteArray &topic)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Publish(topic, QByteArray(), 1, true);
}

void MqttBridge::HandleTagSet(const Tag &tag, const mosquitto_message *message, PendingSet set)
{
    if (m_readOnly)
        return Refuse(set, QStringLiteral("dvp serve runs --read-only"));
    if (!tag.writable)
        return Refuse(set,
                      QStringLiteral("%1 is not writable (its [[tag]] table has no writable "
                                     "= true)")
                          .arg(tag.name));
    const QByteArray payload(static_cast<const char *>(message->payload), message->payloadlen);
    double value = 0;
    QString valueText;
    QString error;
    if (!TagSetValue(tag, payload, &value, &valueText, &error))
        return Refuse(set, error);
    set.valueText = valueText;
    RequestOptions options;
    options.origin = QStringLiteral("mqtt %1").arg(QString::fromUtf8(message->topic));
    const bool queued = WriteTag(
        m_session, tag, value, options,
        [this, set](const TagWriteResult &result) {
            std::lock_guard<std::mutex> lock(m_mutex);
            PublishResult(set, result.request, result.note.isEmpty() ? QString() : result.Text());
        },
        &error);
    if (!queued)
        Refuse(set, error);
}

void MqttBridge::Refuse(const PendingSet &set, const QString &reason)
{
    HostRequest refused;
    refused.status = RequestStatus::Refused;
    refused.reason = reason;
    std::lock_guard<std::mutex> lock(m_mutex);
    PublishResult(set, refused);
}

void MqttBridge::PublishResult(const PendingSet &set, const HostRequest &request,
                               const QString &outcome)
{
    QByteArray payload = ResultPayload(set.key, set.valueText, request);
    if (!outcome.isEmpty()) {
        // A bit of a register's write says what happened around it.
        QJsonObject o = QJsonDocument::fromJson(payload).object();
        o.insert(QStringLiteral("outcome"), outcome);
        payload = QJsonDocument(o).toJson(QJsonDocument::Compact);
    }
    Publish(Topic(set.key + QStringLiteral("/set/result")), payload, 1, false);
    if (set.responseTopic.isEmpty())
        return;
    mosquitto_property *props = nullptr;
    if (!set.correlation.isEmpty())
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA,
                                      set.correlation.constData(),
                                      static_cast<uint16_t>(set.correlation.size()));
    Publish(set.responseTopic, payload, 1, false, props);
    mosquitto_property_free_all(&props);
}
