// One poll cycle as the host's communication thread runs it, through the exports: ComCommunication
// builds the request, DataCom checks the PLC's answer, stores its data into the mirror and moves
// the block to the tail of the read list. The answers come from the simulated PLC, prepared ahead
// of the timed loop, so the time is the driver's alone. "allocs" is the number of heap allocations
// per cycle in the steady state.

#include "exported_driver.h"
#include "heap_count.h"

namespace {

// Polls one block for ever; a block across D4096 or M1536 takes two requests per cycle.
void PollOneBlock(benchmark::State &state, const char *regType, int start, int count,
                  int multiStation = 0, int blockSize = 16)
{
    ResetDriver(multiStation, 0);
    HostSettings().blockSize = blockSize;
    QList<ReadItem> items = PolledItems(regType, start, count);
    ReCreatReadVarList(&items);
    std::vector<QByteArray> answers = AnswersOfOneRound(state);
    if (answers.empty())
        return;
    int refused = 0;
    AllocationsPerIteration allocations;
    for (auto _ : state) {
        for (QByteArray &answer : answers) {
            benchmark::DoNotOptimize(ComCommunication());
            refused += DataCom(&answer) != 1;
        }
    }
    allocations.Report(state);
    state.counters["requests"] = static_cast<double>(answers.size());
    if (refused)
        state.SkipWithError("an answer was refused");
}

void BM_PollCycle_16Registers(benchmark::State &state)
{
    PollOneBlock(state, "D", 100, 16);
}

void BM_PollCycle_16Registers_StationCache(benchmark::State &state)
{
    PollOneBlock(state, "D", 100, 16, 1);
}

// The largest block a register read may ask for: its answer of 511 characters is checked in
// several pieces.
void BM_PollCycle_125Registers(benchmark::State &state)
{
    PollOneBlock(state, "D", 100, 125, 0, 125);
}

void BM_PollCycle_16BitGroups(benchmark::State &state)
{
    PollOneBlock(state, "M", 0, 16 * 8);
}

void BM_PollCycle_8Counters32(benchmark::State &state)
{
    PollOneBlock(state, "32CV", 200, 8);
}

void BM_PollCycle_TwoFramesAcrossD4096(benchmark::State &state)
{
    PollOneBlock(state, "D", 4088, 16);
}

// A screen switches M10 on; the write goes out ahead of any read and the PLC echoes it.
void BM_PollCycle_SingleCoilWrite(benchmark::State &state)
{
    ResetDriver(0, 2);
    const QString m = QStringLiteral("M");
    const QByteArray on(1, '\x01');
    SetRegisterData(m, 10, 1, on, 1);
    ComFrame *first = ComCommunication();
    QByteArray echo = Plc().Answer(first->frame);
    DataCom(&echo);
    Plc().ClearRequests();

    int refused = 0;
    AllocationsPerIteration allocations;
    for (auto _ : state) {
        SetRegisterData(m, 10, 1, on, 1);
        // After five writes in a row the scheduler takes one turn for the (empty) read lists.
        ComFrame *frame = ComCommunication();
        if (!frame)
            frame = ComCommunication();
        benchmark::DoNotOptimize(frame);
        refused += DataCom(&echo) != 1;
    }
    allocations.Report(state);
    if (refused)
        state.SkipWithError("an echo was refused");
}

} // namespace

BENCHMARK(BM_PollCycle_16Registers);
BENCHMARK(BM_PollCycle_16Registers_StationCache);
BENCHMARK(BM_PollCycle_125Registers);
BENCHMARK(BM_PollCycle_16BitGroups);
BENCHMARK(BM_PollCycle_8Counters32);
BENCHMARK(BM_PollCycle_TwoFramesAcrossD4096);
BENCHMARK(BM_PollCycle_SingleCoilWrite);
