#ifndef DVP_TESTS_FUZZ_DRIVER_HARNESS_H
#define DVP_TESTS_FUZZ_DRIVER_HARNESS_H

// A fresh driver object driven by the fuzzer's choices, as a host and a PLC would drive it, with
// the driver's invariants checked after every call:
//  - FrameQueue holds only requests of the variable being served, the ones built for it when
//    it was scheduled, in order; every request is a well-formed frame;
//  - WriteVarList and OnceReadVarList never hold more than 1024 entries, and a one-shot read
//    on its list is in the read lists' form;
//  - a call changes the fixed mirror only inside the area and element range it was entitled to
//    (an answer: the elements of its request; a write: the elements written), compared byte by
//    byte against a snapshot of all ten areas;
//  - every station-cache entry names one of the ten types and an element inside its area;
//  - the host callback comes once per host request, after its last piece left its list;
//  - DataCom returns one of the defined result codes, and accepts a correct answer;
//  - the host's byte array is written only where a screen read may write;
//  - both locks are free again after every call.
// A broken invariant aborts the run with its text, which libFuzzer keeps as a crash.

#include "cache/register_mirror.h"
#include "driver/driver.h"
#include "fuzz_input.h"
#include "protocol/encoding.h"

#include <QHash>
#include <QPair>
#include <cstdio>
#include <cstdlib>
#include <vector>

[[noreturn]] inline void InvariantBroken(const char *what, int line)
{
    std::fprintf(stderr, "invariant broken (driver_harness.h:%d): %s\n", line, what);
    std::abort();
}

#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition))                                                                          \
            InvariantBroken(#condition, __LINE__);                                                 \
    } while (0)

