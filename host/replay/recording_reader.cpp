#include "host/replay/recording_reader.h"

#include "host/record/recording_format.h"
#include "host/record/recording_writer.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>

namespace {

struct KindName
{
    const char *name;
    RecordKind kind;
};

const KindName kKinds[] = {
    { "tx", RecordKind::Transaction },    { "write", RecordKind::Write },
    { "readOnce", RecordKind::ReadOnce }, { "callback", RecordKind::Callback },
    { "rebuild", RecordKind::Rebuild },   { "lineLost", RecordKind::LineLost },
    { "lineBack", RecordKind::LineBack }, { "end", RecordKind::End },
};

// The items of `name`; false with *error naming the item and its field when one is spoilt.
bool ParseItems(JsonFields &fields, const char *name, QList<RecordedItem> *items, QString *error)
{
    const QJsonArray array = fields.Array(name);
    for (int i = 0; i < array.size() && fields.Ok(); ++i) {
        JsonFields itemFields(array.at(i).toObject());
        RecordedItem item;
        item.readItem = itemFields.ToReadItem(&item.text);
        if (!array.at(i).isObject() || !itemFields.Ok()) {
            // Name the item, so a hand-edited list is easy to mend.
            *error = QStringLiteral("item %1 of \"%2\": %3")
                         .arg(i + 1)
                         .arg(QLatin1String(name),
                              array.at(i).isObject() ? itemFields.Error()
                                                     : QStringLiteral("not an object"));
            return false;
        }
        items->append(item);
    }
    return fields.Ok();
}

QString ItemTexts(const QList<RecordedItem> &items)
{
    QStringList texts;
    for (const RecordedItem &item : items)
        texts.append(item.text);
    return texts.join(QLatin1Char(' '));
}

} // namespace

QString Record::Describe() const
{
    switch (kind) {
    case RecordKind::Transaction:
        return QStringLiteral("transaction %1, result %2").arg(n).arg(result);
    case RecordKind::Write:
        return QStringLiteral("write %1=%2 (SetRegisterData %3 %4 station %5, %6 elements) -> %7")
            .arg(item, valueText, regType)
            .arg(address)
            .arg(station)
            .arg(count)
            .arg(exportResult);
    case RecordKind::ReadOnce:
        return QStringLiteral("one-shot read %1 (AddListOnceReadVar %2 %3 station %4, count %5, "
                              "ids %6/%7) -> %8")
            .arg(item, var.regType)
            .arg(var.start)
            .arg(var.station)
            .arg(var.count)
            .arg(var.ownerId)
            .arg(var.itemId)
            .arg(exportResult);
    case RecordKind::Callback:
        return QStringLiteral("callback tag %1 ids %2/%3 status %4 (%5)")
            .arg(tag)
            .arg(owner)
            .arg(itemId)
            .arg(status)
            .arg(status == 1 ? QStringLiteral("served") : QStringLiteral("given up"));
    case RecordKind::Rebuild:
        return QStringLiteral("read list rebuilt: %1 -> %2 blocks")
            .arg(ItemTexts(items))
            .arg(exportResult);
    case RecordKind::LineLost:
        return QStringLiteral("line lost: %1").arg(message);
    case RecordKind::LineBack:
        return QStringLiteral("line back: %1").arg(message);
    case RecordKind::End:
        return QStringLiteral("end of the session");
    }
    return QString();
}

bool RecordingReader::Open(const QString &path, QString *error)
{
    m_path = path;
    m_chain = true;
    m_warnings.clear();
    m_lastTx = 0;
    m_ended = false;
    return OpenFile(path, -1, error);
}

QString RecordingReader::Where() const
{
    return QStringLiteral("%1:%2").arg(m_file.fileName()).arg(m_lineNumber);
}

bool RecordingReader::OpenFile(const QString &file, int part, QString *error)
{
    m_file.close();
    m_lineNumber = 0;
    m_file.setFileName(file);
    if (!m_file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the recording %1: %2")
                     .arg(m_file.fileName(), m_file.errorString());
        return false;
    }
    QJsonObject object;
    switch (ReadObject(&object, error)) {
    case LineStatus::Line:
        return ParseSession(object, part, error);
    case LineStatus::Error:
        return false;
    case LineStatus::End:
    case LineStatus::Cut:
        *error = QStringLiteral("%1: the recording is empty: no session line").arg(Where());
        return false;
    }
    return false;
}

