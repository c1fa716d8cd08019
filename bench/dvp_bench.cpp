// Rebuild of the read list at 1,000 to 100,000 polled values (n log n: the sort dominates), and
// a host read and a decoded answer in a station cache of 100 to 100,000 entries (flat: entries
// are found through an index, not by a scan).

#include "driver/driver.h"
#include "protocol/request_builders.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

namespace {

const char *const kPolledTypes[] = { "D", "D", "D", "M", "Y", "TV", "CV", "32CV" };

// A host project's polled values: mostly small, scattered over the areas, in no order.
QList<ReadItem> PolledValues(int n, int stations)
{
    std::mt19937 rng(1);
    QList<ReadItem> items;
    items.reserve(n);
    for (int i = 0; i < n; ++i) {
        ReadItem item;
        item.regType = QLatin1String(kPolledTypes[rng() % 8]);
        const bool counter = item.regType == QLatin1String("32CV");
        item.start = counter ? 200 + static_cast<int>(rng() % 56) : static_cast<int>(rng() % 200);
        if (item.regType == QLatin1String("D"))
            item.start = static_cast<int>(rng() % 10000);
        else if (item.regType == QLatin1String("M"))
            item.start = static_cast<int>(rng() % 4096);
        item.count = 1 + static_cast<int>(rng() % 4);
        item.station = static_cast<unsigned char>(1 + rng() % static_cast<unsigned>(stations));
        items.append(item);
    }
    return items;
}

void Rebuild(benchmark::State &state, bool multiStation)
{
    const int n = static_cast<int>(state.range(0));
    ComInfo info;
    info.blockSize = 32;
    info.stationNo = 1;
    info.multiStation = multiStation ? 1 : 0;
    auto driver = std::make_unique<Delta_DVP_Series>();
    driver->SetComInfo(&info);
    const QList<ReadItem> items = PolledValues(n, multiStation ? 16 : 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(driver->ReCreatReadVarList(&items));
    state.SetComplexityN(n);
}

void BM_RebuildOneStation(benchmark::State &state)
{
    Rebuild(state, false);
}

void BM_RebuildPerStation(benchmark::State &state)
{
    Rebuild(state, true);
}

// A driver whose station cache holds `entries` "D" words: 10,000 per station.
std::unique_ptr<Delta_DVP_Series> FilledStationCache(ComInfo &info, int entries)
{
    info.multiStation = 1;
    info.blockSize = 32;
    auto driver = std::make_unique<Delta_DVP_Series>();
    driver->SetComInfo(&info);
    QByteArray bytes;
    for (int station = 1; entries > 0; ++station, entries -= 10000)
        driver->GetRegisterData(QStringLiteral("D"), 0, station, bytes, qMin(entries, 10000));
    return driver;
}

struct Spot
{
    int station;
    int address;
};

// Places of existing entries, spread over the whole cache.
std::vector<Spot> Spots(int entries)
{
    std::mt19937 rng(2);
    std::vector<Spot> spots;
    for (int i = 0; i < 1024; ++i) {
        const int e = static_cast<int>(rng() % static_cast<unsigned>(entries - 16 + 1));
        spots.push_back({ 1 + e / 10000, qMin(e % 10000, 10000 - 16) });
    }
    return spots;
}

// A screen reading 16 registers.
void BM_StationCacheHostRead(benchmark::State &state)
{
    const int entries = static_cast<int>(state.range(0));
    ComInfo info;
    auto driver = FilledStationCache(info, entries);
    const std::vector<Spot> spots = Spots(entries);
    const QString d = QStringLiteral("D");
    QByteArray bytes;
    size_t i = 0;
    for (auto _ : state) {
        const Spot &s = spots[i++ & 1023];
        benchmark::DoNotOptimize(driver->GetRegisterData(d, s.address, s.station, bytes, 16));
    }
    if (driver->mirror.stations.size() != entries)
        state.SkipWithError("a read created entries");
    state.SetComplexityN(entries);
}

// An answer of 16 registers decoded into the station cache.
void BM_StationCacheDecode(benchmark::State &state)
{
    const int entries = static_cast<int>(state.range(0));
    ComInfo info;
    auto driver = FilledStationCache(info, entries);
    std::vector<ComFrame> requests;
    for (const Spot &s : Spots(entries)) {
        VarInfo var;
        var.regType = QStringLiteral("D");
        var.start = s.address;
        var.count = 16;
        var.station = s.station;
        QList<ComFrame> queue;
        ComInfo scratch;
        DispatchRead(var, queue, scratch);
        requests.push_back(queue.first());
    }
    // The answer's characters: station, function, byte count, 16 words, LRC and CR LF.
    const QByteArray reply = ":010320" + QByteArray(64, '7') + "00\r\n";
    size_t i = 0;
    for (auto _ : state) {
        std::lock_guard<DriverMutex> lock(driver->mirror.CacheMutex);
        driver->mirror.DecodeReadReply(requests[i++ & 1023], reply, true);
    }
    state.SetComplexityN(entries);
}

} // namespace

BENCHMARK(BM_RebuildOneStation)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);
BENCHMARK(BM_RebuildPerStation)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);
BENCHMARK(BM_StationCacheHostRead)->Arg(100)->Arg(10000)->Arg(100000)->Complexity(benchmark::o1);
BENCHMARK(BM_StationCacheDecode)->Arg(100)->Arg(10000)->Arg(100000)->Complexity(benchmark::o1);

BENCHMARK_MAIN();
