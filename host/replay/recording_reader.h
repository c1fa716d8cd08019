#ifndef DVP_HOST_REPLAY_RECORDING_READER_H
#define DVP_HOST_REPLAY_RECORDING_READER_H

// Reads a recording (host/record/recording_format.h) line by line, following its parts
// (FILE, FILE.1, ...; opened at a later part that replays on its own, from there), and checks
// every line as it comes. A bad line gives one message with its
// file and line number: not JSON, a missing or mistyped field, an unknown kind of line or a
// newer format. A last line cut short (no line end, not JSON: how a session ends when the
// machine dies) is skipped with a warning instead.

#include "deltadvp/records.h"

#include <QByteArray>
#include <QFile>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

struct RecordedItem
{
    QString text; // as written: "D100:8", "2/X17"
    ReadItem readItem; // as handed to ReCreatReadVarList
};

struct RecordedSession
{
    int format = 0;
    QString started;
    QString driverFile;
    qint64 driverSize = 0;
    ComInfo comInfo; // the fields the host set; the driver's own are zero
    int callbackContext = 0;
    QJsonObject line; // the serial settings as recorded
    QList<RecordedItem> items;
    // Where the file opened starts: part 0 at transaction 1 and poll 0, or a later part that
    // replays on its own (the session rebuilt its read list there) from its first transaction.
    int part = 0;
    qint64 firstTx = 1;
    qint64 firstPoll = 0;
};

enum class RecordKind { Transaction, Write, ReadOnce, Callback, Rebuild, LineLost, LineBack, End };

// One line after the session line; the fields of its kind are set.
struct Record
{
    RecordKind kind = RecordKind::End;
    QString where; // "FILE:LINE", for messages
    qint64 tx = 0; // transactions completed when it happened (a transaction: its own number - 1)
    qint64 t = 0; // us on the session's clock
    // ComCommunication calls made before it (a transaction: the call that gave its request); -1
    // when the line does not say.
    qint64 polls = -1;

    // Transaction
    qint64 n = 0;
    QByteArray request;
    QByteArray answer;
    qint64 answerUs = 0;
    int replyLength = 0;
    bool hasReplyLength = false;
    bool timedOut = false; // the exchange ended at its deadline, or at the session's stop
    int result = 0;

    // Write: SetRegisterData(regType, address, station, data, count); ReadOnce: var
    QString regType;
    int address = 0;
    int station = 0;
    int count = 0;
    QByteArray data;
    VarInfo var;
    QString item;
    QString valueText;
    int exportResult = 0; // Write, ReadOnce, Rebuild: what the export returned
    int blockSize = 0; // Rebuild: the block size it was built with; 0 unrecorded (the session's)

    // Callback
    int tag = 0;
    int owner = 0;
    int itemId = 0;
    int status = 0;

    // Rebuild
    QList<RecordedItem> items;

    // LineLost, LineBack
    QString message;

    // In words, for reports: "write D100=5 (SetRegisterData D 100 st 1, 1 element) -> 1".
    QString Describe() const;
};

class RecordingReader
{
public:
    // Opens the recording and reads its session line.
    bool Open(const QString &path, QString *error);
    const RecordedSession &Session() const { return m_session; }

    enum class Status { Record, End, Error };
    // The next line; at the end of a part, the first line after the session line of the next
    // part if there is one.
    Status Next(Record *record, QString *error);

    // Lines skipped with a warning (a cut last line), as messages with their line numbers.
    const QStringList &Warnings() const { return m_warnings; }
    // False when the recording ended without its "end" line: the session was cut short.
    bool EndedCleanly() const { return m_ended; }
    int Parts() const { return m_part + 1; }

private:
    enum class LineStatus { Line, End, Cut, Error };
    bool OpenFile(const QString &file, int part, QString *error);
    LineStatus ReadObject(QJsonObject *object, QString *error);
    bool ParseSession(const QJsonObject &object, int part, QString *error);
    bool ParseRecord(const QJsonObject &object, Record *record, QString *error);
    QString Where() const;

    QString m_path; // of part 0, from which the parts' names follow
    bool m_chain = true; // the parts after the one opened can be found
    QFile m_file;
    int m_part = 0;
    int m_lineNumber = 0;
    RecordedSession m_session;
    QStringList m_warnings;
    qint64 m_lastTx = 0;
    bool m_ended = false;
};

#endif // DVP_HOST_REPLAY_RECORDING_READER_H
