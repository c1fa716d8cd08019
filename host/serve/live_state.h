#ifndef DVP_HOST_SERVE_LIVE_STATE_H
#define DVP_HOST_SERVE_LIVE_STATE_H

// What the live page shows, collected from a running poll session: the elements' values and
// qualities from the session's element table (the one rule every front end shows), the line's
// statistics and the PLC's state, and the last transactions (from the poll thread). The
// session's threads only copy into it under a short lock; the JSON the page and the API serve
// is built on the caller's thread.

#include "host/items/items.h"
#include "host/poll/diagnosis.h"
#include "host/poll/poll_session.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

class DriverApi;

// One element of the page's table: "D101" of the item "D100:8".
struct PageElement
{
    QString key; // the element's name as the values object has it: "D101", "2/D101"
    QString name; // without a station: "D101"
    int itemIndex = 0; // position in the session's items
    int offset = 0; // element of the item
    Item element; // the single element as an item of its own, count 1
};

class LiveState : public PollObserver
{
public:
    static constexpr int kTraceDepth = 50;

    LiveState(PollSession &session, const DriverApi &api, const QList<Item> &items,
              bool signedWords);

    // The session's snapshot handler (screen thread).
    void OnSnapshot(const Snapshot &snapshot);
    // PollObserver, on the poll thread.
    void OnTransaction(const Transaction &transaction) override;

    // The items shown from now on (a reload): the session's poll list is rebuilt with them at
    // the same time; until its snapshots carry them, the new ones show no value.
    void SetItems(const QList<Item> &items);
    // The element named `key` ("D101", "2/D101"); false when the page has no such element.
    bool FindElement(const QString &key, PageElement *element) const;

    // Ends every wait at once and every later one immediately (the server is stopping).
    void ReleaseWaiters();
    bool Released() const;

    // Another front end's statistics, shown under its key in the stats ("gateway"); set before
    // the server starts, called from the server's threads.
    void SetGatewayStats(std::function<QJsonObject()> stats) { m_gatewayStats = std::move(stats); }
    void SetMqttStats(std::function<QJsonObject()> stats) { m_mqttStats = std::move(stats); }
    void SetRecentWrites(std::function<QJsonArray()> writes) { m_recentWrites = std::move(writes); }

    // The page's JSON documents, compact.
    QByteArray ConfigJson(bool readOnly, bool tokenRequired) const;
    QByteArray ValuesJson() const; // the values object of `dvp poll --json`
    QByteArray StatsJson() const;
    QByteArray TraceJson() const;
    QByteArray UpdateJson() const; // one push: items, stats, trace and findings together
    // What the failed exchanges point to, a line each (dvp poll's "check:" lines).
    QStringList Findings() const { return m_diagnosis.Findings(); }

    // A value as the page shows it (signed with --signed).
    QJsonValue ElementValue(const PageElement &element, std::uint32_t value) const;

private:
    QByteArray Dump(const QJsonObject &object) const;
    QJsonObject StatsObject(const LineStats &stats) const;
    QJsonArray ItemsArray(const QList<PageElement> &elements,
                          const std::vector<ElementView> &views) const;
    QJsonObject PlcObject() const;
    // The elements shown and each one's view in the session's table (index -1: not polled).
    QList<PageElement> CurrentRows(std::vector<ElementView> *views) const;
    QJsonArray TraceArray() const;
    QString TraceLine(const Transaction &t) const;

    PollSession &m_session;
    const DriverApi &m_api;
    bool m_signed = false;
    std::function<QJsonObject()> m_gatewayStats;
    std::function<QJsonObject()> m_mqttStats;
    std::function<QJsonArray()> m_recentWrites;
    Diagnosis m_diagnosis; // has its own lock

    mutable std::mutex m_mutex; // guards everything below
    QList<Item> m_items;
    QList<PageElement> m_elements;
    QHash<QString, int> m_byKey;
    Snapshot m_snapshot;
    bool m_haveSnapshot = false;
    std::deque<Transaction> m_trace;
    bool m_released = false;
};

#endif // DVP_HOST_SERVE_LIVE_STATE_H