RecordingReader::LineStatus RecordingReader::ReadObject(QJsonObject *object, QString *error)
{
    for (;;) {
        if (m_file.atEnd())
            return LineStatus::End;
        QByteArray line = m_file.readLine();
        ++m_lineNumber;
        // A byte order mark, as some editors put before a file they saved.
        if (m_lineNumber == 1 && line.startsWith("\xEF\xBB\xBF"))
            line.remove(0, 3);
        if (line.trimmed().isEmpty())
            continue;
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
        const bool cut = !line.endsWith('\n') && m_file.atEnd();
        if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
            if (cut) {
                m_warnings.append(QStringLiteral("%1: the last line is cut short (the session "
                                                 "ended while writing it); skipped")
                                      .arg(Where()));
                return LineStatus::Cut;
            }
            *error = parseError.error != QJsonParseError::NoError
                ? QStringLiteral("%1: not JSON: %2 at column %3")
                      .arg(Where(), parseError.errorString())
                      .arg(parseError.offset + 1)
                : QStringLiteral("%1: not a JSON object").arg(Where());
            return LineStatus::Error;
        }
        *object = document.object();
        return LineStatus::Line;
    }
}

bool RecordingReader::ParseSession(const QJsonObject &object, int part, QString *error)
{
    JsonFields fields(object);
    const QString type = fields.String("type");
    if (type != QLatin1String("session")) {
        *error = QStringLiteral("%1: not a dvp recording: the first line is not a session line")
                     .arg(Where());
        return false;
    }
    const qint64 format = fields.Number("format", IntRange { 1, kCountRange.max });
    if (fields.Ok() && format > kRecordingFormat) {
        *error = QStringLiteral("%1: the recording is in format %2, newer than this dvp reads "
                                "(format %3): replay it with a newer dvp")
                     .arg(Where())
                     .arg(format)
                     .arg(kRecordingFormat);
        return false;
    }
    const qint64 filePart = fields.NumberOr("part", 0, IntRange { 0, kIntRange.max });
    RecordedSession session;
    session.format = static_cast<int>(format);
    session.started = fields.String("started");
    session.part = static_cast<int>(filePart);
    session.firstTx = fields.NumberOr("firstTx", 1, IntRange { 1, kCountRange.max });
    session.firstPoll = fields.CountOr("firstPoll", 0);
    const bool standalone = fields.BoolOr("standalone", false);
    JsonFields driver(fields.Object("driver"));
    session.driverFile = driver.StringOr("file");
    session.driverSize = driver.CountOr("size", 0);
    JsonFields comInfo(fields.Object("comInfo"));
    session.comInfo = comInfo.ToComInfo();
    session.callbackContext = fields.IntOr("callbackContext", 0);
    session.line = fields.Object("line");
    JsonFields line(session.line);
    for (const char *name : { "baud", "dataBits", "stopBits", "timeoutMs", "scanDelayMs" })
        line.NumberOr(name, 0, IntRange { 0, kIntRange.max });
    QString itemError;
    const bool itemsOk = ParseItems(fields, "items", &session.items, &itemError);
    if (!fields.Ok() || !driver.Ok() || !comInfo.Ok() || !line.Ok() || !itemsOk) {
        const QString why = !fields.Ok() ? fields.Error()
            : !driver.Ok()               ? QStringLiteral("in \"driver\": ") + driver.Error()
            : !comInfo.Ok()              ? QStringLiteral("in \"comInfo\": ") + comInfo.Error()
            : !line.Ok()                 ? QStringLiteral("in \"line\": ") + line.Error()
                                         : itemError;
        *error = QStringLiteral("%1: session line: %2").arg(Where(), why);
        return false;
    }

    if (part >= 0) {
        // The next part of the recording being read.
        if (filePart != part || session.started != m_session.started
            || session.firstTx != m_lastTx + 1) {
            *error = QStringLiteral("%1: this file does not continue the recording (part %2 "
                                    "started %3, from transaction %4; expected part %5 started "
                                    "%6, from %7)")
                         .arg(Where())
                         .arg(filePart)
                         .arg(session.started)
                         .arg(session.firstTx)
                         .arg(part)
                         .arg(m_session.started)
                         .arg(m_lastTx + 1);
            return false;
        }
        m_part = part;
        return true;
    }
    // The file opened first: part 0, or a later part that replays on its own.
    if (filePart > 0 && !standalone) {
        *error = QStringLiteral("%1: this is part %2 of a recording cut into parts: replay its "
                                "first part, which continues into this one")
                     .arg(Where())
                     .arg(filePart);
        return false;
    }
    const QString suffix = QStringLiteral(".%1").arg(filePart);
    if (filePart > 0) {
        m_chain = m_path.endsWith(suffix);
        if (m_chain)
            m_path.chop(suffix.size());
    }
    m_part = static_cast<int>(filePart);
    m_lastTx = session.firstTx - 1;
    m_session = session;
    return true;
}

