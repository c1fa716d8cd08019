#ifndef DVP_HOST_OPCUA_OPCUA_ELEMENTS_H
#define DVP_HOST_OPCUA_OPCUA_ELEMENTS_H

// The OPC UA server's tags on the poll session: every polled element is a tag of its own, named
// by its address ("D100", "X17", "32CV200", "2/D100"), a word UInt16 (Int16 with --signed), a
// bit Boolean, a 32-bit counter UInt32 (Int32 with --signed). Values, read times and quality come
// from the session's element table, writes go through the session with their one outcome.
// When the line's tags come, they take this class's place behind OpcuaTagSource.

#include "host/opcua/opcua_options.h"
#include "host/opcua/opcua_tags.h"
#include "host/poll/poll_session.h"

#include <QSet>
#include <functional>
#include <mutex>
#include <vector>

class DriverApi;

class ElementTagSource : public OpcuaTagSource, public PollObserver
{
public:
    // `config` gives the write bound and --read-only (config.readOnly).
    ElementTagSource(PollSession &session, const PollSettings &settings, const OpcuaConfig &config,
                     bool isSigned);

    // --opcua-writes (items or `all`) against `items`, the poll list: false with one line in
    // *error for an entry that is not polled or is an input. Call again with a reload's items.
    bool ResolveWrites(const OpcuaConfig &config, const DriverApi &api, const ItemOptions &options,
                       const QList<Item> &items, QString *error);
    // Whether ResolveWrites would take them; nothing changes.
    bool CheckWrites(const OpcuaConfig &config, const DriverApi &api, const ItemOptions &options,
                     const QList<Item> &items, QString *error) const;
    // Called when the poll list was laid out anew, so the server follows (set before Start).
    void SetOnRelayout(std::function<void()> relayout) { m_relayout = std::move(relayout); }
    // The longest a write may wait for the line before the session withdraws it: the server's
    // bound less what a write on the line may still take, so the session's outcome always comes
    // before the server stops waiting.
    static int DeadlineMs(const OpcuaConfig &config, const PollSettings &settings);

    // OpcuaTagSource, from the server's thread.
    QVector<OpcuaTag> Tags() const override;
    OpcuaSample Sample(const QString &name) const override;
    void Write(const QString &name, double value, const QString &origin,
               std::function<void(OpcuaWriteOutcome)> done) override;
    QVector<OpcuaDiagnostic> Diagnostics() const override;
    QVariant DiagnosticValue(int index) const override;

    // PollObserver, on the poll thread.
    void OnElementsChanged(const ElementChanges &changes) override;

private:
    OpcuaType TypeOf(const Item &element) const;
    bool WritableKeys(const OpcuaConfig &config, const DriverApi &api, const ItemOptions &options,
                      const QList<Item> &items, QSet<QString> *keys, QString *error) const;
    bool Writable(const Item &element, const QString &key) const;
    QString StationState(int station) const;

    PollSession &m_session;
    bool m_isSigned = false;
    bool m_readOnly = false;
    int m_deadlineMs = 0;
    std::function<void()> m_relayout;
    mutable std::mutex m_mutex;
    QSet<QString> m_writable; // element keys named by --opcua-writes
    bool m_writesAll = false;
    int m_generation = -1; // the layout last told
    mutable std::vector<int> m_stations; // the Diagnostics folder's stations, in order
};

#endif // DVP_HOST_OPCUA_OPCUA_ELEMENTS_H
