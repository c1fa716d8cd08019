#ifndef DVP_BENCH_HEAP_COUNT_H
#define DVP_BENCH_HEAP_COUNT_H

// Heap allocations of this process since it started: every operator new and every malloc,
// calloc and realloc, from any thread. Qt's strings and byte arrays take their storage from
// malloc, so counting operator new alone would miss most of the driver's allocations.

#include <benchmark/benchmark.h>

long long HeapAllocations();

// Counts the allocations made between its construction and Report(), per benchmark iteration.
class AllocationsPerIteration
{
public:
    AllocationsPerIteration()
        : m_start(HeapAllocations())
    {
    }
    void Report(benchmark::State &state, const char *name = "allocs") const
    {
        const double made = static_cast<double>(HeapAllocations() - m_start);
        state.counters[name] = benchmark::Counter(
            state.iterations() ? made / static_cast<double>(state.iterations()) : 0.0);
    }

private:
    long long m_start;
};

#endif // DVP_BENCH_HEAP_COUNT_H
