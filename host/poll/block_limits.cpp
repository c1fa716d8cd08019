#include "host/poll/block_limits.h"

#include "host/decode/frame_decoder.h"
#include "host/line/line.h"
#include "host/poll/poll_session.h"
#include "protocol/modbus_functions.h"
#include "protocol/modbus_pdu.h"

namespace {

constexpr qint64 kProbeGapMs = 10000;
// The default block size, where nothing could be probed.
constexpr int kFallbackBlockSize = 16;

QString LimitsText(const ReadLimitsFound &limits)
{
    return QStringLiteral("%1 registers, %2 bits a read").arg(limits.registers).arg(limits.bits);
}

} // namespace

BlockLimits::BlockLimits(bool autoSize, int timeoutMs)
    : m_auto(autoSize)
    , m_timeoutMs(timeoutMs)
{
}

int BlockLimits::AtStart(Line &line, const QList<Item> &items, int station, int configured,
                         QString *note)
{
    note->clear();
    if (!m_auto)
        return configured;
    if (station <= 0) {
        *note = QStringLiteral("block size auto: station 0 answers nothing; block size %1")
                    .arg(kFallbackBlockSize);
        return kFallbackBlockSize;
    }
    m_known = FindReadLimits(LineProbeExchange(line, m_timeoutMs), station);
    if (!m_known.problem.isEmpty() && m_known.registers == 0 && m_known.bits == 0) {
        *note = QStringLiteral("block size auto: %1; block size %2")
                    .arg(m_known.problem)
                    .arg(kFallbackBlockSize);
        return kFallbackBlockSize;
    }
    const int size = BlockSizeFor(m_known, items, kFallbackBlockSize);
    *note = QStringLiteral("block size auto: station %1 takes %2 (%3 probes); block size %4")
                .arg(station)
                .arg(LimitsText(m_known))
                .arg(m_known.probes.size())
                .arg(size);
    return size;
}

int BlockLimits::AfterExchange(Line &line, const Transaction &t, const QList<Item> &items,
                               int current, QString *note)
{
    note->clear();
    // Cheap first: an exception answer is 11 characters, its function digit 8 (":01830379").
    constexpr int kExceptionChars = 11;
    if (t.var.operation != 0 || t.var.station <= 0 || t.answer.size() != kExceptionChars
        || t.answer.at(3) != '8')
        return 0;
    const DecodedFrame answer = DecodeFrame(t.answer, t.request);
    if (answer.kind != FrameKind::Exception || !answer.lrcOk
        || answer.exceptionCode != kExceptionIllegalDataValue)
        return 0;
    const DecodedFrame request = DecodeFrame(t.request);
    const ReadKind kind
        = request.function == kReadHoldingRegisters ? ReadKind::Registers : ReadKind::Bits;
    QElapsedTimer &since = m_sinceProbe[kind == ReadKind::Registers ? 0 : 1];
    if (since.isValid() && since.elapsed() < kProbeGapMs)
        return 0;
    since.start();
    ReadLimitsFound found;
    FindReadLimit(LineProbeExchange(line, m_timeoutMs), t.var.station, kind, &found);
    const int limit = kind == ReadKind::Registers ? found.registers : found.bits;
    if (limit <= 0 || limit >= request.quantity)
        return 0; // nothing taken, or it takes this size now: not a matter of size
    (kind == ReadKind::Registers ? m_known.registers : m_known.bits) = limit;
    // The kind not probed keeps its limit, or, not known, the size in use.
    ReadLimitsFound limits = m_known;
    if (limits.registers <= 0)
        limits.registers = kind == ReadKind::Registers ? limit : current;
    if (limits.bits <= 0)
        limits.bits = kind == ReadKind::Bits ? limit : 8 * current;
    const int size = std::min(current, BlockSizeFor(limits, items, current));
    if (size >= current)
        return 0;
    *note = QStringLiteral("block size %1 -> %2: station %3 refused a read of %4 %5 with "
                           "exception 03 and takes %6 (%7 probes); read list rebuilt")
                .arg(current)
                .arg(size)
                .arg(t.var.station)
                .arg(request.quantity)
                .arg(kind == ReadKind::Registers ? QStringLiteral("registers")
                                                 : QStringLiteral("bits"))
                .arg(limit)
                .arg(found.probes.size());
    return size;
}
