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

class SessionRecorder : public PollObserver
{
public:
    // Creates the file and writes the session line for `session` before it starts: its
    // settings record, line settings and items, the driver file. maxBytes 0: one part.
    bool Open(const QString &path, qint64 maxBytes, const PollSession &session,
              const DriverApi &api, QString *error);
    // Writes the end line (the session stopped cleanly) and closes the file. Call after the
    // session has stopped.
    void Close(Micros now);

    void OnTransaction(const Transaction &t) override;
    void OnHostEvent(const HostEvent &e) override;

    // The first write failure, empty while all went well. Recording stops at a failure; the
    // session goes on.
    QString Error() const { return m_writer.Error(); }
    qint64 Transactions() const { return m_transactions; }
    int Parts() const { return m_writer.Parts(); }

private:
    void Write(const QJsonObject &line);

    RecordingWriter m_writer;
    qint64 m_transactions = 0; // poll thread, then the closing thread after the join
    bool m_failed = false;
};

// --record FILE and --record-max-mb N, for the commands that poll.
void AddRecordOptions(QCommandLineParser &parser);
// When --record was given: a recorder attached to `session`, its file open. nullptr when it
// was not given, and also on an error (then *error says why in one line).
std::unique_ptr<SessionRecorder> StartRecording(const QCommandLineParser &parser,
                                                PollSession &session, const DriverApi &api,
                                                QString *error);

#endif // DVP_HOST_RECORD_SESSION_RECORDER_H