namespace fuzz {

// The ten register-type names in their fixed order, kept here apart from the driver's own table
// so that the checks do not lean on the code they check.
inline int TypeIndex(const QString &name)
{
    static const char *const kNames[] = { "X", "Y", "M", "S", "T", "C", "D", "TV", "CV", "32CV" };
    for (int i = 0; i < 10; ++i) {
        if (name == QLatin1String(kNames[i]))
            return i;
    }
    return -1;
}

inline bool IsBitIndex(int index)
{
    return index >= 0 && index < 6;
}

// Elements of each type's area: bits, registers, or for "32CV" the counters C200..C255.
inline qint64 AreaFirst(int index)
{
    return index == 9 ? 200 : 0;
}

inline qint64 AreaEnd(int index)
{
    static const int kEnd[] = { 256, 256, 4096, 1024, 256, 256, 10000, 256, 200, 256 };
    return kEnd[index];
}

struct AreaBytes
{
    const quint8 *bytes;
    int size;
};

inline AreaBytes Area(const RegisterCache &c, int index)
{
    const auto words = [](const quint16 *w) { return reinterpret_cast<const quint8 *>(w); };
    switch (index) {
    case 0:
        return { c.XBits, int(sizeof c.XBits) };
    case 1:
        return { c.YBits, int(sizeof c.YBits) };
    case 2:
        return { c.MBits, int(sizeof c.MBits) };
    case 3:
        return { c.SBits, int(sizeof c.SBits) };
    case 4:
        return { c.TBits, int(sizeof c.TBits) };
    case 5:
        return { c.CBits, int(sizeof c.CBits) };
    case 6:
        return { words(c.DWords), int(sizeof c.DWords) };
    case 7:
        return { words(c.TVWords), int(sizeof c.TVWords) };
    case 8:
        return { words(c.CVWords), int(sizeof c.CVWords) };
    default:
        return { words(c.CV32Words), int(sizeof c.CV32Words) };
    }
}

// The ten areas are all the fixed mirror holds: a byte that changes outside every area's
// allowance changed in another area than the one written.
static_assert(sizeof(RegisterCache) == 32 * 4 + 512 + 128 + 2 * (10000 + 256 + 200 + 112),
              "the fixed mirror is exactly its ten areas");

// Bytes of one area that a call may change.
struct Allowance
{
    int index;
    qint64 first;
    qint64 end;
};

// The area bytes behind `units` units from element `first`: bits, registers, or "32CV" halves
// (counter c keeps its high half in word 2(c - 200) and its low half after it).
inline Allowance AllowanceFor(int index, qint64 first, qint64 units)
{
    if (units <= 0)
        return { index, 0, 0 };
    if (IsBitIndex(index)) {
        const qint64 lo = first >= 0 ? first / 8 : -((-first + 7) / 8);
        return { index, lo, (first + units + 7) / 8 };
    }
    const qint64 word = index == 9 ? 2 * (first - 200) : first;
    return { index, 2 * word, 2 * (word + units) };
}

inline void CheckMirror(const RegisterCache &before, const RegisterCache &after,
                        const std::vector<Allowance> &allowed)
{
    for (int index = 0; index < 10; ++index) {
        const AreaBytes a = Area(before, index);
        const AreaBytes b = Area(after, index);
        for (int i = 0; i < a.size; ++i) {
            if (a.bytes[i] == b.bytes[i])
                continue;
            bool ok = false;
            for (const Allowance &w : allowed)
                ok = ok || (w.index == index && i >= w.first && i < w.end);
            if (!ok) {
                std::fprintf(stderr, "area %d byte %d changed from %d to %d\n", index, i,
                             a.bytes[i], b.bytes[i]);
                FUZZ_CHECK(!"a mirror byte outside what the call may write changed");
            }
        }
    }
}

// Entries from `first` on are new: their keys are checked once, since keys never change.
inline void CheckStationCache(const StationCache &stations, int first)
{
    FUZZ_CHECK(stations.size() >= first);
    for (int i = 0; i < stations.size(); ++i)
        FUZZ_CHECK(stations.at(i).data.size() <= 4);
    for (int i = first; i < stations.size(); ++i) {
        const StationCacheEntry &e = stations.at(i);
        const int index = TypeIndex(e.regType);
        FUZZ_CHECK(index >= 0);
        if (IsBitIndex(index)) {
            FUZZ_CHECK(e.address % 8 == 0);
            FUZZ_CHECK(e.address >= 0 && e.address < AreaEnd(index));
        } else if (index == 9) {
            // Counter c keeps its halves at 2c and 2c + 1.
            FUZZ_CHECK(e.address >= 2 * 200 && e.address < 2 * 256);
        } else {
            FUZZ_CHECK(e.address >= 0 && e.address < AreaEnd(index));
        }
    }
}

inline bool IsUpperHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

inline void CheckFrame(const ComFrame &f)
{
    const QByteArray &s = f.frame;
    FUZZ_CHECK(s.size() == f.frameLength);
    // A register write carries at most what its 16-bit quantity can say.
    FUZZ_CHECK(s.size() >= 17 && s.size() <= 19 + 4 * 0xFFFF);
    FUZZ_CHECK(s.at(0) == ':' && s.endsWith("\r\n"));
    FUZZ_CHECK(s.size() % 2 == 1);
    QByteArray message;
    for (int i = 1; i < s.size() - 2; ++i)
        FUZZ_CHECK(IsUpperHex(s.at(i)));
    for (int i = 1; i + 1 < s.size() - 4; i += 2)
        message.append(static_cast<char>(HexByteAt(s, i)));
    FUZZ_CHECK(ComputeLrc(message) == HexByteAt(s, s.size() - 4));
    FUZZ_CHECK(f.replyLength >= 0 && f.dataChars >= 0 && f.dataOffset >= 0);
    const int function = HexByteAt(s, 3);
    FUZZ_CHECK(function == 1 || function == 2 || function == 3 || function == 5 || function == 16);
    if (f.var.station == 0) {
        FUZZ_CHECK(f.replyLength == 0 && f.dataChars == 0);
    } else if (function < 5) {
        FUZZ_CHECK(f.dataOffset == 7 && f.replyLength == 11 + f.dataChars);
    } else {
        FUZZ_CHECK(f.replyLength == 17 && f.dataChars == 0);
    }
}

inline bool SameVariable(const VarInfo &a, const VarInfo &b)
{
    return a.ownerId == b.ownerId && a.itemId == b.itemId && a.operation == b.operation
        && a.regType == b.regType && a.station == b.station && a.hostText == b.hostText;
}

inline bool IsResultCode(int r)
{
    return r == 0 || r == 1 || (r >= 11 && r <= 22) || (r >= 41 && r <= 52) || (r >= 71 && r <= 82);
}

class DriverHarness;
inline DriverHarness *&CurrentHarness()
{
    static DriverHarness *harness = nullptr;
    return harness;
}

class DriverHarness
{
public:
    explicit DriverHarness(FuzzInput &in)
        : m_in(in)
    {
        CurrentHarness() = this;
        info.callbackTag = 4242;
        ReadSettings();
        driver.SetComInfo(&info);
        driver.RegistCallBackFuncIntf(&DriverHarness::Callback, 0);
    }
    ~DriverHarness() { CurrentHarness() = nullptr; }

