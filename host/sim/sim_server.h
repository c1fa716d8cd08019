#ifndef DVP_HOST_SIM_SIM_SERVER_H
#define DVP_HOST_SIM_SIM_SERVER_H

// host/sim/ holds dvp sim, the simulator program; no other folder includes it.

// The simulated bus behind a line: frames requests from ":" to LF, lets the stations answer,
// and sends each answer when its time comes (paced at the line's speed, delayed, late), or
// spoils it as the fault plan says. Answers leave in the order of their requests, as from a
// PLC that answers one request at a time: a late answer holds back every answer after it.
// Only the stray fault sends an answer out of turn (a copy of an earlier one). Optionally echoes
// every request first, as a USB RS-485 adapter does, answers "!N" ping lines with N characters for
// measuring the line itself, and keeps a few values changing on their own.

#include "sim/fault_plan.h"
#include "sim/line_framer.h"
#include "sim/plc_stations.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QTimer>
#include <deque>
#include <memory>

class SimChannel;

struct SimBehaviour
{
    int paceBaud = 0; // 0: answer at once; else wait for the answer's wire time at 10 bits/char
    bool paceRequests = false; // with paceBaud, wait for the request's wire time as well
    int delayMs = 0;
    int lateMs = 1500;
    bool echo = false;
    bool pingPong = false;
    bool live = false;
    std::uint32_t seed = 1;
    FaultRates rates;
    // While this file exists, the stations it lists (numbers separated by commas or spaces)
    // do not answer, as PLCs switched off; a number followed by "!" (3!) answers every request
    // with exception 04 instead, as a device that takes none. Read again every few ms.
    QString silenceFile;
};

// The simulator's log, one line per event, flushed per line:
//   MICROSECONDS rx FRAME               a request as received
//   MICROSECONDS echo FRAME             the request sent back before its answer (--echo)
//   MICROSECONDS tx FRAME               an answer as sent
//   MICROSECONDS fault NAME FRAME       a fault met the request FRAME (drop, late, ...)
//   MICROSECONDS write STATION ELEMENT VALUE   a write applied to memory, one per element
//   MICROSECONDS silent FRAME           a request to a station the silence file silences
//                                       (one it makes refuse everything answers, tx)
// MICROSECONDS counts from the Unix epoch; FRAME is the characters as one printable token
// (sim/line_text.h: CR as \r, LF as \n, other non-printing bytes as \xHH). Lines starting with
// "#" are comments.
class SimLog
{
public:
    bool Open(const QString &path, QString *error);
    bool IsOpen() const { return m_file.isOpen(); }
    void Frame(const char *kind, const QByteArray &frame);
    void FaultMet(LineFault fault, const QByteArray &request);
    void Write(const AppliedWrite &write);

private:
    void Line(const QByteArray &text);
    QFile m_file;
};

class SimServer
{
public:
    SimServer(PlcStations &stations, const SimBehaviour &behaviour, SimLog &log);

    // Serves a channel until it is deleted.
    void Attach(SimChannel *channel);

private:
    void Receive(SimChannel *channel, const QByteArray &bytes);
    void HandleRequest(SimChannel *channel, const QByteArray &frame);
    void HandlePing(SimChannel *channel, const QByteArray &line);
    // Answers of one channel waiting for their time, in the order of their requests.
    struct Outbox
    {
        std::deque<std::pair<qint64, QByteArray>> answers; // when due (ms of m_clock), what
        QTimer *timer = nullptr; // a child of the channel
        QByteArray lastSent; // what a stray answer repeats
    };

    void SendLater(SimChannel *channel, const QByteArray &answer, int delayMs);
    void SendDue(SimChannel *channel);
    void Transmit(SimChannel *channel, Outbox &box, const QByteArray &answer);
    Outbox &OutboxOf(SimChannel *channel);
    int AnswerDelayMs(const QByteArray &request, const QByteArray &answer, LineFault fault);
    void LiveTick();
    // What the silence file says now of the station `frame` names.
    enum class Muting { None, Silent, Refusing };
    Muting MutingOf(const QByteArray &frame);

    PlcStations &m_stations;
    SimBehaviour m_behaviour;
    SimLog &m_log;
    FaultPlan m_faults;
    QHash<SimChannel *, LineFramer> m_framers; // one per channel: each has its own line
    QHash<SimChannel *, Outbox> m_outboxes;
    QElapsedTimer m_clock;
    QTimer m_liveTimer;
    qint64 m_paceCarryUs = 0; // wire time not yet waited for: below a millisecond
    QList<int> m_silenced; // as the silence file last said
    QList<int> m_refusing;
    qint64 m_silenceReadMs = -1; // when it was last read (ms of m_clock), -1 never
};

#endif // DVP_HOST_SIM_SIM_SERVER_H
