// What the host's screens call, through the exports: GetRegisterData and SetRegisterData (mirror
// only, write mode 0) of 1 and 100 registers in the fixed areas and in the station cache, and a
// one-shot read offered to a full list. Then the locks: four screen threads read and write while
// the poll loop runs at full speed, and the 99th percentile of each call's time is reported.

#include "exported_driver.h"
#include "heap_count.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

// range(0): 0 fixed areas, 1 station cache; range(1): registers.
void BM_GetRegisterData(benchmark::State &state)
{
    ResetDriver(static_cast<int>(state.range(0)), 0);
    const int count = static_cast<int>(state.range(1));
    const QString d = QStringLiteral("D");
    QByteArray bytes;
    // The screen's own array, as it keeps it from one refresh to the next; the first read of a
    // station creates its entries.
    GetRegisterData(d, 100, 1, bytes, count);
    AllocationsPerIteration allocations;
    for (auto _ : state)
        benchmark::DoNotOptimize(GetRegisterData(d, 100, 1, bytes, count));
    allocations.Report(state);
}

void BM_SetRegisterData(benchmark::State &state)
{
    ResetDriver(static_cast<int>(state.range(0)), 0);
    const int count = static_cast<int>(state.range(1));
    const QString d = QStringLiteral("D");
    const QByteArray values(2 * count, '\x5A');
    SetRegisterData(d, 100, 1, values, count);
    AllocationsPerIteration allocations;
    for (auto _ : state)
        benchmark::DoNotOptimize(SetRegisterData(d, 100, 1, values, count));
    allocations.Report(state);
}

// A one-shot read of a screen that opens while the list holds 1024 (full) or 1023 pending
// entries; the new request is the duplicate of the last entry, so the whole list is looked at.
void BM_AddListOnceReadVar(benchmark::State &state)
{
    ResetDriver(0, 0);
    const int pending = static_cast<int>(state.range(0));
    VarInfo var;
    var.ownerId = 1;
    var.regType = QStringLiteral("D");
    var.count = 1;
    for (int i = 0; i < pending; ++i) {
        var.itemId = i;
        var.start = i;
        AddListOnceReadVar(&var);
    }
    var.itemId = 1022;
    var.start = 1022;
    AllocationsPerIteration allocations;
    for (auto _ : state) {
        var.start = 1022;
        var.count = 1;
        benchmark::DoNotOptimize(AddListOnceReadVar(&var));
    }
    allocations.Report(state);
    DrainLists();
}

using Clock = std::chrono::steady_clock;

double Percentile(std::vector<Clock::duration> &times, double p)
{
    if (times.empty())
        return 0;
    const size_t i = std::min(times.size() - 1, static_cast<size_t>(p * times.size()));
    std::nth_element(times.begin(), times.begin() + static_cast<long>(i), times.end());
    return std::chrono::duration<double, std::micro>(times[i]).count();
}

// The poll loop (this thread, answers from the simulated PLC) against four screens that read
// 16 registers over and over and write one now and then (write mode 2: queued for the line).
// range(1): the screens' pause between two reads in microseconds, 0 for none at all.
// range(2): 0 leaves the line idle, for the screens' times without the poll loop beside them.
void BM_ScreensDuringPoll(benchmark::State &state)
{
    const int screens = static_cast<int>(state.range(0));
    const auto pause = std::chrono::microseconds(state.range(1));
    const bool poll = state.range(2) != 0;
    ResetDriver(0, 2);
    QList<ReadItem> items = PolledItems("D", 0, 64);
    items += PolledItems("M", 0, 128);
    ReCreatReadVarList(&items);

    std::atomic<bool> stop { false };
    std::vector<std::vector<Clock::duration>> reads(static_cast<size_t>(screens));
    std::vector<std::thread> threads;
    for (int s = 0; s < screens; ++s) {
        threads.emplace_back([&stop, &times = reads[static_cast<size_t>(s)], s, pause] {
            times.reserve(1 << 20);
            const QString d = QStringLiteral("D");
            QByteArray bytes(32, '\0');
            const QByteArray value(2, static_cast<char>(s));
            for (unsigned i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                const Clock::time_point t0 = Clock::now();
                GetRegisterData(d, 16 * (i & 3), 1, bytes, 16);
                const Clock::time_point t1 = Clock::now();
                if (times.size() < times.capacity())
                    times.push_back(t1 - t0);
                if ((i & 255) == 0)
                    SetRegisterData(d, 200 + s, 1, value, 1);
                if (pause.count() > 0)
                    std::this_thread::sleep_for(pause);
            }
        });
    }

    std::vector<Clock::duration> dataComs;
    dataComs.reserve(1 << 20);
    for (auto _ : state) {
        if (!poll) {
            std::this_thread::sleep_for(std::chrono::microseconds(5));
            continue;
        }
        ComFrame *frame = ComCommunication();
        if (!frame)
            continue;
        QByteArray answer = Plc().Answer(frame->frame);
        const Clock::time_point t0 = Clock::now();
        DataCom(&answer);
        const Clock::time_point t1 = Clock::now();
        if (dataComs.size() < dataComs.capacity())
            dataComs.push_back(t1 - t0);
        if (Plc().Requests().size() > 1024)
            Plc().ClearRequests();
    }
    stop = true;
    for (std::thread &t : threads)
        t.join();
    // Stops the cyclic polling and serves what the screens left queued.
    ResetDriver(0, 0);

    std::vector<Clock::duration> allReads;
    for (const auto &r : reads)
        allReads.insert(allReads.end(), r.begin(), r.end());
    state.counters["get_p50_us"] = Percentile(allReads, 0.50);
    state.counters["get_p99_us"] = Percentile(allReads, 0.99);
    state.counters["datacom_p50_us"] = Percentile(dataComs, 0.50);
    state.counters["datacom_p99_us"] = Percentile(dataComs, 0.99);
    state.counters["screen_reads"] = static_cast<double>(allReads.size());
}

} // namespace

BENCHMARK(BM_GetRegisterData)
    ->ArgNames({ "station_cache", "registers" })
    ->Args({ 0, 1 })
    ->Args({ 0, 100 })
    ->Args({ 1, 1 })
    ->Args({ 1, 100 });
BENCHMARK(BM_SetRegisterData)
    ->ArgNames({ "station_cache", "registers" })
    ->Args({ 0, 1 })
    ->Args({ 0, 100 })
    ->Args({ 1, 1 })
    ->Args({ 1, 100 });
BENCHMARK(BM_AddListOnceReadVar)->ArgName("pending")->Arg(1023)->Arg(1024);
BENCHMARK(BM_ScreensDuringPoll)
    ->ArgNames({ "screens", "pause_us", "poll" })
    ->Args({ 4, 0, 1 })
    ->Args({ 4, 0, 0 })
    ->Args({ 4, 100, 1 })
    ->Args({ 4, 100, 0 })
    ->UseRealTime();