RecordingReader::Status RecordingReader::Next(Record *record, QString *error)
{
    for (;;) {
        QJsonObject object;
        switch (ReadObject(&object, error)) {
        case LineStatus::Error:
            return Status::Error;
        case LineStatus::Line:
            if (!ParseRecord(object, record, error))
                return Status::Error;
            if (record->kind == RecordKind::End)
                m_ended = true;
            return Status::Record;
        case LineStatus::Cut:
        case LineStatus::End:
            if (!m_chain || !QFileInfo::exists(RecordingWriter::PartPath(m_path, m_part + 1)))
                return Status::End;
            if (!OpenFile(RecordingWriter::PartPath(m_path, m_part + 1), m_part + 1, error))
                return Status::Error;
            break;
        }
    }
}

bool RecordingReader::ParseRecord(const QJsonObject &object, Record *record, QString *error)
{
    JsonFields fields(object);
    const QString type = fields.String("type");
    const KindName *kind = nullptr;
    for (const KindName &k : kKinds) {
        if (type == QLatin1String(k.name))
            kind = &k;
    }
    if (fields.Ok() && !kind) {
        *error = QStringLiteral("%1: unknown kind of line \"%2\": written by a newer dvp? (this "
                                "one reads format %3)")
                     .arg(Where(), type)
                     .arg(kRecordingFormat);
        return false;
    }
    *record = Record();
    record->where = Where();
    if (kind)
        record->kind = kind->kind;
    record->t = fields.CountOr("t", 0);
    record->polls = fields.CountOr(record->kind == RecordKind::Transaction ? "poll" : "polls", -1);
    bool itemsOk = true;
    QString itemError;
    switch (record->kind) {
    case RecordKind::Transaction:
        record->n = fields.Number("n", IntRange { 1, kCountRange.max });
        record->tx = record->n - 1;
        record->request = fields.Bytes("request");
        record->answer = fields.Bytes("answer");
        record->answerUs = fields.CountOr("us", 0);
        record->hasReplyLength = object.contains(QLatin1String("replyLength"));
        record->replyLength
            = static_cast<int>(fields.NumberOr("replyLength", 0, IntRange { 0, kIntRange.max }));
        record->result = fields.Int("result");
        record->timedOut = fields.BoolOr("timedOut", false);
        fields.CountOr("stale", 0);
        break;
    case RecordKind::Write:
        record->tx = fields.Count("tx");
        record->regType = fields.String("regType");
        record->address = fields.Int("address");
        record->station = fields.Int("station");
        record->count = fields.Int("count");
        record->data = fields.Hex("data");
        record->item = fields.StringOr("item");
        record->valueText = fields.StringOr("value");
        record->exportResult = fields.Int("result");
        fields.IntOr("owner", 0);
        fields.IntOr("itemId", 0);
        fields.IntOr("request", 0);
        break;
    case RecordKind::ReadOnce: {
        record->tx = fields.Count("tx");
        JsonFields var(fields.Object("var"));
        record->var = var.ToVarInfo();
        record->item = fields.StringOr("item");
        record->exportResult = fields.Int("result");
        fields.IntOr("request", 0);
        if (fields.Ok() && !var.Ok()) {
            *error
                = QStringLiteral("%1: \"readOnce\" line: in \"var\": %2").arg(Where(), var.Error());
            return false;
        }
        break;
    }
    case RecordKind::Callback:
        record->tx = fields.Count("tx");
        record->tag = fields.Int("tag");
        record->owner = fields.Int("owner");
        record->itemId = fields.Int("itemId");
        record->status = fields.Int("status");
        break;
    case RecordKind::Rebuild:
        record->tx = fields.Count("tx");
        itemsOk = ParseItems(fields, "items", &record->items, &itemError);
        record->exportResult = fields.Int("result");
        record->blockSize = fields.IntOr("blockSize", 0);
        break;
    case RecordKind::LineLost:
    case RecordKind::LineBack:
    case RecordKind::End:
        record->tx = fields.Count("tx");
        record->message = fields.StringOr("message");
        break;
    }
    if (!fields.Ok() || !itemsOk) {
        *error = QStringLiteral("%1: \"%2\" line: %3")
                     .arg(Where(), type, fields.Ok() ? itemError : fields.Error());
        return false;
    }
    if (record->kind == RecordKind::Transaction) {
        if (record->n != m_lastTx + 1) {
            *error = QStringLiteral("%1: transaction %2 follows transaction %3: a transaction is "
                                    "missing or out of order")
                         .arg(Where())
                         .arg(record->n)
                         .arg(m_lastTx);
            return false;
        }
        m_lastTx = record->n;
    } else if (record->tx < 0 || record->tx > m_lastTx + 1) {
        *error = QStringLiteral("%1: \"%2\" line at transaction %3, but only %4 transactions came "
                                "before it")
                     .arg(Where(), type)
                     .arg(record->tx)
                     .arg(m_lastTx);
        return false;
    }
    return true;
}
