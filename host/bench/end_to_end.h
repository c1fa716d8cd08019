#ifndef DVP_HOST_BENCH_END_TO_END_H
#define DVP_HOST_BENCH_END_TO_END_H

// host/bench/ holds dvp bench, the end-to-end benchmark.

// `dvp bench` end to end: a PollSession of the loaded driver on a pty, against `dvp sim` in
// another process answering as fast as it can, and on the same pty between the same two
// processes a bare ping-pong of the same frame sizes (the sim's "!N" lines: no driver and no
// Modbus on either side), which is the most the pty itself allows.

#include <QString>
#include <QStringList>
#include <QVector>
#include <cstdint>

class DriverApi;

struct BenchOptions
{
    int transactions = 3000; // per kind
    int screens = 0; // screen threads reading and writing during an extra pass of the first kind
    int screenPauseUs = 100; // each screen's pause between two reads
    int timeoutMs = 1000;
    QString driverPath; // empty: the library beside dvp
    QString simProgram; // the dvp executable whose `sim` subcommand is the far end
};

// One request and answer as measured.
struct Exchange
{
    int requestChars = 0;
    int answerChars = 0;
    std::int64_t roundTripNs = 0; // from writing the request to DataCom's result (or the answer)
    std::int64_t dataComNs = 0; // from the end of the answer to DataCom's result
    bool accepted = false;
};

struct KindResult
{
    QString name;
    QVector<Exchange> exchanges;
    double seconds = 0; // from the first request written to the last result
    double cpuSeconds = 0; // host plus driver (this process) in that time
    QVector<std::int64_t> pingNs; // the bare ping-pong of the same sizes, one per exchange
    double pingSeconds = 0;
    double pingCpuSeconds = 0; // this process during the ping-pong: the pty's own cost
    QVector<std::int64_t> screenReadNs; // GetRegisterData's time, with --screens
};

struct BenchResult
{
    QVector<KindResult> kinds; // without screens
    KindResult screensPass; // with --screens: the first kind again, the screens running
    QString ptyPath;
};

// Runs every kind. On failure returns false with one line in *error.
bool RunEndToEnd(DriverApi &api, const BenchOptions &options, BenchResult *result, QString *error);

#endif // DVP_HOST_BENCH_END_TO_END_H
