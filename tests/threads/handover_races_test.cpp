// The library under threads that change its settings and race its screens. One thread runs the
// poll loop against a simulated PLC, two screens write and read all the while, and a third
// thread keeps handing over settings records and callbacks. Every call must see one whole
// record and one callback, so nothing may be lost or reported twice, and the ThreadSanitizer
// build must find no race.

#include "host_library.h"
#include "sim/modbus_slave.h"

#include <gtest/gtest.h>

#include <QtEndian>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTag = 52;
constexpr int kWriteOwner = 5; // AddListWriteVar writes, one item each
constexpr int kOnceOwner = 6; // one-shot reads, one item each

struct Report
{
    int owner, item, status;
};

std::mutex reportMutex;
std::vector<Report> reports;
std::array<std::atomic<int>, 2> callbackCalls {};

void Record(int which, int tag, int owner, int item, int status)
{
    EXPECT_EQ(tag, kTag);
    ++callbackCalls[static_cast<size_t>(which)];
    std::lock_guard<std::mutex> lock(reportMutex);
    reports.push_back({ owner, item, status });
}

void CallbackA(int tag, int owner, int item, int status)
{
    Record(0, tag, owner, item, status);
}

void CallbackB(int tag, int owner, int item, int status)
{
    Record(1, tag, owner, item, status);
}

std::vector<Report> Reports()
{
    std::lock_guard<std::mutex> lock(reportMutex);
    return reports;
}

int ReportsOf(int owner)
{
    int n = 0;
    for (const Report &r : Reports())
        n += r.owner == owner ? 1 : 0;
    return n;
}

QByteArray Le16(quint16 v)
{
    char b[2];
    qToLittleEndian(v, b);
    return QByteArray(b, 2);
}

ComInfo Settings(int retryLimit)
{
    ComInfo info;
    info.blockSize = 16;
    info.stationNo = 1;
    info.retryLimit = retryLimit;
    info.writeMode = 2;
    info.callbackTag = kTag;
    return info;
}

