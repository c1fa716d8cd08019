#ifndef DVP_HOST_MQTT_MQTT_BRIDGE_H
#define DVP_HOST_MQTT_MQTT_BRIDGE_H

// host/mqtt/ holds the MQTT front end of dvp serve.

// The MQTT front end of `dvp serve`, on Debian's libmosquitto (MQTT 5), beside the page on the
// one poll session:
//
//   PREFIX/status           dvp's own presence: "online" once the first scan is complete and
//                           every element's state is published (good, stale or bad: the PLC
//                           may be off), "offline" as the last will and at a clean stop;
//                           retained
//   PREFIX/plc              the PLC: {"state":"ok"|"no answer"|"line lost","since":"...Z"},
//                           retained, on every change
//   PREFIX/station/N        a station of a multi-station line: {"state":"ok"|"no answer",
//                           "since":"...Z"} with "reason" when it does not answer; retained,
//                           on every change
//   PREFIX/ITEM             {"value":1234,"quality":"good","ts":"...Z"} per polled element,
//                           retained, on change and every heartbeat
//   PREFIX/ITEM/set         a number or {"value":N}: a write, exactly as --write makes it; a
//                           retained one is refused (and cleared), and so is one whose MQTT 5
//                           response topic is itself a set topic
//   PREFIX/ITEM/set/result  its outcome; with MQTT 5 also to the response topic, with the
//                           correlation data
//   PREFIX/TAG              a tag ([[tag]] table): {"value":12.5,"unit":"l","quality":"good",
//                           "ts":"...Z","raw":200}, the value in engineering units; retained,
//                           when it moved beyond its deadband or its quality changed, and
//                           every heartbeat; PREFIX/TAG/set takes engineering units
//   PREFIX/stats            the line statistics, every few seconds, not retained
//
// Values and qualities are the session's element table's (its one rule: stale once not read
// within the stale age, given up or line lost; bad never read): a value is published only from
// a read the PLC answered, never from a write on its way.
//
// Threads: libmosquitto runs its own network thread (mosquitto_loop_start). Values are
// published from the poll thread the moment they are read, and sets arrive on that network
// thread; with the Qt event loop in between, every value would wait for the main thread, and
// keepalives and the reconnect backoff (1 s growing to 30 s) would stall whenever it is busy.
// libmosquitto's publish only queues the packet, so the poll thread never waits on the broker.

#include "host/items/items.h"
#include "host/mqtt/mqtt_options.h"
#include "host/mqtt/mqtt_payload.h"
#include "host/poll/poll_session.h"
#include "host/poll/tag_view.h"
#include "host/tags/tag_publish.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QTimer>
#include <QVector>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class DriverApi;
struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

class MqttBridge : public PollObserver
{
public:
    // A polled value as published: unsigned, or signed words with --signed.
    using NumericValue = std::function<qint64(const Item &, std::uint32_t)>;
    // How long the broker keeps the session (its subscriptions and the sets sent meanwhile)
    // while dvp is away, in seconds.
    static constexpr int kSessionExpiryS = 600;

    MqttBridge(PollSession &session, const MqttConfig &config, const QList<Item> &items,
               NumericValue numeric, bool readOnly);
    ~MqttBridge() override;
    MqttBridge(const MqttBridge &) = delete;
    MqttBridge &operator=(const MqttBridge &) = delete;

    // --mqtt-writes against the polled items: false with *error for an item that is not polled.
    bool ResolveWrites(const DriverApi &api, const ItemOptions &options, QString *error);
    // The rule of ResolveWrites without a bridge, for --check-config.
    static bool CheckWrites(const QList<Item> &items, const MqttConfig &config, bool readOnly,
                            const DriverApi &api, const ItemOptions &options, QString *error);
    // Whether Reconfigure would take these items and --mqtt-writes; nothing changes.
    bool CheckItems(const QList<Item> &items, const MqttConfig &config, const DriverApi &api,
                    const ItemOptions &options, QString *error) const;
    // A reload, on the main thread: the items published from now on (the session is rebuilt
    // with them at the same time), the heartbeat, the statistics' interval and the writes list
    // of `config`; its broker, prefix, client id and TLS stay. The topics of items no longer
    // polled (and their discovery entries) are cleared with an empty retained message; new
    // items are published at once, bad until read. false with *error (and nothing changed)
    // when --mqtt-writes names an item that is not polled.
    bool Reconfigure(const QList<Item> &items, const MqttConfig &config, const DriverApi &api,
                     const ItemOptions &options, QString *error);
    // The tags ([[tag]] tables) published from now on, each under PREFIX/NAME; before Start,
    // or on a reload after Reconfigure (the topics of tags gone are cleared, new ones published
    // at once). A tag is written through PREFIX/NAME/set when its table says writable.
    void SetTags(const QList<Tag> &tags);

