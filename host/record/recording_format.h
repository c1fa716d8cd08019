#ifndef DVP_HOST_RECORD_RECORDING_FORMAT_H
#define DVP_HOST_RECORD_RECORDING_FORMAT_H

// host/record/ holds the session recordings: their format and their writer.

// The recording of a line session: JSON Lines, one JSON object a line, written by
// `dvp poll --record` and read by `dvp replay`.
//
// Line 1, "session": the format version, the part number, the start time, the driver file and
// its size, every ComInfo field the host set, the serial settings, the items (as written and as
// the ReadItem records handed to ReCreatReadVarList).
// Then in the order the poll thread saw them:
//   "tx"        one request and its answer: n (1, 2, ...), poll (the ComCommunication call, from
//               0, that gave the request), t (us on the session's monotonic clock), request,
//               answer, us (time to the answer), replyLength, result (DataCom's), stale
//               (characters discarded before the request), timedOut
//   "write"     SetRegisterData as called: regType, address, station, data (hex), count, with the
//               item and value as written, and its result
//   "readOnce"  AddListOnceReadVar as called: the VarInfo fields, the item, its result
//   "callback"  the driver's callback: tag, owner, itemId, status
//   "rebuild"   ReCreatReadVarList as called: the items, its result, the blockSize it used
//   "lineLost", "lineBack"   with the line's message
//   "end"       the session stopped cleanly
// Every line after the first carries "tx": the number of transactions completed when the poll
// thread performed or saw it, and "polls": the ComCommunication calls made by then (the calls
// between two transactions had nothing to send), so replay puts it at the same point.
//
// Request and answer bytes are JSON strings of one character per byte (U+0000..U+00FF): JSON's
// escapes carry CR, LF and control bytes, and bytes above 0x7F are written as \u0080..\u00FF,
// so garbage and partial answers survive exactly and the file is plain ASCII for frames.
// Every line is flushed as it is written: a session cut short is readable up to its last line.
// A recording in parts (FILE, FILE.1, ...) opens each part with a session line of its own, with
// "part", "firstTx" and "firstPoll"; a later part ("standalone") starts with the read-list
// rebuild the session made there and replays on its own.

#include "deltadvp/records.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

constexpr int kRecordingFormat = 1;

// Bytes as a JSON string value: one character per byte.
QString BytesToRecordText(const QByteArray &bytes);
// The reverse; false when a character is above U+00FF (not a byte).
bool RecordTextToBytes(const QString &text, QByteArray *bytes);

// One object as one line of the file, LF included, ASCII for every character up to U+00FF.
QByteArray RecordLine(const QJsonObject &object);

// The records shared with the driver, field by field under their own names. ComInfo: the
// fields the host sets (the driver's status fields are left out).
QJsonObject ComInfoToJson(const ComInfo &info);
QJsonObject VarInfoToJson(const VarInfo &var);
// An item as written and the ReadItem it became.
QJsonObject ReadItemToJson(const QString &text, const ReadItem &item);

// The whole numbers a field may hold, both ends included.
struct IntRange
{
    qint64 min;
    qint64 max;
};
// A field of the driver's records or an export's argument or result: a C int.
constexpr IntRange kIntRange { -2147483647 - 1, 2147483647 };
// A number of the recording's own (transactions, polls, microseconds, sizes): from 0 up to the
// largest whole number a JSON number carries exactly.
constexpr IntRange kCountRange { 0, qint64(1) << 53 };
// A station as a ReadItem carries it.
constexpr IntRange kByteRange { 0, 255 };

// Reads the fields of one object, remembering the first that is missing, of the wrong type or
// outside its range; Error() names it. Values of a failed read are 0 or empty.
class JsonFields
{
public:
    explicit JsonFields(const QJsonObject &object)
        : m_object(object)
    {
    }
    qint64 Number(const char *name, IntRange range);
    qint64 NumberOr(const char *name, qint64 fallback, IntRange range);
    // A C int field.
    int Int(const char *name) { return static_cast<int>(Number(name, kIntRange)); }
    int IntOr(const char *name, int fallback)
    {
        return static_cast<int>(NumberOr(name, fallback, kIntRange));
    }
    qint64 Count(const char *name) { return Number(name, kCountRange); }
    qint64 CountOr(const char *name, qint64 fallback)
    {
        return NumberOr(name, fallback, kCountRange);
    }
    bool BoolOr(const char *name, bool fallback);
    QString String(const char *name);
    QString StringOr(const char *name, const QString &fallback = QString());
    QByteArray Bytes(const char *name); // a BytesToRecordText string
    QByteArray Hex(const char *name); // hex digits
    QJsonObject Object(const char *name);
    QJsonArray Array(const char *name);
    bool Ok() const { return m_error.isEmpty(); }
    QString Error() const { return m_error; }

    ComInfo ToComInfo();
    VarInfo ToVarInfo();
    ReadItem ToReadItem(QString *text);

private:
    QJsonValue Get(const char *name, bool required);
    void Fail(const QString &message);
    // `value` as a whole number in `range`, else 0 with the failure named after `label`.
    qint64 WholeNumber(const QJsonValue &value, const QString &label, IntRange range);

    QJsonObject m_object;
    QString m_error;
};

#endif // DVP_HOST_RECORD_RECORDING_FORMAT_H
