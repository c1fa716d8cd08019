#ifndef DVP_BENCH_EXPORTED_DRIVER_H
#define DVP_BENCH_EXPORTED_DRIVER_H

// The driver as a host drives it, through its exported functions, with a simulated PLC at the
// other end of the line that the benchmarks ask for valid answers ahead of the timed loops.

#include "deltadvp/DeltaDVP.h"
#include "sim/modbus_slave.h"

#include <benchmark/benchmark.h>

#include <vector>

// The host's settings record, kept for the whole run as a host keeps its own.
ComInfo &HostSettings();

// Station 1 of the line, with recognisable values in the polled areas.
ModbusAsciiSlave &Plc();

// Hands the driver a fresh settings record (station 1, blocks of 16, three retries) and leaves
// every list of the driver empty.
void ResetDriver(int multiStation, int writeMode);

// Serves every pending write and one-shot read with the PLC's answers.
void DrainLists();

// One round of the read list with the PLC's answers, in the order the driver asks for them;
// empty (and the benchmark skipped) when a request went unanswered.
std::vector<QByteArray> AnswersOfOneRound(benchmark::State &state);

QList<ReadItem> PolledItems(const char *regType, int start, int count);

#endif // DVP_BENCH_EXPORTED_DRIVER_H