    // Before the line is opened: one connection with a clean session checks the address, the
    // certificate and the credentials, and drops what a former run's session still held (sets
    // sent while no dvp was there are not carried out later). false with one line in *error;
    // *away (when given) tells a broker that could not be reached (nobody listening, no route,
    // no answer in time, the connection dropped before the broker answered) from one that
    // refused us (credentials, TLS, its certificate) or TLS files that cannot be used.
    bool Check(QString *error, bool *away = nullptr);
    // Connects for good (a persistent session, the last will) and runs libmosquitto's thread;
    // reconnects by itself. Call once the session runs.
    bool Start(QString *error);
    // For a broker away at the start: a thread of its own tries Check again (every 1 s, growing
    // to 10 s) and, once it passes, Start runs on the main thread. Meanwhile the other front
    // ends serve and /api/stats says "broker":"away". A broker that comes and refuses us is
    // said on stderr, once per reason, and tried again.
    void StartWhenReachable();
    // "offline" through the last will, then disconnects. Safe to call twice.
    void Stop();

    // PollObserver, on the poll thread (elements also on the session's screen thread).
    void OnHostEvent(const HostEvent &event) override;
    void OnScanEnd(qint64 scan, const LineStats &stats) override;
    void OnElementsChanged(const ElementChanges &changes) override;
    void OnStationChanged(const StationStatus &station) override;

    // Item publications so far (values, stale marks and republications).
    qint64 Published() const { return m_published; }
    // {"connected":true,"published":N,"dropped":N,"queued":N,"queue_max":N} for /api/stats:
    // values dropped behind a broker that did not keep up, publications waiting now.
    QJsonObject StatsObject() const;

private:
    struct Element
    {
        QString key; // "D101", "2/D101"
        QByteArray topic; // PREFIX/KEY
        Item item; // the element as an item of count 1
        bool writable = false;
        // Under m_mutex:
        bool hasValue = false;
        qint64 value = 0;
        Quality quality = Quality::Bad;
        qint64 tsMs = 0; // when it was read (UTC ms), or found bad
    };
    // The elements of the published items and their topics.
    struct Elements
    {
        QVector<Element> elements;
        QHash<QString, int> byKey;
    };
    struct PendingSet
    {
        QString key;
        QString valueText;
        QByteArray responseTopic;
        QByteArray correlation;
    };

    static void OnConnectThunk(mosquitto *, void *obj, int rc, int flags,
                               const mqtt5__property *props);
    static void OnDisconnectThunk(mosquitto *, void *obj, int rc, const mqtt5__property *props);
    static void OnMessageThunk(mosquitto *, void *obj, const mosquitto_message *message,
                               const mqtt5__property *props);
    void OnConnect(int rc);
    void OnDisconnect(int rc);
    void OnMessage(const mosquitto_message *message, const mqtt5__property *props);

    bool Configure(mosquitto *mosq, QString *error) const;
    QString BrokerName() const;
    QString ConnectError(int rc) const; // one line for a failed connect
    QByteArray Topic(const QString &suffix) const;
    // Publishes through the running client; the caller holds m_mutex (Stop destroys the client
    // under it). The message id, or -1 when nothing was queued.
    int Publish(const QByteArray &topic, const QByteArray &payload, int qos, bool retain,
                const mqtt5__property *props = nullptr);
    // Holds the socket's output back (TCP_CORK) from the first element of a batch on, until
    // FlushBatch's last publication is written: the batch leaves in a few segments instead of
    // one segment, one loopback delivery and one wake-up of the broker per element.
    void PublishElement(const Element &e);
    // Whether a value may be queued now (false: dropped and counted behind a slow broker); it
    // corks the socket for the batch.
    bool AdmitValue();
    // With m_mutex held, after the elements of one answer, one event or one republication.
    void FlushBatch();
    void OnPublished(int mid); // libmosquitto's thread: a QoS 0 packet written, a QoS 1 acked
    void SetCork(bool on) const;
    // Takes a descriptor of its own for the connected socket (-1: none, the previous closed).
    void HoldCorkSocket(int socket);
    const QByteArray &TsText(qint64 tsMs); // m_mutex held: one answer's elements share it
    void UpdateElement(Element &e, bool hasValue, qint64 value, Quality quality, qint64 tsMs);
    // With m_mutex held: items, discovery and "online" once per connection after the first scan.
    void AnnounceIfDue();
    // Every element's current state again (connect, heartbeat, after drops), as many at a time
    // as the queue takes, the rest as it drains: a pass is never dropped, and "online" follows
    // the announcement's last item.
    void RepublishAll();
    void ContinueRepublish();
    static Elements MakeTable(const QList<Item> &items, const QString &prefix);
    static bool MarkWritable(const MqttConfig &config, bool readOnly, const DriverApi &api,
                             const ItemOptions &options, Elements *table, QString *error);
    static QByteArray TopicOf(const QString &prefix, const QString &suffix);
    QByteArray DiscoveryTopic(const Element &e) const;
    void PublishDiscoveryOf(const Element &e);
    void PublishDiscovery();
    void Tick(); // heartbeat and statistics, on the main thread
    void HandleSet(const QString &key, const mosquitto_message *message,
                   const mqtt5__property *props);
    void Refuse(const PendingSet &set, const QString &reason);
    // A topic our set subscriptions match: PREFIX/KEY/set, PREFIX/ST/KEY/set.
    bool IsOwnSetTopic(const QByteArray &topic) const;
    // An empty retained message on `topic`: the broker forgets what it held there.
    void ClearRetained(const QByteArray &topic);
    // `outcome`, when given, replaces the request's own wording.
    void PublishResult(const PendingSet &set, const HostRequest &request,
                       const QString &outcome = QString());
    // A tag's state as published (what was last published of it, for its deadband, is
    // m_tagFilter's).
    struct TagEntry
    {
        QByteArray topic;
        TagReading reading;
        qint64 tsMs = 0; // when it was read (UTC ms), or found bad
    };
    // m_mutex held: the tags touched by the session's elements (all of them with `all`), read
    // again, and published when they moved beyond their deadband or changed quality.
    void RefreshTags(const std::vector<int> &sessionIndices, bool all, bool publish);
    void PublishTag(int t); // m_mutex held
    QByteArray TagDiscoveryTopic(const Tag &tag) const;
    void PublishTagDiscovery(int t); // m_mutex held
    void HandleTagSet(const Tag &tag, const mosquitto_message *message, PendingSet set);