    // Settings as a host may set them, sensible ones mostly.
    void ReadSettings()
    {
        static const int kBlockSizes[] = { 16, 1, 2, 4, 8, 32, 64, 127, 0, -1, 100000, INT_MAX };
        static const int kRetryLimits[] = { 2, 0, 1, 3, -1, INT_MIN, INT_MAX };
        const std::uint8_t flags = m_in.Byte();
        info.multiStation = flags & 1;
        info.writeMode = flags & 2 ? 2 : (flags & 4 ? 0 : 7);
        info.stationNo = m_in.SmallValue(4);
        info.blockSize = kBlockSizes[m_in.Below(sizeof kBlockSizes / sizeof kBlockSizes[0])];
        info.retryLimit = kRetryLimits[m_in.Below(sizeof kRetryLimits / sizeof kRetryLimits[0])];
        info.hostParamA = m_in.Byte();
        // Entries cut earlier keep the block size of their time.
        m_largestBlock = qMax<qint64>(m_largestBlock, info.blockSize > 0 ? info.blockSize : 1);
    }

    // A host's descriptor: any name, start, count and station, its own identifiers.
    VarInfo Descriptor(int operation)
    {
        VarInfo v;
        v.ownerId = m_in.Below(14) - 1;
        v.itemId = m_nextItem++;
        v.operation = m_in.Byte() < 0xF0 ? operation : m_in.Value();
        v.regType = m_in.RegisterName();
        v.start = m_in.Value();
        v.count = m_in.SmallValue(40);
        v.station = m_in.SmallValue(4);
        v.data = m_in.Bytes(m_in.Below(40));
        return v;
    }

    // --- The host's calls, each followed by the checks. ---

    void AddWrite(const VarInfo &v)
    {
        Track(v);
        const int size = driver.AddListWriteVar(&v);
        FUZZ_CHECK(size == driver.WriteVarList.size());
        NoteQueued(v, driver.WriteVarList);
        CheckAll();
    }

    void AddOnceRead(VarInfo v)
    {
        Track(v);
        const int size = driver.AddListOnceReadVar(&v);
        FUZZ_CHECK(size == 0 || size == driver.OnceReadVarList.size());
        NoteQueued(v, driver.OnceReadVarList);
        CheckReadList(driver.OnceReadVarList, false);
        CheckAll();
    }

    void AddRead(const VarInfo &v)
    {
        driver.AddListReadVar(&v);
        CheckAll();
    }

    void Rebuild(const QList<ReadItem> &items)
    {
        const int blocks = driver.ReCreatReadVarList(&items);
        FUZZ_CHECK(blocks == driver.ReadVarList.size());
        CheckReadList(driver.ReadVarList, true);
        CheckAll();
    }

    void ScreenWrite(const QString &type, int address, int station, const QByteArray &data,
                     int count)
    {
        const RegisterCache before = driver.mirror.fixed;
        const bool storesNow = info.writeMode != 2 || driver.ComError;
        const int r = driver.SetRegisterData(type, address, station, data, count);
        FUZZ_CHECK(r >= 0 && r <= Delta_DVP_Series::kListLimit);
        if (address < 0)
            FUZZ_CHECK(r == 0);
        std::vector<Allowance> allowed;
        const int index = TypeIndex(type);
        if (storesNow && index >= 0 && info.multiStation == 0)
            allowed.push_back(AllowanceFor(index, address, count));
        CheckMirror(before, driver.mirror.fixed, allowed);
        CheckAll();
    }

    void ScreenRead(const QString &type, int address, int station, QByteArray bytes, int count)
    {
        const RegisterCache before = driver.mirror.fixed;
        const QByteArray old = bytes;
        const int r = driver.GetRegisterData(type, address, station, bytes, count);
        CheckMirror(before, driver.mirror.fixed, {});
        if (address < 0) {
            FUZZ_CHECK(r == 0);
            FUZZ_CHECK(bytes == old);
        } else {
            FUZZ_CHECK(r == 1);
        }
        const qint64 most = HostBytes(TypeIndex(type), count);
        FUZZ_CHECK(bytes.size() >= old.size());
        FUZZ_CHECK(bytes.size() <= qMax<qint64>(old.size(), most));
        for (qint64 i = qMax<qint64>(most, 0); i < old.size(); ++i)
            FUZZ_CHECK(bytes.at(int(i)) == old.at(int(i)));
        if (r == 1 && IsBitIndex(TypeIndex(type))) {
            for (int i = 0; i < qMin<qint64>(count, bytes.size()); ++i)
                FUZZ_CHECK(bytes.at(i) == 0 || bytes.at(i) == 1);
        }
        CheckAll();
    }

