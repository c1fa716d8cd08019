// dvp bench --opcua: dvp serve's OPC UA server against open62541's own client on the loopback.
//
// Reads: 16 sessions, each on a thread of its own, read 100 tags per call as fast as the server
// answers; the same against a plain open62541 server holding 100 variables with their values
// stored in the nodes, as open62541's example server does (the library's floor). The tags come
// from a source held in memory whose values change every scan, so the figures are the server's,
// not a line's.
//
// Subscriptions: 10,000 monitored items (10 sessions, one subscription of 1,000 items each) on
// 1,000 tags whose values all change every scan (20 scans a second): the notifications
// delivered per second, against the 200,000 a second that every change makes, and the server
// thread's processor time per second (its sampling and publishing, which the scan itself never
// pays: the poll thread only updates the mirror).

#include "host/opcua/opcua_server.h"

#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/client_subscriptions.h>
#include <open62541/server.h>
#include <open62541/server_config_default.h>

#include <QDateTime>
#include <QTextStream>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Tags D0..D(n-1) whose values are all the scan's number.
class ScanSource : public OpcuaTagSource
{
public:
    explicit ScanSource(int tags)
    {
        for (int i = 0; i < tags; ++i) {
            OpcuaTag t;
            t.name = QStringLiteral("D%1").arg(i);
            t.writable = true;
            m_tags << t;
        }
    }
    void Scan() { m_scan.fetch_add(1); }
    QVector<OpcuaTag> Tags() const override { return m_tags; }
    OpcuaSample Sample(const QString &) const override
    {
        return { OpcuaQuality::Good, static_cast<double>(m_scan.load() % 65536),
                 QDateTime::currentMSecsSinceEpoch() };
    }
    // A write is confirmed after `writeMs`, as a PLC on a line answers it.
    int writeMs = 0;
    void Write(const QString &, double, const QString &,
               std::function<void(OpcuaWriteOutcome)> done) override
    {
        if (writeMs == 0) {
            done(OpcuaWriteOutcome::Good);
            return;
        }
        std::thread([done, ms = writeMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            done(OpcuaWriteOutcome::Good);
        }).detach();
    }
    QVector<OpcuaDiagnostic> Diagnostics() const override { return {}; }
    QVariant DiagnosticValue(int) const override { return {}; }

private:
    QVector<OpcuaTag> m_tags;
    std::atomic<qint64> m_scan { 0 };
};

UA_Client *Connect(const std::string &url)
{
    UA_Client *client = UA_Client_new();
    UA_ClientConfig *cc = UA_Client_getConfig(client);
    UA_ClientConfig_setDefault(cc);
    cc->logging->log = nullptr;
    cc->timeout = 30000;
    if (UA_Client_connect(client, url.c_str()) != UA_STATUSCODE_GOOD) {
        UA_Client_delete(client);
        return nullptr;
    }
    return client;
}

struct ReadFigures
{
    double p50Us = 0, p99Us = 0, callsPerS = 0;
    qint64 calls = 0;
    bool ok = false;
};

double Percentile(std::vector<qint64> &ns, double p)
{
    if (ns.empty())
        return 0;
    const size_t i = std::min(ns.size() - 1, static_cast<size_t>(p * ns.size()));
    std::nth_element(ns.begin(), ns.begin() + static_cast<long>(i), ns.end());
    return static_cast<double>(ns[i]) / 1000.0;
}

