#ifndef DVP_HOST_SCAN_READ_LIMITS_H
#define DVP_HOST_SCAN_READ_LIMITS_H

// The largest read a PLC takes, for registers (function 03) and for bits (01, 02), found by a
// few reads and nothing else: the PLC refuses a read larger than its limit with exception 03
// (illegal data value), as DVP models do at limits of their own below Modbus's (Delta's
// manuals list 100 registers and 256 bits for some models; others differ).
//
// The search reads D0 upwards (registers) and M0 upwards (bits), which every DVP has: first a
// few sizes, largest first (100, 64, 32, 16, 8, 4, 2, 1 registers; 256, 128, 64, 32, 16, 8
// bits), until one is taken; then the gap between the smallest refused and the largest taken
// is halved until they are one apart (one group of 8 bits apart for bits, the unit of a bit
// block). So a limit takes at most about a dozen reads. A read that gets no answer, or not a
// well-formed one, is tried once more, then counted as refused: a smaller block is always safe.
//
// Every request is built by the driver's own read builder (protocol/request_builders.h), and
// every answer is checked against the reply geometry the builder gave and read by the frame
// decoder: the probe sends exactly what polling sends.

#include "deltadvp/records.h"
#include "host/items/items.h"

#include <QList>
#include <QString>
#include <functional>

class Line;
class DriverApi;

enum class ReadKind {
    Registers, // function 03, counted in registers
    Bits // function 01 (02 for X), counted in bits
};

// The sizes a search tries first, largest first, and its unit (1 register, 8 bits).
QList<int> FirstSizes(ReadKind kind);
int SizeUnit(ReadKind kind);

// The search for one limit, pure: it names the next size to try and is told what came of it.
class LimitSearch
{
public:
    explicit LimitSearch(ReadKind kind);

    // The next size to read (registers or bits); false when the search is over.
    bool Next(int *size);
    void Report(int size, bool taken);
    // The largest size taken; 0 when none was.
    int Largest() const { return m_taken; }

private:
    QList<int> m_first;
    int m_unit;
    int m_nextFirst = 0; // index into m_first while no size was taken
    int m_taken = 0;
    int m_refused = 0; // smallest refused size; 0 none
    bool m_done = false;
};

// One probe read and what came of it.
struct LimitProbe
{
    ReadKind kind = ReadKind::Registers;
    int size = 0; // registers or bits
    bool taken = false;
    int exception = -1; // the exception the PLC answered with, else -1
    bool answered = false; // a well-formed answer or exception came
    int charsSent = 0;
    int charsReceived = 0;
    qint64 us = 0; // from sending to the end of the answer
};

struct ReadLimitsFound
{
    int registers = 0; // largest 03 taken; 0 none
    int bits = 0; // largest 01 taken, a multiple of 8; 0 none
    QList<LimitProbe> probes;
    QString problem; // the PLC did not answer at all, or refused with another exception
};

// One exchange on the line: the request, the characters it expects back and its timeout;
// returns what came back (empty: nothing) and the microseconds from sending to the answer's end.
using ProbeExchange
    = std::function<QByteArray(const QByteArray &request, int replyLength, qint64 *us)>;

// The exchange on a line (an open Line of host/line): each read waits `timeoutMs` beyond the
// wire time of its request and answer at the line's settings.
ProbeExchange LineProbeExchange(Line &line, int timeoutMs);

// Finds the limit of one kind, or both, at `station`.
void FindReadLimit(const ProbeExchange &exchange, int station, ReadKind kind,
                   ReadLimitsFound *found);
ReadLimitsFound FindReadLimits(const ProbeExchange &exchange, int station);

// The one block size (ComInfo.blockSize) that keeps every request of these items within the
// limits: registers for word types, bits / 8 groups for bit types, one group less where a bit
// item does not start on a group (the driver's first block of such an item may take one more
// group). Types the items do not have do not count; 0 limits count as none. At least 1.
int BlockSizeFor(const ReadLimitsFound &limits, const QList<Item> &items, int fallback);

// Characters of one planned read request and its answer.
struct PlannedRead
{
    int charsSent = 0;
    int charsReceived = 0;
};

// The requests one scan of the items makes at `blockSize`, as the driver plans them: its own
// read list rebuild and read builders, stepped through at station 0 so nothing goes anywhere.
// Uses the process's driver object: never while a poll session runs.
QList<PlannedRead> PlanScan(DriverApi &api, const QList<Item> &items, int blockSize,
                            bool multiStation);

// How long a request of `chars` characters (sent and received) takes on this line, fitted to
// the probes that were answered: a fixed part (turnaround, the PLC's scan) and a part per
// character. With fewer than two sizes answered, the character time at `baud` and
// `bitsPerCharacter`, and the mean of what is left as the fixed part.
struct LineTiming
{
    double fixedUs = 0;
    double perCharUs = 0;
    double ScanUs(const QList<PlannedRead> &reads) const;
};
LineTiming FitLineTiming(const QList<LimitProbe> &probes, int baud, int bitsPerCharacter);

#endif // DVP_HOST_SCAN_READ_LIMITS_H