    // The most bytes a screen read may write: one per bit, two per register or "32CV" half;
    // in the fixed mirror "32CV" comes as a lone low half or whole counters.
    qint64 HostBytes(int index, qint64 count) const
    {
        if (index < 0 || count <= 0)
            return 0;
        if (IsBitIndex(index))
            return count;
        if (index == 9 && info.multiStation == 0)
            return count == 1 ? 2 : 4 * (count / 2);
        return 2 * count;
    }

    // How a simulated PLC answers one request.
    enum AnswerMode {
        kCorrect,
        kNothing,
        kOneCharChanged,
        kLengthChanged,
        kRawBytes,
        kLowercase,
        kException,
        kOtherStationOrFunction,
        kAnswerModes
    };

    // One turn of the poll loop; false when there was nothing to send.
    bool Poll(int mode)
    {
        const bool wasEmpty = driver.FrameQueue.isEmpty();
        const bool comError = driver.ComError;
        const VarInfo writeHead
            = driver.WriteVarList.isEmpty() ? VarInfo() : driver.WriteVarList.first();
        RegisterCache before = driver.mirror.fixed;
        ComFrame *f = driver.ComCommunication();
        std::vector<Allowance> allowed;
        // Building a write stores its values unless a give-up made the screen store them.
        if (wasEmpty && driver.ComMode == 1 && !comError && info.multiStation == 0) {
            const int index = TypeIndex(writeHead.regType);
            if (index >= 0)
                allowed.push_back(AllowanceFor(index, writeHead.start, writeHead.count));
        }
        CheckMirror(before, driver.mirror.fixed, allowed);
        if (!f) {
            FUZZ_CHECK(driver.FrameQueue.isEmpty());
            CheckAll();
            return false;
        }
        FUZZ_CHECK(f == &driver.FrameQueue.first());
        if (wasEmpty)
            NoteBuilt();
        CheckAll();

        const ComFrame head = *f;
        const QByteArray answer = Answer(head, mode);
        before = driver.mirror.fixed;
        const int r = driver.DataCom(&answer);
        FUZZ_CHECK(IsResultCode(r));
        const int n = head.var.ownerId >= 0 && head.var.ownerId <= 11 ? head.var.ownerId : 0;
        // A refusal within the retries repeats the request; the one past them gives it up.
        if (r >= 11) {
            FUZZ_CHECK(r % 10 == (1 + n) % 10 && driver.FrameQueue.isEmpty());
            FUZZ_CHECK(info.retryCount == 0);
        }
        if (r == 0) {
            FUZZ_CHECK(!driver.FrameQueue.isEmpty()
                       && driver.FrameQueue.first().frame == head.frame);
            FUZZ_CHECK(info.retryCount >= 1 && info.retryCount <= info.retryLimit);
        }
        // A correct answer is accepted, when the descriptor's operation is that of its request
        // (a host may put a read descriptor on the write list; its echo is then no read answer).
        const bool fits = head.replyLength == answer.size();
        const bool isRead = HexByteAt(head.frame, 3) < 5;
        if (mode == kCorrect && fits && head.var.operation == (isRead ? 0 : 1))
            FUZZ_CHECK(r == 1);
        allowed.clear();
        const int index = TypeIndex(head.var.regType);
        if (r == 1 && head.var.operation == 0 && index >= 0 && info.multiStation == 0) {
            const qint64 units = index == 9
                ? 2 * qint64(head.var.count)
                : (IsBitIndex(index) ? 8 * qint64(head.var.count) : head.var.count);
            const qint64 first
                = IsBitIndex(index) ? head.var.start - (head.var.start & 7) : head.var.start;
            allowed.push_back(AllowanceFor(index, first, units));
        }
        CheckMirror(before, driver.mirror.fixed, allowed);
        CheckAll();
        return true;
    }

    // The message bytes of a frame: station, function, body (the LRC left out).
    static QByteArray MessageOf(const QByteArray &frame)
    {
        QByteArray message;
        for (int i = 1; i + 1 < frame.size() - 4; i += 2)
            message.append(static_cast<char>(HexByteAt(frame, i)));
        return message;
    }