// `sessions` clients reading `ids` in one call each, for `seconds`.
ReadFigures MeasureReads(const std::string &url, const std::vector<UA_NodeId> &ids, int sessions,
                         double seconds)
{
    std::vector<std::vector<qint64>> perThread(static_cast<size_t>(sessions));
    std::atomic_bool failed { false };
    std::vector<std::thread> threads;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (int s = 0; s < sessions; ++s)
        threads.emplace_back([&, s] {
            UA_Client *client = Connect(url);
            if (!client) {
                failed = true;
                return;
            }
            std::vector<UA_ReadValueId> rv(ids.size());
            for (size_t i = 0; i < ids.size(); ++i) {
                UA_ReadValueId_init(&rv[i]);
                rv[i].nodeId = ids[i];
                rv[i].attributeId = UA_ATTRIBUTEID_VALUE;
            }
            UA_ReadRequest request;
            UA_ReadRequest_init(&request);
            request.nodesToRead = rv.data();
            request.nodesToReadSize = rv.size();
            request.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
            while (Clock::now() < end) {
                const auto t0 = Clock::now();
                UA_ReadResponse response = UA_Client_Service_read(client, request);
                const auto t1 = Clock::now();
                if (response.responseHeader.serviceResult != UA_STATUSCODE_GOOD
                    || response.resultsSize != ids.size())
                    failed = true;
                UA_ReadResponse_clear(&response);
                perThread[static_cast<size_t>(s)].push_back(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
            }
            UA_Client_disconnect(client);
            UA_Client_delete(client);
        });
    for (std::thread &t : threads)
        t.join();
    std::vector<qint64> all;
    for (const auto &v : perThread)
        all.insert(all.end(), v.begin(), v.end());
    ReadFigures f;
    f.calls = static_cast<qint64>(all.size());
    f.callsPerS = static_cast<double>(all.size()) / seconds;
    f.p50Us = Percentile(all, 0.50);
    f.p99Us = Percentile(all, 0.99);
    f.ok = !failed && !all.empty();
    return f;
}

// open62541's floor: a server whose variables hold their values in the nodes.
struct PlainServer
{
    UA_Server *server = nullptr;
    std::thread thread;
    std::atomic_bool running { true };
    std::string url;

    bool Start(int variables)
    {
        server = UA_Server_new();
        UA_ServerConfig *c = UA_Server_getConfig(server);
        UA_ServerConfig_setMinimal(c, 0, nullptr);
        c->logging->log = nullptr;
        UA_Array_delete(c->serverUrls, c->serverUrlsSize, &UA_TYPES[UA_TYPES_STRING]);
        c->serverUrls = UA_String_new();
        *c->serverUrls = UA_STRING_ALLOC("opc.tcp://127.0.0.1:0");
        c->serverUrlsSize = 1;
        for (int i = 0; i < variables; ++i) {
            UA_VariableAttributes attr = UA_VariableAttributes_default;
            UA_UInt16 v = static_cast<UA_UInt16>(i);
            UA_Variant_setScalar(&attr.value, &v, &UA_TYPES[UA_TYPES_UINT16]);
            const QByteArray name = QStringLiteral("D%1").arg(i).toUtf8();
            UA_Server_addVariableNode(server, UA_NODEID_NUMERIC(1, 1000 + i),
                                      UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                                      UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                      UA_QUALIFIEDNAME(1, const_cast<char *>(name.constData())),
                                      UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attr,
                                      nullptr, nullptr);
        }
        if (UA_Server_run_startup(server) != UA_STATUSCODE_GOOD)
            return false;
        for (size_t i = 0; i < c->applicationDescription.discoveryUrlsSize; ++i) {
            const UA_String &s = c->applicationDescription.discoveryUrls[i];
            const QUrl u(QString::fromUtf8(reinterpret_cast<const char *>(s.data),
                                           static_cast<int>(s.length)));
            if (u.port(0) > 0)
                url = QStringLiteral("opc.tcp://127.0.0.1:%1").arg(u.port()).toStdString();
        }
        thread = std::thread([this] {
            while (running)
                UA_Server_run_iterate(server, true);
        });
        return !url.empty();
    }
    ~PlainServer()
    {
        running = false;
        if (thread.joinable())
            thread.join();
        if (server) {
            UA_Server_run_shutdown(server);
            UA_Server_delete(server);
        }
    }
};

struct Counter
{
    std::atomic<qint64> notifications { 0 };
};

void CountChange(UA_Client *, UA_UInt32, void *, UA_UInt32, void *context, UA_DataValue *)
{
    static_cast<Counter *>(context)->notifications.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

// The whole run; false with *error when a server or client could not be set up.
bool RunOpcuaBench(double seconds, QTextStream &out, QString *error)
{
    constexpr int kReadTags = 100, kSessions = 16;
    constexpr int kSubTags = 1000, kSubSessions = 10, kScanMs = 50;
    out << "dvp bench --opcua: open62541 " << UA_OPEN62541_VER_MAJOR << '.'
        << UA_OPEN62541_VER_MINOR << '.' << UA_OPEN62541_VER_PATCH << ", loopback, " << seconds
        << " s per pass\n\n";

    // Reads.
    {
        ScanSource source(kReadTags);
        OpcuaConfig config;
        config.port = 0;
        OpcuaServer server(source, config, nullptr);
        if (!server.Start(error))
            return false;
        UA_Client *probe = Connect(server.Url().toStdString());
        if (!probe) {
            *error = QStringLiteral("no session with dvp's OPC UA server");
            return false;
        }
        UA_UInt16 ns = 0;
        UA_String uri = UA_STRING(const_cast<char *>("urn:deltadvp:dvp-serve"));
        UA_Client_NamespaceGetIndex(probe, &uri, &ns);
        UA_Client_disconnect(probe);
        UA_Client_delete(probe);
        std::vector<QByteArray> names;
        std::vector<UA_NodeId> ids;
        for (int i = 0; i < kReadTags; ++i)
            names.push_back(QStringLiteral("D%1").arg(i).toUtf8());
        for (const QByteArray &n : names)
            ids.push_back(UA_NODEID_STRING(ns, const_cast<char *>(n.constData())));
        std::atomic_bool scanning { true };
        std::thread scans([&] {
            while (scanning) {
                source.Scan();
                std::this_thread::sleep_for(std::chrono::milliseconds(kScanMs));
            }
        });
        const ReadFigures dvp = MeasureReads(server.Url().toStdString(), ids, kSessions, seconds);
        scanning = false;
        scans.join();

        PlainServer plain;
        if (!plain.Start(kReadTags)) {
            *error = QStringLiteral("open62541's plain server did not start");
            return false;
        }
        std::vector<UA_NodeId> plainIds;
        for (int i = 0; i < kReadTags; ++i)
            plainIds.push_back(UA_NODEID_NUMERIC(1, static_cast<UA_UInt32>(1000 + i)));
        const ReadFigures floor = MeasureReads(plain.url, plainIds, kSessions, seconds);
        if (!dvp.ok || !floor.ok) {
            *error = QStringLiteral("a read failed");
            return false;
        }
        out << "Reads of " << kReadTags << " tags per call, " << kSessions << " sessions:\n";
        out << QStringLiteral("  %1 %2 %3 %4\n")
                   .arg(QStringLiteral(""), -28)
                   .arg(QStringLiteral("p50 us"), 10)
                   .arg(QStringLiteral("p99 us"), 10)
                   .arg(QStringLiteral("calls/s"), 10);
        for (const auto &row : { std::make_pair("dvp serve --opcua", dvp),
                                 std::make_pair("open62541, values in nodes", floor) })
            out << QStringLiteral("  %1 %2 %3 %4\n")
                       .arg(QLatin1String(row.first), -28)
                       .arg(row.second.p50Us, 10, 'f', 0)
                       .arg(row.second.p99Us, 10, 'f', 0)
                       .arg(row.second.callsPerS, 10, 'f', 0);
    }

    // Subscriptions.
    {
        ScanSource source(kSubTags);
        OpcuaConfig config;
        config.port = 0;
        OpcuaServer server(source, config, nullptr);
        if (!server.Start(error))
            return false;
        const std::string url = server.Url().toStdString();
        std::vector<UA_Client *> clients;
        Counter counter;
        std::vector<QByteArray> names;
        for (int i = 0; i < kSubTags; ++i)
            names.push_back(QStringLiteral("D%1").arg(i).toUtf8());
        UA_UInt16 ns = 0;
        for (int s = 0; s < kSubSessions; ++s) {
            UA_Client *client = Connect(url);
            if (!client) {
                *error = QStringLiteral("no session for the subscriptions");
                return false;
            }
            UA_String uri = UA_STRING(const_cast<char *>("urn:deltadvp:dvp-serve"));
            UA_Client_NamespaceGetIndex(client, &uri, &ns);
            UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
            request.requestedPublishingInterval = kScanMs;
            request.maxNotificationsPerPublish = 0;
            const UA_CreateSubscriptionResponse sub
                = UA_Client_Subscriptions_create(client, request, nullptr, nullptr, nullptr);
            std::vector<UA_MonitoredItemCreateRequest> items(kSubTags);
            std::vector<UA_Client_DataChangeNotificationCallback> callbacks(kSubTags, &CountChange);
            std::vector<void *> contexts(kSubTags, &counter);
            for (int i = 0; i < kSubTags; ++i) {
                items[static_cast<size_t>(i)]
                    = UA_MonitoredItemCreateRequest_default(UA_NODEID_STRING(
                        ns, const_cast<char *>(names[static_cast<size_t>(i)].constData())));
                items[static_cast<size_t>(i)].requestedParameters.samplingInterval = kScanMs;
            }
            UA_CreateMonitoredItemsRequest create;
            UA_CreateMonitoredItemsRequest_init(&create);
            create.subscriptionId = sub.subscriptionId;
            create.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
            create.itemsToCreate = items.data();
            create.itemsToCreateSize = items.size();
            UA_CreateMonitoredItemsResponse created = UA_Client_MonitoredItems_createDataChanges(
                client, create, contexts.data(), callbacks.data(), nullptr);
            UA_CreateMonitoredItemsResponse_clear(&created);
            clients.push_back(client);
        }
        std::atomic_bool running { true };
        std::vector<std::thread> pumps;
        for (UA_Client *client : clients)
            pumps.emplace_back([client, &running] {
                while (running)
                    UA_Client_run_iterate(client, 10);
            });
        std::thread scans([&] {
            while (running) {
                source.Scan();
                std::this_thread::sleep_for(std::chrono::milliseconds(kScanMs));
            }
        });
        std::this_thread::sleep_for(std::chrono::seconds(1)); // the initial values
        const qint64 before = counter.notifications.load();
        const double cpuBefore = server.ThreadCpuSeconds();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        const qint64 delivered = counter.notifications.load() - before;
        const double cpu = server.ThreadCpuSeconds() - cpuBefore;
        running = false;
        scans.join();
        for (std::thread &t : pumps)
            t.join();
        for (UA_Client *client : clients) {
            UA_Client_disconnect(client);
            UA_Client_delete(client);
        }
        const double expected = double(kSubTags) * kSubSessions * (1000.0 / kScanMs);
        out << "\n"
            << kSubTags * kSubSessions << " monitored items on " << kSubTags
            << " tags changing every scan (" << 1000 / kScanMs << " scans/s):\n";
        out << QStringLiteral("  notifications delivered   %1/s of %2/s (%3 %)\n")
                   .arg(double(delivered) / elapsed, 0, 'f', 0)
                   .arg(expected, 0, 'f', 0)
                   .arg(100.0 * double(delivered) / elapsed / expected, 0, 'f', 1);
        out << QStringLiteral("  server thread CPU         %1 % of a core\n")
                   .arg(100.0 * cpu / elapsed, 0, 'f', 1);
    }

    // A write that waits for the PLC, and another session's reads meanwhile.
    {
        constexpr int kWriteMs = 100;
        ScanSource source(kReadTags);
        source.writeMs = kWriteMs;
        OpcuaConfig config;
        config.port = 0;
        OpcuaServer server(source, config, nullptr);
        if (!server.Start(error))
            return false;
        const std::string url = server.Url().toStdString();
        UA_Client *writer = Connect(url);
        UA_Client *reader = Connect(url);
        if (!writer || !reader) {
            *error = QStringLiteral("no sessions for the write pass");
            return false;
        }
        UA_UInt16 ns = 0;
        UA_String uri = UA_STRING(const_cast<char *>("urn:deltadvp:dvp-serve"));
        UA_Client_NamespaceGetIndex(reader, &uri, &ns);
        std::atomic_bool running { true };
        std::thread writes([&] {
            const UA_UInt16 v = 1;
            UA_Variant value;
            UA_Variant_setScalar(&value, const_cast<UA_UInt16 *>(&v), &UA_TYPES[UA_TYPES_UINT16]);
            while (running) {
                UA_Client_writeValueAttribute(
                    writer, UA_NODEID_STRING(ns, const_cast<char *>("D0")), &value);
                std::this_thread::sleep_for(std::chrono::milliseconds(kWriteMs));
            }
        });
        std::vector<qint64> ns1;
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < end) {
            UA_Variant v;
            UA_Variant_init(&v);
            const auto t0 = Clock::now();
            UA_Client_readValueAttribute(reader, UA_NODEID_STRING(ns, const_cast<char *>("D1")),
                                         &v);
            ns1.push_back(
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
            UA_Variant_clear(&v);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        running = false;
        writes.join();
        for (UA_Client *c : { writer, reader }) {
            UA_Client_disconnect(c);
            UA_Client_delete(c);
        }
        out << "\nOne session writing (each write confirmed " << kWriteMs
            << " ms later, half the time pending), another reading one tag every 5 ms:\n";
        out << QStringLiteral("  the reads                 p50 %1 us, p99 %2 us\n")
                   .arg(Percentile(ns1, 0.50), 0, 'f', 0)
                   .arg(Percentile(ns1, 0.99), 0, 'f', 0);
    }
    out.flush();
    return true;
}
