#ifndef DVP_HOST_POLL_DIAGNOSIS_H
#define DVP_HOST_POLL_DIAGNOSIS_H

// What the failed exchanges of a session point to, for a commissioning engineer: a line each
// for no answer at all, an adapter that echoes, exception answers, answers from another station
// and garbled answers, said in the same words whether the request was a polled read, a write or
// a one-shot read. Fed with every transaction on the poll thread; read from any thread.

#include "host/poll/poll_session.h"
#include "host/poll/session_sync.h"

#include <QMap>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

// The evidence gathered so far.
struct DiagnosisCounts
{
    qint64 exchanges = 0; // requests that expected an answer (broadcasts left out)
    qint64 giveUps = 0;
    qint64 silent = 0; // nothing came back at all
    qint64 answers = 0; // something came back
    qint64 echoes = 0; // what came back was the request itself
    qint64 echoMismatches = 0; // with --local-echo: the echo read back differed
    qint64 garbled = 0; // a bad LRC, or not a Modbus ASCII frame
    QMap<int, qint64> exceptions; // exception code -> answers
    QStringList refusedElements; // "D9000 x16": what exceptions 02 answered, first few
    // Per station asked: its requests, and those that got nothing back.
    QMap<int, QPair<qint64, qint64>> byStation;
    // (station asked, station that answered instead) -> answers
    QMap<QPair<int, int>, qint64> otherStations;
    // Late answers discarded: after a request was given up with nothing heard (the PLC fell
    // silent, a stall: it answers what it held once it goes on), and the others (answers that
    // take longer than the timeout, which a longer timeout would take).
    qint64 lateAfterSilence = 0;
    qint64 lateWhileAnswering = 0;
};

class Diagnosis : public PollObserver
{
public:
    // `port` and `localEcho` as the session was started, for the suggestions.
    Diagnosis(const QString &port, bool localEcho);

    void OnTransaction(const Transaction &t) override;

    DiagnosisCounts Counts() const;
    // "what to check" lines, strongest evidence first; empty while nothing was given up.
    QStringList Findings() const;
    // The same for evidence gathered elsewhere.
    static QStringList FindingsOf(const DiagnosisCounts &counts, const QString &port,
                                  bool localEcho);

private:
    QString m_port;
    bool m_localEcho;
    mutable SessionMutex m_mutex;
    DiagnosisCounts m_counts;
    // A request was given up with no answer, and no clean answer has come since.
    bool m_afterSilence = false;
};

#endif // DVP_HOST_POLL_DIAGNOSIS_H