    // What the PLC sends back to `head`: the correct answer, or one spoilt as `mode` says.
    QByteArray Answer(const ComFrame &head, int mode)
    {
        const QByteArray message = MessageOf(head.frame);
        const auto station = static_cast<quint8>(message.at(0));
        const auto function = static_cast<quint8>(message.at(1));
        QByteArray correct;
        if (head.replyLength > 0 && head.dataChars > 0) {
            // Data from a few input bytes, repeated; the byte count keeps its low 8 bits.
            const int bytes = qMin(head.dataChars / 2, 20000);
            const QByteArray seed = m_in.Bytes(1 + m_in.Below(16));
            QByteArray body(1, static_cast<char>(bytes & 0xFF));
            for (int i = 0; i < bytes; ++i)
                body.append(seed.isEmpty() ? '\0' : seed.at(i % seed.size()));
            correct = EncodeRequest(station, function, body);
        } else if (head.replyLength > 0) {
            correct = EncodeRequest(station, function, message.mid(2, 4));
        }
        switch (mode) {
        case kCorrect:
            return correct;
        case kNothing:
            return QByteArray();
        case kOneCharChanged:
            if (!correct.isEmpty()) {
                const int at = int(quint32(m_in.Value()) % quint32(correct.size()));
                correct[at] = static_cast<char>(m_in.Byte());
            }
            return correct;
        case kLengthChanged:
            if (m_in.Bit())
                correct.chop(1 + m_in.Below(4));
            else
                correct.append(m_in.Bytes(1 + m_in.Below(4)));
            return correct;
        case kRawBytes:
            return m_in.Bytes(m_in.Below(64));
        case kLowercase:
            return correct.toLower();
        case kException:
            return EncodeRequest(station, static_cast<quint8>(function | 0x80),
                                 QByteArray(1, static_cast<char>(m_in.Byte())));
        default: {
            if (correct.isEmpty())
                return correct;
            QByteArray other = MessageOf(correct);
            const int field = m_in.Bit() ? 0 : 1;
            other[field] = static_cast<char>(other.at(field) + 1);
            return EncodeRequest(static_cast<quint8>(other.at(0)), static_cast<quint8>(other.at(1)),
                                 other.mid(2));
        }
        }
    }

    // An answer while no request is on the line: nothing may change.
    void StrayAnswer(const QByteArray &answer)
    {
        if (!driver.FrameQueue.isEmpty())
            return;
        const RegisterCache before = driver.mirror.fixed;
        const int writes = driver.WriteVarList.size();
        const int onceReads = driver.OnceReadVarList.size();
        const int r = driver.DataCom(&answer);
        FUZZ_CHECK(IsResultCode(r));
        FUZZ_CHECK(driver.WriteVarList.size() == writes);
        FUZZ_CHECK(driver.OnceReadVarList.size() == onceReads);
        CheckMirror(before, driver.mirror.fixed, {});
        CheckAll();
    }

    void CheckAll()
    {
        FUZZ_CHECK(driver.WriteVarList.size() <= Delta_DVP_Series::kListLimit);
        FUZZ_CHECK(driver.OnceReadVarList.size() <= Delta_DVP_Series::kListLimit);
        CheckQueue();
        CheckStationCache(driver.mirror.stations, m_checkedEntries);
        m_checkedEntries = driver.mirror.stations.size();
        FUZZ_CHECK(info.retryCount >= 0);
        // Both locks are free between calls.
        FUZZ_CHECK(driver.ListMutex.try_lock());
        driver.ListMutex.unlock();
        FUZZ_CHECK(driver.mirror.CacheMutex.try_lock());
        driver.mirror.CacheMutex.unlock();
        CheckRequests();
    }

    Delta_DVP_Series driver;
    ComInfo info;

private:
    struct Request
    {
        bool queued = false;
        int callbacks = 0;
    };

    static void Callback(int tag, int ownerId, int itemId, int status)
    {
        DriverHarness &h = *CurrentHarness();
        FUZZ_CHECK(tag == h.info.callbackTag);
        FUZZ_CHECK(status == 1 || status == 2);
        // Told while the finished entry still heads its list, and only after the last piece.
        FUZZ_CHECK(h.driver.ComMode == 1 || h.driver.ComMode == 2);
        const QList<VarInfo> &list
            = h.driver.ComMode == 1 ? h.driver.WriteVarList : h.driver.OnceReadVarList;
        FUZZ_CHECK(!list.isEmpty());
        FUZZ_CHECK(list.first().ownerId == ownerId && list.first().itemId == itemId);
        for (int i = 1; i < list.size(); ++i)
            FUZZ_CHECK(list.at(i).ownerId != ownerId || list.at(i).itemId != itemId);
        const auto it = h.m_requests.find(qMakePair(ownerId, itemId));
        if (it != h.m_requests.end()) {
            FUZZ_CHECK(it->queued);
            FUZZ_CHECK(++it->callbacks == 1);
        }
    }

