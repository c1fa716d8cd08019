#ifndef DVP_TESTS_SOAK_SOAK_ACCOUNTING_H
#define DVP_TESTS_SOAK_SOAK_ACCOUNTING_H

// The soak's bookkeeping. While it runs, the host side writes a journal (every transaction with
// the identifiers of its variable, every callback, every write handed to AddListWriteVar with
// the values it carries) to a file, so the figures cost no resident memory. Afterwards the
// journal and the simulator's log are laid side by side: each request the host sent is found,
// frame by frame and in order, among the requests the simulator received, and the elements the
// simulator logged as written right after it are what that request applied. Requests the
// simulator received that the host did not journal (one on the line when it was lost, whose
// exchange ended without an answer) are passed over.

#include "protocol/register_types.h"

#include <QByteArray>
#include <QHash>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>
#include <cstdint>
#include <cstdio>
#include <mutex>

// One element of one station: the key of the memory maps below.
quint64 ElementKey(int station, const RegisterType &type, int element);
QString ElementKeyText(quint64 key); // "2/D4095"

struct ElementValue
{
    quint64 key = 0;
    std::uint32_t value = 0;
};
using Memory = QHash<quint64, std::uint32_t>;

// The simulator's log: its requests in order, each with the elements it applied.
struct SimRequest
{
    QByteArray frame; // without CR LF
    QVector<ElementValue> applied;
};
struct SimLogContent
{
    QVector<SimRequest> requests;
    qint64 faults = 0; // fault lines: requests whose answer was spoilt, held back or refused
};
bool ReadSimLog(const QString &path, SimLogContent *out, QString *error);
// `memory` with every applied element of the log stored over it, in the log's order.
void ApplyLog(const SimLogContent &log, Memory *memory);

// The journal, written from any thread, one line per event.
class JournalWriter
{
public:
    bool Open(const QString &path);
    void Close();
    void Transaction(int ownerId, int itemId, int operation, int result, const QByteArray &frame);
    void Callback(int ownerId, int itemId, int status);
    void LineLost();
    // Marks the end of the simulator whose log is compared: what follows is not journalled.
    void End();
    void Write(int id, int result, const QVector<ElementValue> &values);
    void OnceRead(int id, int result);

private:
    void Line(const QByteArray &text);
    std::mutex m_mutex;
    std::FILE *m_file = nullptr;
};

struct JournalTransaction
{
    int ownerId = 0;
    int itemId = 0;
    int operation = 0;
    int result = 0;
    QByteArray frame;
};
struct JournalWrite
{
    int result = 0; // what AddListWriteVar returned
    QVector<ElementValue> values;
};
struct Journal
{
    QVector<JournalTransaction> transactions; // up to End
    int linesLost = 0; // before End
    QHash<int, JournalWrite> writes;
    QHash<int, int> onceReads; // id -> AddListOnceReadVar's result
    QHash<QPair<int, int>, QVector<int>> callbacks; // (ownerId, itemId) -> statuses in order
};
bool ReadJournal(const QString &path, Journal *out, QString *error);

struct Accounting
{
    qint64 writes = 0;
    qint64 confirmed = 0; // called back served
    qint64 reported = 0; // called back given up
    qint64 refused = 0; // offered to a full list, never seen again
    qint64 applied = 0; // found applied in the simulator's log
    qint64 unaccounted = 0; // none of applied, reported given up, refused
    qint64 onceReads = 0;
    qint64 passedOver = 0; // requests the simulator received that no journalled one matched
    QStringList problems; // every fault found, one line each (unaccounted ones too)
};
// The writes of `writeOwner` and the one-shot reads of `onceOwner`, accounted for.
Accounting Account(const Journal &journal, const SimLogContent &log, int writeOwner, int onceOwner);

#endif // DVP_TESTS_SOAK_SOAK_ACCOUNTING_H
