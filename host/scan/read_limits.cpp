#include "host/scan/read_limits.h"

#include "host/decode/frame_decoder.h"
#include "host/driver/driver_api.h"
#include "host/line/line.h"
#include "protocol/encoding.h"
#include "protocol/modbus_pdu.h"
#include "protocol/request_builders.h"

#include <algorithm>
#include <climits>

namespace {

// Neither range reaches a boundary (M1536, D4096) or the end of its device, so every probe is
// one plain request.
constexpr int kFirstRegister = 0; // D0
constexpr int kFirstBit = 0; // M0
// An answer carries at most 250 data bytes: 62 counters of four bytes.
constexpr int kMaxCountersRead = kMaxReadDataBytes / 4;

// The probe's read as the driver's builder makes it.
ComFrame ProbeFrame(ReadKind kind, int station, int size)
{
    VarInfo var;
    var.operation = 0;
    var.ownerId = 0;
    var.itemId = -1;
    var.station = station;
    if (kind == ReadKind::Registers) {
        var.regType = QStringLiteral("D");
        var.start = kFirstRegister;
        var.count = size;
    } else {
        var.regType = QStringLiteral("M");
        var.start = kFirstBit;
        var.count = size / 8; // groups of 8 bits, as the read lists count bits
    }
    QList<ComFrame> queue;
    ComInfo info;
    DispatchRead(var, queue, info);
    return queue.value(0);
}

LimitProbe ProbeOnce(const ProbeExchange &exchange, ReadKind kind, int station, int size)
{
    const ComFrame frame = ProbeFrame(kind, station, size);
    LimitProbe p;
    p.kind = kind;
    p.size = size;
    p.charsSent = frame.frame.size();
    const QByteArray answer = exchange(frame.frame, frame.replyLength, &p.us);
    p.charsReceived = answer.size();
    if (answer.isEmpty())
        return p;
    const DecodedFrame d = DecodeFrame(answer, frame.frame);
    const bool ours = d.problem.isEmpty() && d.lrcOk && d.station == station;
    if (ours && d.kind == FrameKind::Exception) {
        p.answered = true;
        p.exception = d.exceptionCode;
    } else if (ours && d.kind == FrameKind::Answer && answer.size() == frame.replyLength) {
        p.answered = true;
        p.taken = true;
    }
    return p;
}

QString KindText(ReadKind kind)
{
    return kind == ReadKind::Registers ? QStringLiteral("registers at D0")
                                       : QStringLiteral("bits at M0");
}

} // namespace

QList<int> FirstSizes(ReadKind kind)
{
    if (kind == ReadKind::Registers)
        return { 100, 64, 32, 16, 8, 4, 2, 1 };
    return { 256, 128, 64, 32, 16, 8 };
}

int SizeUnit(ReadKind kind)
{
    return kind == ReadKind::Registers ? 1 : 8;
}

LimitSearch::LimitSearch(ReadKind kind)
    : m_first(FirstSizes(kind))
    , m_unit(SizeUnit(kind))
{
}

bool LimitSearch::Next(int *size)
{
    if (m_done)
        return false;
    if (m_taken == 0) {
        if (m_nextFirst >= m_first.size()) {
            m_done = true;
            return false;
        }
        *size = m_first.at(m_nextFirst);
        return true;
    }
    // Between the largest taken and the smallest refused: halve the gap, in whole units.
    if (m_refused == 0 || m_refused - m_taken <= m_unit) {
        m_done = true;
        return false;
    }
    *size = m_taken + (m_refused - m_taken) / m_unit / 2 * m_unit;
    return true;
}

void LimitSearch::Report(int size, bool taken)
{
    if (taken) {
        m_taken = std::max(m_taken, size);
    } else {
        m_refused = m_refused == 0 ? size : std::min(m_refused, size);
    }
    if (m_taken == 0)
        ++m_nextFirst;
}

ProbeExchange LineProbeExchange(Line &line, int timeoutMs)
{
    return [&line, timeoutMs](const QByteArray &request, int replyLength, qint64 *us) {
        // A large probe's characters may take longer than a poll's timeout allows for at a low
        // rate: its wire time comes on top.
        const LineSettings &s = line.Settings();
        const int bits = 1 + s.dataBits + (s.parity == 'N' ? 0 : 1) + s.stopBits;
        const qint64 wireMs
            = s.baud > 0 ? qint64(request.size() + replyLength) * bits * 1000 / s.baud : 0;
        const LineExchange x = line.Exchange(request, replyLength, int(timeoutMs + wireMs));
        *us = x.answerUs;
        // An exception is a whole answer; only a broken one may have more on its way.
        if (!x.answer.isEmpty() && (x.timedOut || !x.answer.endsWith("\r\n")))
            line.AnswerRefused();
        return x.lost ? QByteArray() : x.answer;
    };
}

