#include "soak_accounting.h"

#include "sim/line_text.h"
#include "sim/memory_item.h"

#include <QFile>
#include <QList>
#include <algorithm>

quint64 ElementKey(int station, const RegisterType &type, int element)
{
    return (quint64(quint32(station)) << 40) | (quint64(RegisterTypeIndex(type)) << 32)
        | quint32(element);
}

QString ElementKeyText(quint64 key)
{
    const int station = int(key >> 40);
    const DeviceElement element { &kRegisterTypes[(key >> 32) & 0xFF], int(quint32(key)) };
    return QStringLiteral("%1/%2").arg(station).arg(ElementName(element));
}

bool ReadSimLog(const QString &path, SimLogContent *out, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    int lineNo = 0;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        ++lineNo;
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const QList<QByteArray> f = line.split(' ');
        const auto bad = [&] {
            *error = QStringLiteral("%1:%2: unexpected line %3")
                         .arg(path)
                         .arg(lineNo)
                         .arg(QString::fromLatin1(line));
            return false;
        };
        if (f.size() < 3)
            return bad();
        if (f[1] == "rx") {
            const std::optional<QByteArray> frame = UnescapeLineText(f[2]);
            if (!frame)
                return bad();
            SimRequest request;
            request.frame = frame->trimmed();
            out->requests.append(request);
        } else if (f[1] == "write") {
            if (f.size() != 5 || out->requests.isEmpty())
                return bad();
            QString why;
            const std::optional<MemoryRange> range
                = ParseMemoryRange(QString::fromLatin1(f[3]), &why);
            bool stationOk = false;
            bool valueOk = false;
            const int station = f[2].toInt(&stationOk);
            const std::uint32_t value = f[4].toUInt(&valueOk);
            if (!range || !stationOk || !valueOk)
                return bad();
            ElementValue applied;
            applied.key = ElementKey(station, *range->first.type, range->first.element);
            applied.value = value;
            out->requests.last().applied.append(applied);
        } else if (f[1] == "fault") {
            ++out->faults;
        }
    }
    return true;
}

void ApplyLog(const SimLogContent &log, Memory *memory)
{
    for (const SimRequest &r : log.requests) {
        for (const ElementValue &e : r.applied)
            memory->insert(e.key, e.value);
    }
}

bool JournalWriter::Open(const QString &path)
{
    m_file = std::fopen(QFile::encodeName(path).constData(), "w");
    return m_file != nullptr;
}

void JournalWriter::Close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_file)
        std::fclose(m_file);
    m_file = nullptr;
}

void JournalWriter::Line(const QByteArray &text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_file)
        std::fprintf(m_file, "%s\n", text.constData());
}

void JournalWriter::Transaction(int ownerId, int itemId, int operation, int result,
                                const QByteArray &frame)
{
    Line("T " + QByteArray::number(ownerId) + ' ' + QByteArray::number(itemId) + ' '
         + QByteArray::number(operation) + ' ' + QByteArray::number(result) + ' '
         + EscapeLineText(frame.trimmed()));
}

void JournalWriter::Callback(int ownerId, int itemId, int status)
{
    Line("C " + QByteArray::number(ownerId) + ' ' + QByteArray::number(itemId) + ' '
         + QByteArray::number(status));
}

void JournalWriter::LineLost()
{
    Line("L");
}

void JournalWriter::End()
{
    Line("E");
}

void JournalWriter::Write(int id, int result, const QVector<ElementValue> &values)
{
    QByteArray text = "W " + QByteArray::number(id) + ' ' + QByteArray::number(result);
    for (const ElementValue &v : values)
        text += ' ' + QByteArray::number(v.key) + ':' + QByteArray::number(v.value);
    Line(text);
}

void JournalWriter::OnceRead(int id, int result)
{
    Line("O " + QByteArray::number(id) + ' ' + QByteArray::number(result));
}

bool ReadJournal(const QString &path, Journal *out, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    bool ended = false;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        const QList<QByteArray> f = line.split(' ');
        if (f[0] == "T" && f.size() == 6) {
            if (ended)
                continue;
            const std::optional<QByteArray> frame = UnescapeLineText(f[5]);
            JournalTransaction t;
            t.ownerId = f[1].toInt();
            t.itemId = f[2].toInt();
            t.operation = f[3].toInt();
            t.result = f[4].toInt();
            t.frame = frame.value_or(QByteArray());
            out->transactions.append(t);
        } else if (f[0] == "C" && f.size() == 4) {
            out->callbacks[qMakePair(f[1].toInt(), f[2].toInt())].append(f[3].toInt());
        } else if (f[0] == "L") {
            out->linesLost += ended ? 0 : 1;
        } else if (f[0] == "E") {
            ended = true;
        } else if (f[0] == "W" && f.size() >= 3) {
            JournalWrite w;
            w.result = f[2].toInt();
            for (int i = 3; i < f.size(); ++i) {
                const int colon = f[i].indexOf(':');
                ElementValue v;
                v.key = f[i].left(colon).toULongLong();
                v.value = f[i].mid(colon + 1).toUInt();
                w.values.append(v);
            }
            out->writes.insert(f[1].toInt(), w);
        } else if (f[0] == "O" && f.size() == 3) {
            out->onceReads.insert(f[1].toInt(), f[2].toInt());
        } else if (!line.isEmpty()) {
            *error = QStringLiteral("%1: unexpected line %2").arg(path, QString::fromLatin1(line));
            return false;
        }
    }
    return true;
}

