#ifndef DVP_HOST_RECORD_SESSION_RECORDER_H
#define DVP_HOST_RECORD_SESSION_RECORDER_H

// Records a poll session as JSON Lines (host/record/recording_format.h), attached to the
// session as an observer: the settings and items first, then every transaction and host event
// in the order the poll thread saw them, each line flushed as it is written. `dvp replay` plays
// the file back against the driver.

#include "host/poll/poll_session.h"
#include "host/record/recording_writer.h"

#include <QString>
#include <memory>

class DriverApi;
class QCommandLineParser;

// Where and how to record: --record FILE and --record-max-mb N.
struct RecordOptions
{
    QString path; // empty: no recording
    qint64 maxBytes = 0; // 0: one part
    int keepParts = 0; // 0: every part stays
};

// Adds --record, --record-max-mb and --record-keep, for the commands that poll.
void AddRecordOptions(QCommandLineParser &parser);
// false with one line in *error for a usage error.
bool ReadRecordOptions(const QCommandLineParser &parser, RecordOptions *options, QString *error);

// With a size limit, a new part starts at the first quiet point after the limit is reached: an
// accepted cyclic read that finished its block, with no write or one-shot read waiting. There the
// recorder has the session rebuild its read list (the same items), so the driver holds nothing
// that the new part's session line does not say, and each part replays on its own, from an
// empty mirror. A session without cyclic reads stays in one part.
class SessionRecorder : public PollObserver
{
public:
    // Ends the recording with its end line, if it is still open: destroy the recorder after the
    // session has stopped.
    ~SessionRecorder() override;

    // Creates the file (so a path that cannot be written fails before the session starts).
    bool Create(const RecordOptions &options, QString *error);
    // Writes the session line for `session` and attaches to it; call before it starts.
    bool Begin(PollSession &session, const DriverApi &api, QString *error);
    // Writes the end line (the session stopped cleanly) and closes the file.
    void Close();

    void OnTransaction(const Transaction &t) override;
    void OnHostEvent(const HostEvent &e) override;

    // The first write failure, empty while all went well. Recording stops at a failure; the
    // session goes on.
    QString Error() const { return m_writer.Error(); }
    qint64 Transactions() const { return m_transactions; }
    qint64 RecordedTransactions() const { return m_recorded; } // up to the failure
    int Parts() const { return m_writer.Parts(); }

private:
    QJsonObject SessionLine(const QStringList &texts, const QList<ReadItem> &items) const;
    void Write(const QJsonObject &line);
    void StartPart(const HostEvent &rebuild);
    QList<Item> PolledItems() const;

    RecordOptions m_options;
    RecordingWriter m_writer;
    PollSession *m_session = nullptr;
    const DriverApi *m_api = nullptr;
    QString m_started;
    bool m_rotating = false; // a rebuild was asked for, to start the next part at
    QStringList m_itemTexts; // the items of the last rebuild (poll thread)
    // Written on the poll thread, then read by the closing thread after the join.
    qint64 m_transactions = 0;
    qint64 m_recorded = 0;
    Micros m_lastUs = 0;
    bool m_failed = false;
};

struct PollRunHooks;

// For the commands that poll: with --record, creates the recording's file and sets
// hooks->beforeOpen to begin it on the session (its failure a usage error) and hooks->afterStop
// to end it (a recording that stopped on the way fails the run). false with one line in *error
// for a usage error or a file that cannot be written.
bool SetUpRecording(const QCommandLineParser &parser, const DriverApi &api,
                    SessionRecorder *recorder, PollRunHooks *hooks, QString *error);

#endif // DVP_HOST_RECORD_SESSION_RECORDER_H
