// The library under the threads of a host: one thread runs the poll loop against simulated PLCs,
// two screen threads write and read values all the while (and ask for one-shot reads), and a
// third rebuilds the list of polled values now and then. One PLC is silent for a range of
// registers and every PLC spoils an answer now and then, so writes and reads get given up too.
//
// In the end no write is lost silently: each one went out, and either the PLC holds its value or
// the driver gave it up and told the host so. Every one-shot read is answered by one callback,
// and once the line has settled every polled value on the screens equals the PLC's memory.

#include "host_library.h"
#include "protocol/encoding.h"
#include "sim/modbus_slave.h"

#include <gtest/gtest.h>

#include <QtEndian>
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

namespace {

constexpr int kCallbackTag = 31;
constexpr int kOnceOwner = 3; // identifies the screen's one-shot reads in the callback
constexpr int kWrites = 2500;
constexpr int kOnceReads = 150;
constexpr int kPairs = 100; // D0 .. D199, written and polled as pairs of equal words
constexpr int kHighPairs = 6; // D4090 .. D4101, across D4096
constexpr int kFirstCounter = 200;
constexpr int kCounters = 10;
// Station 1 never answers for D150 .. D159.
constexpr std::uint16_t kSilentFirst = 0x1000 + 150;
constexpr std::uint16_t kSilentLast = 0x1000 + 159;

using Element = std::tuple<int, std::string, int>; // station, type, element

struct Notice
{
    int owner, item, status;
};

// Callbacks arrive on the poll thread, inside DataCom.
std::mutex noticeMutex;
std::vector<Notice> notices;

void RecordNotice(int tag, int owner, int item, int status)
{
    EXPECT_EQ(tag, kCallbackTag);
    std::lock_guard<std::mutex> lock(noticeMutex);
    notices.push_back({ owner, item, status });
}

std::vector<Notice> Notices()
{
    std::lock_guard<std::mutex> lock(noticeMutex);
    return notices;
}

QByteArray Le16(quint16 v)
{
    char b[2];
    qToLittleEndian(v, b);
    return QByteArray(b, 2);
}

QByteArray Le32(quint32 v)
{
    char b[4];
    qToLittleEndian(v, b);
    return QByteArray(b, 4);
}

struct Mode
{
    const char *name;
    bool multiStation;
    std::vector<int> stations; // the stations variables are given
};

std::string ModeName(const testing::TestParamInfo<Mode> &info)
{
    return info.param.name;
}

// The PLCs on the line and what the poll thread saw of the writes.
class Line
{
public:
    explicit Line(HostLibrary &lib)
        : m_lib(lib)
    {
        for (int station = 1; station <= 3; ++station) {
            m_memories.push_back(std::make_unique<DvpMemory>());
            m_slaves.push_back(std::make_unique<ModbusAsciiSlave>(station, *m_memories.back()));
        }
        m_slaves[0]->SetFault(SilentRange());
    }

    static Fault SilentRange()
    {
        return Fault::ForAddresses(FaultMode::Silent, kSilentFirst, kSilentLast);
    }

    DvpMemory &Memory(int station) { return *m_memories.at(static_cast<size_t>(station - 1)); }

    // One turn of the host's loop. Returns DataCom's result, or -1 when nothing was sent.
    int Step(bool spoilNow)
    {
        ComFrame *frame = m_lib.ComCommunication();
        if (!frame)
            return -1;
        const QByteArray request = frame->frame;
        QByteArray answer;
        for (const auto &slave : m_slaves) {
            if (spoilNow && slave->Station() == HexByteAt(request, 1))
                slave->SetFault(Fault::Always(FaultMode::BadLrc, 1));
            const QByteArray a = slave->Answer(request);
            if (!a.isEmpty())
                answer = a;
            // Back to its standing behaviour once the spoilt answer is used up.
            if (slave->CurrentFault().mode == FaultMode::None && slave->Station() == 1
                && !m_settling)
                slave->SetFault(SilentRange());
        }
        const int result = m_lib.DataCom(&answer);
        if (result != 0)
            NoteWriteOutcome(request, result);
        return result;
    }

    void Settle()
    {
        m_settling = true;
        for (const auto &slave : m_slaves)
            slave->SetFault(Fault());
    }