    // m_mutex held: the session table's index of each element, for its layout now.
    void MapToSession();
    // m_mutex held: the elements' state from the session's table (publishing what changed).
    void Refresh(const std::vector<int> &sessionIndices, bool publish);
    void RefreshAll(bool publish);
    void PublishPlc(); // m_mutex held
    void PublishStation(const StationStatus &station); // m_mutex held

    PollSession &m_session;
    MqttConfig m_config;
    NumericValue m_numeric;
    bool m_readOnly = false;

    mosquitto *m_mosq = nullptr;
    QTimer m_timer;
    qint64 m_lastHeartbeatMs = 0; // under m_mutex
    qint64 m_lastStatsMs = 0;

    // The items and their elements' state, the announcement, the pending sets, and every
    // publication.
    mutable std::mutex m_mutex;
    QList<Item> m_items;
    Elements m_table;
    int m_generation = -1; // of the session table's layout m_ofSession maps
    std::vector<int> m_ofSession; // session table index -> element, -1 not published
    QList<Tag> m_tags; // the [[tag]] tables (m_mutex)
    std::vector<TagEntry> m_tagState; // per tag (m_mutex)
    TagMap m_tagMap; // the tags over the session table's layout (m_mutex)
    PublishFilter m_tagFilter; // deadband and quality of what was published (m_mutex)
    PlcState m_plc = PlcState::Waiting;
    Micros m_plcSinceUs = 0;
    bool m_untrusted = false; // the session's answers came out of turn: said on PREFIX/plc
    QList<QByteArray> m_toClear; // topics of items dropped while not connected
    std::atomic_bool m_connected { false };
    std::atomic_bool m_lineLost { false };
    std::atomic<qint64> m_published { 0 };
    std::atomic<qint64> m_outstanding { 0 };
    std::atomic<qint64> m_dropped { 0 };
    // A duplicate of the connected socket's descriptor, for the cork; m_corkMutex is the
    // innermost lock (taken under m_mutex, or alone on libmosquitto's thread).
    mutable std::mutex m_corkMutex;
    int m_corkSocket = -1;
    bool m_corked = false; // a batch is being queued (m_mutex)
    int m_batchLastMid = -1; // its last publication so far (m_mutex)
    std::atomic_int m_uncorkMid { -1 }; // written, this one releases the socket's output
    std::atomic_int m_lastWrittenMid { -1 };
    qint64 m_tsMs = -1; // m_mutex
    QByteArray m_tsText; // m_mutex
    int m_republishFrom = -1; // the next element of a pass under way, -1 none (m_mutex)
    bool m_onlineDue = false; // "online" once the pass ends (m_mutex)
    std::atomic_bool m_passPending { false }; // m_republishFrom >= 0, for libmosquitto's thread
    bool m_resync = false; // values were dropped: publish everything once drained (m_mutex)
    bool m_scanned = false; // the first scan is complete
    int m_connection = 0; // connections made so far
    int m_announced = 0; // the connection in which everything was published
    bool m_wasConnected = false; // for the lines on stderr
    std::atomic_bool m_stopped { false };
    // StartWhenReachable's thread and what wakes it to end.
    std::thread m_waiter;
    std::mutex m_waitMutex;
    std::condition_variable m_waitCv;
    std::atomic_bool m_waiting { false }; // the broker is away, a thread is waiting for it
    bool CheckOnce(QString *error, bool *away, bool interruptible);
    void WaitForBroker();
};

#endif // DVP_HOST_MQTT_MQTT_BRIDGE_H
