#ifndef DVP_HOST_SERVE_WRITE_LOG_H
#define DVP_HOST_SERVE_WRITE_LOG_H

// Who wrote what: every write from every front end of dvp serve, once it settled, as one
// journal line, an entry of /api/stats' "recent_writes" (the last kRecent), and with
// --write-log FILE one JSON line of a file rotated as recordings are (FILE, FILE.1, ...):
// {"time", "origin", "item", "value", "status", "outcome", "id"}. The origin is the front end
// and its client: "gateway 10.0.0.7:50412 unit 1", "mqtt", "page 127.0.0.1:41234".

#include "host/poll/poll_session.h"
#include "host/record/recording_writer.h"

#include <QJsonArray>
#include <QJsonObject>
#include <deque>
#include <mutex>

class QCommandLineParser;

struct WriteLogOptions
{
    QString path; // empty: no file
    qint64 maxBytes = 10 * 1024 * 1024; // a part's size before the next one starts
    int keepParts = 5;
};

void AddWriteLogOptions(QCommandLineParser &parser);
bool ReadWriteLogOptions(const QCommandLineParser &parser, WriteLogOptions *options,
                         QString *error);

class WriteLog : public PollObserver
{
public:
    static constexpr int kRecent = 50;

    // Opens the file, when one is asked for; false with *error when it cannot be written.
    bool Open(const WriteLogOptions &options, QString *error);
    void Close();

    void OnRequestSettled(const HostRequest &request) override;

    // The last kRecent writes, oldest first.
    QJsonArray Recent() const;

private:
    mutable std::mutex m_mutex;
    RecordingWriter m_file;
    std::deque<QJsonObject> m_recent;
};

#endif // DVP_HOST_SERVE_WRITE_LOG_H