    void Track(const VarInfo &v) { m_requests.insert(qMakePair(v.ownerId, v.itemId), Request()); }

    void NoteQueued(const VarInfo &v, const QList<VarInfo> &list)
    {
        for (const VarInfo &e : list) {
            if (e.ownerId == v.ownerId && e.itemId == v.itemId)
                m_requests[qMakePair(v.ownerId, v.itemId)].queued = true;
        }
    }

    // A host request is told once, as soon as no piece of it is left on its list.
    void CheckRequests()
    {
        if (m_requests.isEmpty())
            return;
        QHash<QPair<int, int>, bool> pending;
        for (const VarInfo &e : driver.WriteVarList)
            pending.insert(qMakePair(e.ownerId, e.itemId), true);
        for (const VarInfo &e : driver.OnceReadVarList)
            pending.insert(qMakePair(e.ownerId, e.itemId), true);
        for (auto it = m_requests.cbegin(); it != m_requests.cend(); ++it) {
            FUZZ_CHECK(it->callbacks <= 1);
            if (it->queued && !pending.contains(it.key()))
                FUZZ_CHECK(it->callbacks == 1);
        }
    }

    // Planned reads: bit blocks start on a group of 8, every block lies in its area and fits
    // one request (a bit block may need one group more than blockSize after alignment).
    void CheckReadList(const QList<VarInfo> &list, bool planned) const
    {
        const qint64 b = m_largestBlock;
        for (const VarInfo &v : list) {
            const int index = TypeIndex(v.regType);
            FUZZ_CHECK(index >= 0);
            const qint64 unit = IsBitIndex(index) ? 8 : 1;
            if (unit == 8)
                FUZZ_CHECK(v.start % 8 == 0);
            // A one-shot read wholly outside its area waits uncut for its report.
            const bool outside
                = v.start >= AreaEnd(index) || v.start + unit * v.count <= AreaFirst(index);
            if (!planned && outside) {
                FUZZ_CHECK(v.count >= 1);
                continue;
            }
            FUZZ_CHECK(v.count >= 1 && v.count <= b + (planned ? 1 : 0));
            FUZZ_CHECK(v.start >= AreaFirst(index));
            FUZZ_CHECK(v.start + unit * v.count <= (AreaEnd(index) + unit - 1) / unit * unit);
        }
    }

    // The requests just built belong to the variable at the head of the list served.
    void NoteBuilt()
    {
        m_built = driver.FrameQueue;
        FUZZ_CHECK(m_built.size() == 1 || m_built.size() == 2);
        FUZZ_CHECK(info.frameCount == m_built.size() && info.framesDone == 0);
        const QList<VarInfo> *list = driver.ComMode == 1 ? &driver.WriteVarList
            : driver.ComMode == 2                        ? &driver.OnceReadVarList
                                                         : &driver.ReadVarList;
        FUZZ_CHECK(driver.ComMode >= 0 && driver.ComMode <= 2 && !list->isEmpty());
        for (const ComFrame &f : m_built)
            FUZZ_CHECK(SameVariable(f.var, list->first()));
    }

    // FrameQueue is what is left of the current variable's requests, in order.
    void CheckQueue() const
    {
        const QList<ComFrame> &q = driver.FrameQueue;
        FUZZ_CHECK(q.size() <= m_built.size());
        const int skip = m_built.size() - q.size();
        for (int i = 0; i < q.size(); ++i) {
            FUZZ_CHECK(q.at(i).frame == m_built.at(skip + i).frame);
            FUZZ_CHECK(q.at(i).var.start == m_built.at(skip + i).var.start);
            CheckFrame(q.at(i));
        }
        if (!q.isEmpty())
            FUZZ_CHECK(info.framesDone == skip && info.frameCount == m_built.size());
    }

    FuzzInput &m_in;
    int m_nextItem = 1000;
    int m_checkedEntries = 0;
    qint64 m_largestBlock = 1;
    QList<ComFrame> m_built;
    QHash<QPair<int, int>, Request> m_requests;
};

} // namespace fuzz

#endif // DVP_TESTS_FUZZ_DRIVER_HARNESS_H