namespace {

constexpr int kListFull = 1024; // what the list entries return when they may have refused

template<typename Map> QList<typename Map::key_type> SortedKeys(const Map &map)
{
    QList<typename Map::key_type> keys = map.keys();
    std::sort(keys.begin(), keys.end());
    return keys;
}

// For each journalled request, the index of the simulator's request it is, or -1. Each is
// looked for among the next simulator requests in order; the ones passed over are requests the
// host sent on a line that was lost before their answer came.
constexpr int kLookAhead = 256;

QVector<int> MatchRequests(const Journal &journal, const SimLogContent &log, qint64 *passedOver,
                           QStringList *problems)
{
    QVector<int> match(journal.transactions.size(), -1);
    int next = 0;
    for (int k = 0; k < journal.transactions.size(); ++k) {
        const JournalTransaction &t = journal.transactions[k];
        const int last = std::min(log.requests.size(), next + kLookAhead);
        for (int j = next; j < last; ++j) {
            if (log.requests[j].frame == t.frame) {
                match[k] = j;
                *passedOver += j - next;
                next = j + 1;
                break;
            }
        }
        // The simulator may stop before it reads the last request: only an answer to a request
        // it never saw is wrong.
        if (match[k] < 0 && t.result == 1)
            problems->append(QStringLiteral("request %1 (%2) was answered, but the simulator "
                                            "never received it")
                                 .arg(k)
                                 .arg(QString::fromLatin1(t.frame)));
    }
    return match;
}

} // namespace

Accounting Account(const Journal &journal, const SimLogContent &log, int writeOwner, int onceOwner)
{
    Accounting a;
    const QVector<int> match = MatchRequests(journal, log, &a.passedOver, &a.problems);
    QHash<int, QVector<int>> requestsOf; // write id -> its requests, in order
    for (int k = 0; k < journal.transactions.size(); ++k) {
        const JournalTransaction &t = journal.transactions[k];
        if (t.ownerId == writeOwner && t.operation == 1)
            requestsOf[t.itemId].append(k);
    }

    for (const int id : SortedKeys(journal.writes)) {
        const JournalWrite &w = journal.writes[id];
        const QVector<int> calls = journal.callbacks.value(qMakePair(writeOwner, id));
        const QVector<int> requests = requestsOf.value(id);
        ++a.writes;
        if (calls.size() > 1)
            a.problems.append(
                QStringLiteral("write %1: called back %2 times").arg(id).arg(calls.size()));
        bool appliedAny = false;
        bool acceptedApplied = true;
        int accepted = 0;
        for (const int k : requests) {
            const int j = match[k];
            const bool applied = j >= 0 && !log.requests[j].applied.isEmpty();
            appliedAny = appliedAny || applied;
            if (journal.transactions[k].result == 1) {
                ++accepted;
                acceptedApplied = acceptedApplied && applied;
            }
            if (j < 0)
                continue;
            for (const ElementValue &e : log.requests[j].applied) {
                const auto carried
                    = std::find_if(w.values.begin(), w.values.end(),
                                   [&](const ElementValue &v) { return v.key == e.key; });
                if (carried == w.values.end() || carried->value != e.value)
                    a.problems.append(QStringLiteral("write %1: request %2 applied %3=%4, which "
                                                     "the write does not carry")
                                          .arg(id)
                                          .arg(k)
                                          .arg(ElementKeyText(e.key))
                                          .arg(e.value));
            }
        }
        a.applied += appliedAny ? 1 : 0;
        bool accounted = false;
        const int status = calls.isEmpty() ? 0 : calls.last();
        if (status == 1) {
            ++a.confirmed;
            accounted = accepted > 0 && acceptedApplied;
            if (!accounted)
                a.problems.append(QStringLiteral("write %1: confirmed, but the simulator did not "
                                                 "apply every request the host saw accepted")
                                      .arg(id));
        } else if (status == 2) {
            ++a.reported;
            accounted = true;
        } else if (w.result >= kListFull && requests.isEmpty()) {
            ++a.refused;
            accounted = true;
        } else {
            accounted = appliedAny;
            a.problems.append(
                QStringLiteral("write %1: never called back (%2 requests, %3)")
                    .arg(id)
                    .arg(requests.size())
                    .arg(appliedAny ? QStringLiteral("applied") : QStringLiteral("not applied")));
        }
        if (!accounted)
            ++a.unaccounted;
    }
    for (const QPair<int, int> &key : SortedKeys(journal.callbacks)) {
        const bool known = (key.first == writeOwner && journal.writes.contains(key.second))
            || (key.first == onceOwner && journal.onceReads.contains(key.second)) || key.first == 0
            || key.first == 1; // the host's own writes and one-shot reads
        if (!known)
            a.problems.append(QStringLiteral("a callback for (%1, %2), which nobody asked for")
                                  .arg(key.first)
                                  .arg(key.second));
    }
    for (const int id : SortedKeys(journal.onceReads)) {
        ++a.onceReads;
        const int calls = journal.callbacks.value(qMakePair(onceOwner, id)).size();
        if (calls > 1)
            a.problems.append(
                QStringLiteral("one-shot read %1: called back %2 times").arg(id).arg(calls));
        if (calls == 0 && journal.onceReads[id] < kListFull)
            a.problems.append(QStringLiteral("one-shot read %1: never called back").arg(id));
    }
    return a;
}