// Runs `step` until it returns true or a generous deadline passes; false on the deadline.
template<typename Step>
bool WaitFor(Step step, std::chrono::seconds limit = std::chrono::seconds(60))
{
    const auto deadline = Clock::now() + limit;
    while (!step()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

class HandoverRaces : public testing::Test
{
protected:
    void SetUp() override
    {
        std::lock_guard<std::mutex> lock(reportMutex);
        reports.clear();
        callbackCalls[0] = callbackCalls[1] = 0;
    }

    // One turn of the host's loop; DataCom's result, or -1 when there was nothing to send.
    int Step()
    {
        ComFrame *frame = lib.ComCommunication();
        if (!frame)
            return -1;
        QByteArray answer = slave.Answer(frame->frame);
        return lib.DataCom(&answer);
    }

    HostLibrary &lib = HostLibrary::Get();
    DvpMemory memory;
    ModbusAsciiSlave slave { 1, memory };
};

// Records and callbacks change hands between the two requests of writes split at D4096 and
// under one-shot reads and screen writes; every request is still served whole and reported
// once, to whichever callback holds the post, and the PLC ends with every last value written.
TEST_F(HandoverRaces, SettingsAndCallbacksSwappedWhileEverythingRuns)
{
    constexpr int kWrites = 600;
    constexpr int kOnceReads = 300;
    constexpr int kScreenWrites = 300;
    std::array<ComInfo, 4> records;
    records.fill(Settings(2));
    lib.SetComInfo(&records[0]);
    lib.RegistCallBackFuncIntf(&CallbackA, 0);
    QList<ReadItem> polled;
    for (int d = 0; d < 64; d += 8) {
        ReadItem item;
        item.regType = QStringLiteral("D");
        item.start = d;
        item.count = 4;
        polled.append(item);
    }
    ASSERT_GT(lib.ReCreatReadVarList(&polled), 0);

    std::atomic<bool> stopSwapping { false }, stopPolling { false };
    std::thread swapper([&] {
        for (int k = 1; !stopSwapping; ++k) {
            lib.SetComInfo(&records[static_cast<size_t>(k) % records.size()]);
            lib.RegistCallBackFuncIntf(k % 2 ? &CallbackB : &CallbackA, k);
            std::this_thread::yield();
        }
    });
    // What reached the PLC's memory: element -> every value written to it, in order.
    std::map<int, std::vector<quint32>> applied;
    const auto collectApplied = [&] {
        for (const AppliedWrite &w : slave.TakeAppliedWrites()) {
            if (w.element.type->name == std::string("D"))
                applied[w.element.element].push_back(w.value);
        }
    };
    std::thread poll([&] {
        while (!stopPolling) {
            if (Step() < 0)
                std::this_thread::yield();
            collectApplied();
        }
    });

    // Screen one: writes across D4096 and to D100..D119, each its own item; screen writes of TV.
    std::map<int, quint16> plcShouldHold; // D element -> last value
    std::map<int, quint16> tvShouldHold;
    std::vector<std::pair<int, quint16>> sent; // every D element and value, write by write
    std::thread writer([&] {
        for (int i = 0; i < kWrites; ++i) {
            VarInfo var;
            var.ownerId = kWriteOwner;
            var.itemId = i;
            var.operation = 1;
            var.station = 1;
            var.regType = QStringLiteral("D");
            const auto value = static_cast<quint16>(i + 1);
            if (i % 2 == 0) {
                var.start = 4095;
                var.count = 2;
                var.data = Le16(value) + Le16(static_cast<quint16>(value | 0x8000));
                plcShouldHold[4095] = value;
                plcShouldHold[4096] = static_cast<quint16>(value | 0x8000);
                sent.emplace_back(4095, value);
                sent.emplace_back(4096, static_cast<quint16>(value | 0x8000));
            } else {
                var.start = 100 + i % 20;
                var.count = 1;
                var.data = Le16(value);
                plcShouldHold[var.start] = value;
                sent.emplace_back(var.start, value);
            }
            EXPECT_GT(lib.AddListWriteVar(&var), 0);
            if (i < kScreenWrites) {
                const int tv = i % 8;
                tvShouldHold[tv] = static_cast<quint16>(0x100 * tv + i);
                EXPECT_GT(
                    lib.SetRegisterData(QStringLiteral("TV"), tv, 1, Le16(tvShouldHold[tv]), 1), 0);
            }
            // Stay far below the list's limit of 1024.
            WaitFor([&] { return i - ReportsOf(kWriteOwner) < 200; });
        }
    });
    // Screen two: one-shot reads, each its own item, and screen reads.
    std::thread reader([&] {
        QByteArray bytes;
        for (int j = 0; j < kOnceReads; ++j) {
            VarInfo var;
            var.ownerId = kOnceOwner;
            var.itemId = j;
            var.regType = QStringLiteral("D");
            var.start = 2 * (j % 100);
            var.count = 2;
            EXPECT_GT(lib.AddListOnceReadVar(&var), 0);
            EXPECT_EQ(lib.GetRegisterData(QStringLiteral("D"), 4095, 1, bytes, 2), 1);
            EXPECT_EQ(lib.GetRegisterData(QStringLiteral("TV"), 0, 1, bytes, 8), 1);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });

    writer.join();
    reader.join();
    const bool drained = WaitFor(
        [] { return ReportsOf(kWriteOwner) >= kWrites && ReportsOf(kOnceOwner) >= kOnceReads; });
    stopSwapping = true;
    swapper.join();
    // A last host write burst (0, -1) may still be on the line; let it finish on one record.
    lib.SetComInfo(&records[0]);
    stopPolling = true;
    poll.join();
    for (int i = 0; i < 200 && Step() >= 0; ++i) { }
    collectApplied();
    ASSERT_TRUE(drained) << "writes or one-shot reads never reported";

    // Each write reached the PLC once, in the order written: none was skipped or sent twice.
    std::map<int, std::vector<quint32>> expected;
    for (const auto &[element, value] : sent)
        expected[element].push_back(value);
    for (const auto &[element, values] : expected)
        EXPECT_EQ(applied[element], values) << "D" << element;

    std::map<std::pair<int, int>, std::vector<int>> statuses;
    for (const Report &r : Reports())
        statuses[std::make_pair(r.owner, r.item)].push_back(r.status);
    const std::vector<int> servedOnce { 1 };
    for (int i = 0; i < kWrites; ++i)
        EXPECT_EQ(statuses[std::make_pair(kWriteOwner, i)], servedOnce) << "write " << i;
    for (int j = 0; j < kOnceReads; ++j)
        EXPECT_EQ(statuses[std::make_pair(kOnceOwner, j)], servedOnce) << "one-shot read " << j;
    for (const auto &[owner_item, list] : statuses) {
        const int owner = owner_item.first;
        EXPECT_TRUE(owner == kWriteOwner || owner == kOnceOwner || owner_item.second == -1)
            << "callback for " << owner << "/" << owner_item.second;
        if (owner_item.second == -1) {
            for (int status : list)
                EXPECT_EQ(status, 1) << "a screen write given up on a faultless line";
        }
    }
    for (const auto &[element, value] : plcShouldHold)
        EXPECT_EQ(memory.Word(QStringLiteral("D"), element), value) << "D" << element;
    for (const auto &[tv, value] : tvShouldHold)
        EXPECT_EQ(memory.Word(QStringLiteral("TV"), tv), value) << "TV" << tv;
    EXPECT_GT(callbackCalls[0].load(), 0);
    EXPECT_GT(callbackCalls[1].load(), 0);
    int retries = 0;
    for (const ComInfo &record : records)
        retries += record.retryCount;
    EXPECT_EQ(retries, 0);
}

// A screen writes while the line has just failed. The poll thread dispatches its piece at once,
// the PLC accepts it and the failure is over; the screen itself must have stored the value,
// since the dispatch during the failure did not. A register nobody polls shows it for good.
TEST_F(HandoverRaces, AScreenWriteDuringAFailureAlwaysReachesTheMirror)
{
    constexpr int kRounds = 60000;
    constexpr int kPoison = 9000; // the PLC never answers for D9000
    ComInfo info = Settings(0);
    lib.SetComInfo(&info);
    lib.RegistCallBackFuncIntf(&CallbackA, 0);
    QList<ReadItem> none;
    lib.ReCreatReadVarList(&none);
    slave.SetFault(Fault::ForAddresses(FaultMode::Silent, 0x8000 + kPoison, 0x8000 + kPoison));

    std::atomic<int> givenUp { 0 }, accepted { 0 };
    std::atomic<bool> stop { false };
    std::thread poll([&] {
        while (!stop) {
            const int result = Step();
            if (result == 1)
                ++accepted;
            else if (result > 1)
                ++givenUp;
            else if (result < 0)
                std::this_thread::yield();
        }
    });

    int misses = 0;
    QByteArray bytes;
    for (int i = 0; i < kRounds; ++i) {
        lib.SetRegisterData(QStringLiteral("D"), kPoison, 1, Le16(1), 1);
        ASSERT_TRUE(WaitFor([&] { return givenUp == i + 1; })) << "round " << i;
        const int element = i % 64;
        const auto value = static_cast<quint16>(i + 1);
        lib.SetRegisterData(QStringLiteral("D"), element, 1, Le16(value), 1);
        ASSERT_TRUE(WaitFor([&] { return accepted == i + 1; })) << "round " << i;
        lib.GetRegisterData(QStringLiteral("D"), element, 1, bytes, 1);
        misses += bytes.left(2) == Le16(value) ? 0 : 1;
    }
    stop = true;
    poll.join();
    EXPECT_EQ(misses, 0) << "screen writes that never reached the mirror";
}

} // namespace
