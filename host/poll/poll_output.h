#ifndef DVP_HOST_POLL_POLL_OUTPUT_H
#define DVP_HOST_POLL_POLL_OUTPUT_H

// What `dvp poll` prints: the settings line, the live table on a terminal (redrawn in place),
// one plain line per scan otherwise, JSON lines (--json) or CSV rows (--csv), the trace of every
// request and answer (--trace), the host events (writes, one-shot reads, callbacks, the line
// lost and back) and the summary at the end. Snapshots come from the screen thread, trace and
// events from the poll thread; one lock keeps their lines whole.

#include "host/poll/diagnosis.h"
#include "host/poll/poll_options.h"
#include "host/poll/poll_session.h"
#include "host/poll/session_sync.h"

#include <QMap>
#include <QStringList>
#include <cstdio>
#include <utility>
#include <vector>

class PollOutput : public PollObserver
{
public:
    PollOutput(const PollOptions &options, PollSession &session, bool liveTable);

    // The settings line (unless quiet) and the CSV header.
    void Begin();
    // From the screen thread.
    void ShowSnapshot(const Snapshot &snapshot);
    // After the threads stopped: the last table, and the summary.
    void End(const Snapshot &last, int exitCode);
    // No more snapshots are shown after this (the end was decided).
    void Close();

    void OnTransaction(const Transaction &t) override;
    void OnHostEvent(const HostEvent &e) override;
    void OnRequestSettled(const HostRequest &r) override;
    // A station of a multi-station line stops answering, or answers again.
    void OnStationChanged(const StationStatus &s) override;
    // One line of another part's trace (a front end's requests), beside the line's exchanges,
    // when --trace is on; from any thread.
    void PrintTrace(const QString &line);

    // The item's values as shown, through the options' value view.
    QList<ShownValue> Shown(const ItemSnapshot &is) const;
    // One element's value as shown (pair views aside): "1234", "65524 (-12)", "0xFFF4", "-12";
    // and as put into JSON and CSV: unsigned unless --signed.
    QString FormatValue(const Item &item, std::uint32_t value) const;
    qint64 NumericValue(const Item &item, std::uint32_t value) const;

private:
    void PrintLine(FILE *to, const QString &line);
    void DrawTable(const Snapshot &s);
    void PrintPlain(const Snapshot &s);
    void PrintJson(const Snapshot &s);
    void PrintCsv(const Snapshot &s);
    QString StateText(const ItemState &state) const;
    QString AgeText(const ItemState &state, Micros now) const;
    QString EventText(const HostEvent &e) const;
    QStringList SummaryLines(const LineStats &s, const QList<HostRequest> &requests,
                             const QStringList &neverRead) const;
    // Where text goes: standard error while standard output carries JSON or CSV data.
    FILE *TextStream() const;
    ShownValue OneValue(const Item &item, std::uint32_t value) const;
    // The items shown as items: the first ones, before those read for the tags alone.
    int ShownItems(const Snapshot &s) const;
    // Tag `t` as shown out of the snapshot, and the state of the item its first element is in.
    ShownValue ShownTag(const Snapshot &s, int t, ItemState *state) const;

    const PollOptions &m_options;
    PollSession &m_session;
    bool m_table;
    SessionMutex m_mutex;
    bool m_closed = false;
    int m_drawnLines = 0;
    Micros m_lastDrawUs = -1;
    Micros m_lastLineUs = -1; // the last plain line off a terminal
    qint64 m_lastShownScan = 0;
    QStringList m_recentEvents;
    ValueView m_view;
    // Per tag, where each of its elements is in the snapshot: item index and element offset.
    std::vector<std::vector<std::pair<int, int>>> m_tagElements;
    int m_nameWidth = 14;
    Diagnosis m_diagnosis; // what the failed exchanges point to, for the summary
};

#endif // DVP_HOST_POLL_POLL_OUTPUT_H
