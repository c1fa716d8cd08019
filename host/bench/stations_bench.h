#ifndef DVP_HOST_BENCH_STATIONS_BENCH_H
#define DVP_HOST_BENCH_STATIONS_BENCH_H

// `dvp bench --stations`: a multi-drop line of `dvp sim --pty --stations 1,2,3,4` polled through
// the poll session, 8 registers a station: the live stations' scan rate alone, with station 5
// absent from the line, and with station 4 falling silent mid-run; each rate with a dead station
// is also given between probes (the time the probes took left out), beside what the probes cost.

#include <QString>
#include <QTextStream>

class DriverApi;

struct StationsBenchOptions
{
    double seconds = 3.0; // each pass
    int timeoutMs = 200;
    int retries = 2;
    QString program; // the dvp executable for `sim`
};

// Prints the figures and a last line `bench-stations: ...`; false with *error when the
// simulator or a session does not start.
bool RunStationsBench(DriverApi &api, const StationsBenchOptions &options, QTextStream &out,
                      QString *error);

#endif // DVP_HOST_BENCH_STATIONS_BENCH_H
