#ifndef DVP_HOST_BENCH_PACED_BENCH_H
#define DVP_HOST_BENCH_PACED_BENCH_H

// `dvp bench --paced`: the scan time of a list of registers on a line paced both ways, as a
// real RS-485 line is: `dvp sim --pty --pace BAUD --pace-requests` with the read limits of a DVP
// (100 registers, 256 bits a read). The list is polled at the default block size, 16, and at
// `--block-size auto`, and each is set beside its wire limit: the characters of one scan, sent
// and received, at BAUD and 10 bits a character, with no turnaround at all.

#include <QString>
#include <QTextStream>

class DriverApi;

struct PacedBenchOptions
{
    int baud = 9600;
    int registers = 1000; // the list: D0 upwards
    int scans = 3; // measured, after the first (which probes with auto)
    QString program; // the dvp executable whose `sim` is the far end
};

// Prints the figures; false with one line in *error when the simulator could not be started or
// a scan did not end.
bool RunPacedBench(DriverApi &api, const PacedBenchOptions &options, QTextStream &out,
                   QString *error);

#endif // DVP_HOST_BENCH_PACED_BENCH_H
