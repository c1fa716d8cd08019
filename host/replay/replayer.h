#ifndef DVP_HOST_REPLAY_REPLAYER_H
#define DVP_HOST_REPLAY_REPLAYER_H

// host/replay/ holds dvp replay: reading a recording and replaying it against the driver.

// Replays a recorded line session against the loaded driver, without any line: the recorded
// settings and items go to the driver as the session gave them, the host's events (writes,
// one-shot reads, rebuilds) are performed at the transaction where the poll thread performed
// them, and each recorded answer is handed to DataCom in turn. Each request the driver asks to
// send must equal the recorded one, each result and callback the recorded ones, each export the
// events called must return what it returned then. At the first difference the replay stops with
// a report: the transaction, both sides decoded, the lines just before.
//
// Against the simulator, a fresh simulated PLC (one per station, memory all zero) answers the
// requests instead of the recorded answers; where its answer is taken otherwise than the PLC's
// was, the PLC or its line answered differently from a sound PLC.

#include "host/replay/recording_reader.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTextStream>
#include <memory>
#include <vector>

class DriverApi;
class ModbusAsciiSlave;
class DvpMemory;

struct ReplayOptions
{
    bool trace = false; // every replayed transaction, decoded
    qint64 until = 0; // stop after this transaction; 0 for the whole recording
    bool againstSim = false;
    int contextLines = 6; // lines shown before a divergence
};

struct ReplaySummary
{
    qint64 transactions = 0;
    qint64 events = 0; // writes, one-shot reads and rebuilds performed
    qint64 callbacks = 0;
    qint64 accepted = 0;
    qint64 refused = 0;
    qint64 givenUp = 0;
    qint64 idlePolls = 0; // ComCommunication calls that had nothing to send
    qint64 answersDiffering = 0; // against the simulator: answers other than the recorded
    qint64 callbacksNotReached = 0; // recorded at polls after the last one replayed
    // The last transaction ended before its timeout without a whole answer: the session
    // stopped while its request was on the line (0: it did not).
    qint64 cutShortByStop = 0;
    qint64 cutShortAfterUs = 0;
    bool diverged = false;
    bool stoppedAtUntil = false;
};

class Replayer
{
public:
    Replayer(DriverApi &api, const ReplayOptions &options, QTextStream &out);
    ~Replayer();
    Replayer(const Replayer &) = delete;
    Replayer &operator=(const Replayer &) = delete;

    // Replays the recording open in `reader`. Returns 0 when it ran without divergence, 1 at a
    // divergence (reported on `out`), 2 for a bad recording (*error says where).
    int Run(RecordingReader &reader, QString *error);
    const ReplaySummary &Summary() const { return m_summary; }

    // The mirror values of the recorded items as `dvp poll --json` prints a scan.
    QJsonObject MirrorJson() const;

    static void DriverCallback(int tag, int ownerId, int itemId, int status);

private:
    // A callback as the driver made it, with the ComCommunication calls made before it and the
    // transaction it came in.
    struct CallbackCall
    {
        int tag, ownerId, itemId, status;
        qint64 polls, tx;
        QString Describe() const;
        bool SameCall(const CallbackCall &other) const; // the transaction aside
    };

    bool Start(const RecordedSession &session, QString *error);
    bool ApplyEvent(const Record &record);
    bool ReplayTransaction(const Record &record);
    // Notes whether `record`, replayed last, ended before its timeout without a whole answer.
    void NoteCutShort(const Record &record);
    // ComCommunication, after checking the callbacks made so far; nullptr with the divergence
    // reported when they differ.
    ComFrame *Poll(const QString &where);
    // ComCommunication until `polls` calls were made, each with nothing to send.
    bool PollIdle(qint64 polls, const QString &where, qint64 n);
    // Compares the callbacks the driver made with at most `polls` ComCommunication calls before
    // them with the recorded ones of those polls, in order: one missing on either side, or
    // different, is a divergence.
    bool CheckCallbacks(qint64 polls, const QString &where);
    QByteArray SimAnswer(const QByteArray &request);
    void Remember(const QString &line);
    void ReportDivergence(const QString &where, qint64 n, const QString &what,
                          const QStringList &details);
    QString DescribeFrame(const QByteArray &chars, const QByteArray &request = QByteArray()) const;

    DriverApi &m_api;
    ReplayOptions m_options;
    QTextStream &m_out;
    ComInfo m_comInfo;
    RecordedSession m_session;
    QList<RecordedItem> m_items; // the items polled now (the session's, or the last rebuild's)
    ReplaySummary m_summary;
    QStringList m_recent; // the last lines replayed, for a divergence report

    QList<CallbackCall> m_observed; // callbacks the driver made
    QList<CallbackCall> m_expected; // callback lines of the recording
    QList<QString> m_expectedWhere;
    int m_observedChecked = 0;
    int m_expectedChecked = 0;
    qint64 m_currentTx = 0; // the transaction being replayed (callbacks belong to it)
    qint64 m_polls = 0; // ComCommunication calls made
    qint64 m_lastUs = 0; // the end of the last transaction replayed, on the session's clock

    struct SimStation;
    std::vector<std::unique_ptr<SimStation>> m_sim;
};

#endif // DVP_HOST_REPLAY_REPLAYER_H