void FindReadLimit(const ProbeExchange &exchange, int station, ReadKind kind,
                   ReadLimitsFound *found)
{
    LimitSearch search(kind);
    int size = 0;
    bool answeredAtAll = false;
    while (search.Next(&size)) {
        LimitProbe p = ProbeOnce(exchange, kind, station, size);
        if (!p.answered) {
            // Nothing, or nothing readable: once more, since a line may lose one answer.
            found->probes.append(p);
            p = ProbeOnce(exchange, kind, station, size);
        }
        found->probes.append(p);
        answeredAtAll = answeredAtAll || p.answered;
        if (p.exception >= 0 && p.exception != kExceptionIllegalDataValue) {
            found->problem = QStringLiteral("station %1 refused a read of %2 %3 with exception "
                                            "%4 (%5), not as too large")
                                 .arg(station)
                                 .arg(size)
                                 .arg(KindText(kind))
                                 .arg(p.exception, 2, 16, QLatin1Char('0'))
                                 .arg(ExceptionName(p.exception));
            return;
        }
        search.Report(size, p.taken);
    }
    const int largest = search.Largest();
    if (kind == ReadKind::Registers)
        found->registers = largest;
    else
        found->bits = largest;
    if (largest == 0 && found->problem.isEmpty()) {
        found->problem = answeredAtAll
            ? QStringLiteral("station %1 took no read of %2, not even the smallest")
                  .arg(station)
                  .arg(KindText(kind))
            : QStringLiteral("station %1 did not answer reads of %2")
                  .arg(station)
                  .arg(KindText(kind));
    }
}

ReadLimitsFound FindReadLimits(const ProbeExchange &exchange, int station)
{
    ReadLimitsFound found;
    FindReadLimit(exchange, station, ReadKind::Registers, &found);
    if (found.problem.isEmpty())
        FindReadLimit(exchange, station, ReadKind::Bits, &found);
    return found;
}

int BlockSizeFor(const ReadLimitsFound &limits, const QList<Item> &items, int fallback)
{
    int size = INT_MAX;
    for (const Item &item : items) {
        if (!item.type)
            continue;
        if (item.IsBit()) {
            if (limits.bits <= 0)
                continue;
            const int groups = limits.bits / 8 - (item.start % 8 != 0 ? 1 : 0);
            size = std::min(size, groups);
        } else if (limits.registers > 0) {
            // A counter's answer carries two registers' bytes.
            size = std::min(size,
                            item.IsCounter32() ? std::min(limits.registers / 2, kMaxCountersRead)
                                               : limits.registers);
        }
    }
    return size == INT_MAX ? fallback : std::max(1, size);
}

QList<PlannedRead> PlanScan(DriverApi &api, const QList<Item> &items, int blockSize,
                            bool multiStation)
{
    // Station 0 is the broadcast: the builders expect no answer, so an empty one is accepted
    // and the ring steps on, every frame of a split read included. Per station, the stations
    // must stay as they are (they group the blocks): each block is given up at its first frame.
    ComInfo info;
    info.blockSize = blockSize;
    info.stationNo = 0;
    info.retryLimit = 0;
    info.multiStation = multiStation ? 1 : 0;
    info.writeMode = 0;
    api.SetComInfo(&info);
    QList<ReadItem> list = ToReadItems(items);
    const int blocks = api.ReCreatReadVarList(&list);
    QList<PlannedRead> reads;
    int finished = 0;
    for (int turn = 0; finished < blocks && turn < 4 * blocks + 4; ++turn) {
        const ComFrame *frame = api.ComCommunication();
        if (!frame)
            break;
        const RegisterType *type = FindRegisterType(frame->var.regType);
        const int frames = info.frameCount;
        PlannedRead read;
        read.charsSent = frame->frameLength;
        read.charsReceived = type ? ReadReplyGeometry(*type, 1, frame->var.count).replyLength : 0;
        reads.append(read);
        QByteArray none;
        const int result = api.DataCom(&none);
        if (result != 1 && frames == 2)
            reads.append(read); // the second half, about the same size
        if (result != 1 || info.framesDone >= info.frameCount)
            ++finished;
    }
    QList<ReadItem> empty;
    api.ReCreatReadVarList(&empty);
    return reads;
}

double LineTiming::ScanUs(const QList<PlannedRead> &reads) const
{
    double us = 0;
    for (const PlannedRead &r : reads)
        us += fixedUs + perCharUs * (r.charsSent + r.charsReceived);
    return us;
}

LineTiming FitLineTiming(const QList<LimitProbe> &probes, int baud, int bitsPerCharacter)
{
    QList<const LimitProbe *> answered;
    for (const LimitProbe &p : probes) {
        if (p.answered && p.us > 0)
            answered.append(&p);
    }
    LineTiming timing;
    const double wirePerChar = baud > 0 ? 1e6 * bitsPerCharacter / baud : 0;
    if (answered.isEmpty()) {
        timing.perCharUs = wirePerChar;
        return timing;
    }
    // Least squares of time over characters.
    double n = answered.size(), sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const LimitProbe *p : answered) {
        const double x = p->charsSent + p->charsReceived;
        const double y = double(p->us);
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double spread = n * sxx - sx * sx;
    if (spread > 1e-6 * n * sxx) {
        timing.perCharUs = std::max(0.0, (n * sxy - sx * sy) / spread);
        timing.fixedUs = std::max(0.0, (sy - timing.perCharUs * sx) / n);
    } else {
        timing.perCharUs = wirePerChar;
        timing.fixedUs = std::max(0.0, (sy - wirePerChar * sx) / n);
    }
    return timing;
}
