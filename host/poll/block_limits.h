#ifndef DVP_HOST_POLL_BLOCK_LIMITS_H
#define DVP_HOST_POLL_BLOCK_LIMITS_H

// The block size of a poll session held within the PLC's read limits. The driver has one
// ComInfo.blockSize for every register type (registers for word types, groups of 8 bits for
// bit types), so the session keeps the limits of both kinds and rebuilds with the one block
// size that fits both for the items it polls (BlockSizeFor, host/scan/read_limits.h).
//
// - `--block-size auto`: at the start, on the poll thread with the line open, the limits are
//   probed (reads only) and the read list is built with what they allow.
// - During the run, with any block size: a read the PLC refuses with exception 03 (illegal data
//   value) makes the session probe the limit of that kind again; when it is below what the read
//   asked for, the block size goes down and the read list is rebuilt once, told in one line.
//   The request already refused goes on being repeated by the driver until it is given up
//   (the driver finishes what it started); every element is read again in the next scan.
//   Probes after a refusal are at most one per kind every ten seconds, so a PLC that refuses
//   for another reason does not keep the line busy with probes.

#include "host/items/items.h"
#include "host/scan/read_limits.h"

#include <QElapsedTimer>
#include <QList>
#include <QString>

class Line;
struct Transaction;

class BlockLimits
{
public:
    BlockLimits(bool autoSize, int timeoutMs);

    // At the start: the block size to build the read list with (`configured` unless auto),
    // and in *note what to tell (empty: nothing).
    int AtStart(Line &line, const QList<Item> &items, int station, int configured, QString *note);
    // After an exchange: a block size below `current` to rebuild with, with *note, when this
    // answer refused a read as larger than the PLC takes; else 0.
    int AfterExchange(Line &line, const Transaction &t, const QList<Item> &items, int current,
                      QString *note);

    // What is known of the PLC's limits (0: not probed, or nothing taken).
    const ReadLimitsFound &Known() const { return m_known; }

private:
    bool m_auto;
    int m_timeoutMs;
    ReadLimitsFound m_known;
    QElapsedTimer m_sinceProbe[2]; // per ReadKind: since the last probe after a refusal
};

#endif // DVP_HOST_POLL_BLOCK_LIMITS_H