    // Finished writes per element, in order: true when the PLC acknowledged them.
    std::map<Element, std::vector<bool>> writeOutcomes;
    std::atomic<int> writesFinished { 0 };
    int writesGivenUp = 0;

private:
    void NoteWriteOutcome(const QByteArray &request, int result)
    {
        const std::uint8_t function = HexByteAt(request, 3);
        if (function != 0x05 && function != 0x10)
            return;
        const auto address
            = static_cast<std::uint16_t>(HexByteAt(request, 5) << 8 | HexByteAt(request, 7));
        const std::optional<DeviceElement> element = DvpMemory::Locate(function, address);
        ASSERT_TRUE(element.has_value()) << request.constData();
        const bool landed = result == 1;
        writeOutcomes[Element { HexByteAt(request, 1), element->type->name, element->element }]
            .push_back(landed);
        ++writesFinished;
        writesGivenUp += landed ? 0 : 1;
    }

    HostLibrary &m_lib;
    std::vector<std::unique_ptr<DvpMemory>> m_memories;
    std::vector<std::unique_ptr<ModbusAsciiSlave>> m_slaves;
    bool m_settling = false;
};

class PollLoopThreads : public testing::TestWithParam<Mode>
{
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lock(noticeMutex);
            notices.clear();
        }
        info.blockSize = 16;
        info.stationNo = 1;
        info.retryLimit = 1;
        info.writeMode = 2;
        info.callbackTag = kCallbackTag;
        info.multiStation = GetParam().multiStation ? 1 : 0;
        lib.SetComInfo(&info);
        lib.RegistCallBackFuncIntf(&RecordNotice, 0);
        // Inputs are only read; give them something to show.
        for (int station : GetParam().stations)
            for (int x = 0; x < 16; ++x)
                line.Memory(station).SetBit(QStringLiteral("X"), x, (x * station) % 3 == 0);
    }

    static ReadItem Item(const char *type, int start, int count, int station)
    {
        ReadItem item;
        item.regType = QLatin1String(type);
        item.start = start;
        item.count = count;
        item.station = static_cast<unsigned char>(station);
        return item;
    }

    QList<ReadItem> PolledValues(bool all) const
    {
        QList<ReadItem> items;
        for (int station : GetParam().stations) {
            for (int k = 0; k < (all ? kPairs : kPairs / 2); ++k)
                items.append(Item("D", 2 * k, 2, station));
            items.append(Item("Y", 0, 16, station));
            if (!all)
                continue;
            for (int k = 0; k < kHighPairs; ++k)
                items.append(Item("D", 4090 + 2 * k, 2, station));
            for (int i = 0; i < 10; ++i)
                items.append(Item("TV", i, 1, station));
            items.append(Item("M", 1530, 16, station));
            items.append(Item("32CV", kFirstCounter, kCounters, station));
            items.append(Item("X", 0, 16, station));
        }
        return items;
    }

    int Station(std::mt19937 &rng) const
    {
        const std::vector<int> &stations = GetParam().stations;
        return stations[std::uniform_int_distribution<size_t>(0, stations.size() - 1)(rng)];
    }

    static int PairStart(std::mt19937 &rng)
    {
        const int k = std::uniform_int_distribution<int>(0, kPairs + kHighPairs - 1)(rng);
        return k < kPairs ? 2 * k : 4090 + 2 * (k - kPairs);
    }

    // A screen writing values: D pairs of equal words, TV words, M and Y bits, 32-bit counters.
    // Returns the values written, per element, in order.
    std::map<Element, std::vector<quint32>> WriteValues()
    {
        std::mt19937 rng(7);
        std::map<Element, std::vector<quint32>> written;
        for (int i = 0; i < kWrites; ++i) {
            const int station = Station(rng);
            const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
            int listSize = 0;
            if (kind < 6) {
                const int start = PairStart(rng);
                auto &values = written[Element { station, "D", start }];
                const auto value = static_cast<quint16>(values.size() + 1);
                values.push_back(value);
                listSize = lib.SetRegisterData(QStringLiteral("D"), start, station,
                                               Le16(value) + Le16(value), 2);
            } else if (kind == 6) {
                const int tv = std::uniform_int_distribution<int>(0, 9)(rng);
                auto &values = written[Element { station, "TV", tv }];
                const auto value = static_cast<quint16>(0x100 * tv + values.size() + 1);
                values.push_back(value);
                listSize = lib.SetRegisterData(QStringLiteral("TV"), tv, station, Le16(value), 1);
            } else if (kind < 9) {
                const char *type = kind == 7 ? "M" : "Y";
                const int bit = kind == 7 ? std::uniform_int_distribution<int>(1530, 1545)(rng)
                                          : std::uniform_int_distribution<int>(0, 15)(rng);
                const int on = std::uniform_int_distribution<int>(0, 1)(rng);
                written[Element { station, type, bit }].push_back(static_cast<quint32>(on));
                listSize = lib.SetRegisterData(QLatin1String(type), bit, station,
                                               QByteArray(1, static_cast<char>(on)), 1);
            } else {
                const int counter
                    = std::uniform_int_distribution<int>(kFirstCounter, kFirstCounter + 9)(rng);
                auto &values = written[Element { station, "32CV", counter }];
                const quint32 value = static_cast<quint32>(counter) << 20 | (values.size() + 1);
                values.push_back(value);
                listSize
                    = lib.SetRegisterData(QStringLiteral("32CV"), counter, station, Le32(value), 2);
            }
            EXPECT_GT(listSize, 0);
            // Stay well below the list's limit, where pieces would be dropped.
            while (i + 1 - line.writesFinished > 256)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return written;
    }

    // A screen showing values: a pair is written, decoded and stored as a whole, so a screen
    // never sees its two words differ. Now and then it asks for a pair to be read once.
    int ReadValues(const std::atomic<bool> &stop)
    {
        std::mt19937 rng(11);
        int onceReads = 0;
        int torn = 0;
        QByteArray bytes;
        for (int i = 0; !stop; ++i) {
            const int station = Station(rng);
            const int start = PairStart(rng);
            EXPECT_EQ(lib.GetRegisterData(QStringLiteral("D"), start, station, bytes, 2), 1);
            if (bytes.mid(0, 2) != bytes.mid(2, 2))
                ++torn;
            lib.GetRegisterData(QStringLiteral("32CV"), kFirstCounter, station, bytes, 20);
            lib.GetRegisterData(QStringLiteral("M"), 1530, station, bytes, 16);
            if (i % 20 == 0 && onceReads < kOnceReads) {
                VarInfo var;
                var.ownerId = kOnceOwner;
                var.itemId = onceReads++;
                var.regType = QStringLiteral("D");
                var.start = start;
                var.count = 2;
                var.station = station;
                EXPECT_GT(lib.AddListOnceReadVar(&var), 0);
            }
            std::this_thread::yield();
        }
        EXPECT_EQ(torn, 0) << "a screen saw half of a pair";
        return onceReads;
    }

    void Rebuild(const std::atomic<bool> &stop)
    {
        for (int i = 0; !stop; ++i) {
            QList<ReadItem> items = PolledValues(i % 2 == 0);
            EXPECT_GT(lib.ReCreatReadVarList(&items), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    void ExpectScreensShowThePlc()
    {
        for (int station : GetParam().stations) {
            SCOPED_TRACE(station);
            const DvpMemory &memory = line.Memory(station);
            const auto show = [&](const char *type, int address, int count) {
                QByteArray bytes;
                lib.GetRegisterData(QLatin1String(type), address, station, bytes, count);
                return bytes;
            };
            for (int k = 0; k < kPairs + kHighPairs; ++k) {
                const int d = k < kPairs ? 2 * k : 4090 + 2 * (k - kPairs);
                EXPECT_EQ(show("D", d, 2),
                          Le16(memory.Word(QStringLiteral("D"), d))
                              + Le16(memory.Word(QStringLiteral("D"), d + 1)))
                    << "D" << d;
            }
            for (int tv = 0; tv < 10; ++tv)
                EXPECT_EQ(show("TV", tv, 1), Le16(memory.Word(QStringLiteral("TV"), tv)));
            for (const auto &bits :
                 { std::make_pair("M", 1530), std::make_pair("Y", 0), std::make_pair("X", 0) }) {
                QByteArray expected;
                for (int b = 0; b < 16; ++b)
                    expected.append(memory.Bit(QLatin1String(bits.first), bits.second + b) ? 1 : 0);
                EXPECT_EQ(show(bits.first, bits.second, 16), expected) << bits.first;
            }
            // A counter reads as one little-endian value from the fixed areas, and as the
            // PLC's two halves, high half first, from the station cache.
            for (int c = kFirstCounter; c < kFirstCounter + kCounters; ++c) {
                const quint32 value = memory.Counter32(c);
                const QByteArray expected = GetParam().multiStation
                    ? Le16(static_cast<quint16>(value >> 16)) + Le16(static_cast<quint16>(value))
                    : Le32(value);
                EXPECT_EQ(show("32CV", c, 2), expected) << "C" << c;
            }
        }
    }

    // The value the PLC holds for a write of `value` to the element.
    quint32 PlcValue(const Element &e) const
    {
        const DvpMemory &memory = const_cast<Line &>(line).Memory(std::get<0>(e));
        const QString type = QString::fromStdString(std::get<1>(e));
        const int element = std::get<2>(e);
        if (type == QLatin1String("D")) {
            const quint16 low = memory.Word(type, element);
            return memory.Word(type, element + 1) == low ? low : 0xFFFFFFFFu;
        }
        if (type == QLatin1String("TV"))
            return memory.Word(type, element);
        if (type == QLatin1String("32CV")) {
            const quint32 v = memory.Counter32(element);
            // Per station the host's first half goes out as the counter's high half.
            return GetParam().multiStation ? (v << 16 | v >> 16) : v;
        }
        return memory.Bit(type, element) ? 1 : 0;
    }

    HostLibrary &lib = HostLibrary::Get();
    ComInfo info;
    Line line { lib };
};

TEST_P(PollLoopThreads, NothingIsLostAndTheScreensEndInStep)
{
    QList<ReadItem> all = PolledValues(true);
    ASSERT_GT(lib.ReCreatReadVarList(&all), 0);

    std::atomic<bool> stopPolling { false };
    std::atomic<bool> stopScreens { false };
    std::thread poll([&] {
        for (int turn = 0; !stopPolling; ++turn) {
            if (line.Step(turn % 41 == 40) < 0)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    std::map<Element, std::vector<quint32>> written;
    std::thread writer([&] { written = WriteValues(); });
    int onceReads = 0;
    std::thread reader([&] { onceReads = ReadValues(stopScreens); });
    std::thread rebuilder([&] { Rebuild(stopScreens); });

    writer.join();
    stopScreens = true;
    reader.join();
    rebuilder.join();
    stopPolling = true;
    poll.join();

    // Settle on this thread: the PLCs answer everything, the queued writes and one-shot reads
    // drain, then every block of the final list is read twice more without a failure.
    line.Settle();
    const int blocks = lib.ReCreatReadVarList(&all);
    const auto onceNotices = [] {
        int n = 0;
        for (const Notice &notice : Notices())
            n += notice.owner == kOnceOwner ? 1 : 0;
        return n;
    };
    int turns = 0;
    while ((line.writesFinished < kWrites || onceNotices() < onceReads) && turns < 100000) {
        line.Step(false);
        ++turns;
    }
    ASSERT_EQ(line.writesFinished, kWrites) << "writes that never went out";
    for (int i = 0; i < 4 * blocks; ++i)
        ASSERT_EQ(line.Step(false), 1) << "turn " << i;

    // Every write went out once, in order, and either reached the PLC or was given up.
    for (const auto &entry : written) {
        const Element &e = entry.first;
        SCOPED_TRACE(std::to_string(std::get<0>(e)) + " " + std::get<1>(e)
                     + std::to_string(std::get<2>(e)));
        const std::vector<bool> &outcomes = line.writeOutcomes[e];
        ASSERT_EQ(outcomes.size(), entry.second.size());
        if (outcomes.back()) {
            EXPECT_EQ(PlcValue(e), entry.second.back());
        }
    }
    EXPECT_GT(line.writesGivenUp, 0) << "the silent range gives writes up";

    // The host heard of it: host writes share the identifiers 0 and -1, so a give-up comes as
    // a status 2 for them; every one-shot read is answered exactly once.
    int writesReportedGivenUp = 0;
    std::vector<int> onceAnswers(static_cast<size_t>(onceReads));
    for (const Notice &notice : Notices()) {
        if (notice.owner == 0 && notice.item == -1)
            writesReportedGivenUp += notice.status == 2 ? 1 : 0;
        else if (notice.owner == kOnceOwner && notice.item >= 0 && notice.item < onceReads)
            ++onceAnswers[static_cast<size_t>(notice.item)];
        else
            ADD_FAILURE() << "callback for " << notice.owner << "/" << notice.item;
    }
    EXPECT_GE(writesReportedGivenUp, 1);
    EXPECT_LE(writesReportedGivenUp, line.writesGivenUp);
    EXPECT_EQ(std::count(onceAnswers.begin(), onceAnswers.end(), 1), onceReads);

    ExpectScreensShowThePlc();
}

INSTANTIATE_TEST_SUITE_P(Line, PollLoopThreads,
                         testing::Values(Mode { "OnePlc", false, { 1 } },
                                         Mode { "ThreeStations", true, { 1, 2, 3 } }),
                         ModeName);

} // namespace
