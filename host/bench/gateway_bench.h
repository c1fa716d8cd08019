#ifndef DVP_HOST_BENCH_GATEWAY_BENCH_H
#define DVP_HOST_BENCH_GATEWAY_BENCH_H

// `dvp bench --gateway`: mirror-served Modbus TCP reads of `dvp serve --modbus-tcp` in front of
// `dvp sim --pty`, with 1, 4 and 16 clients, beside pymodbus's own TCP server answering the same
// request from its datastore with the same clients; and the serial frames the line sent per TCP
// request with 16 clients.

#include <QString>
#include <QTextStream>

struct GatewayBenchOptions
{
    double seconds = 2.0; // each pass
    QString program; // the dvp executable for `sim` and `serve`
    QString python = QStringLiteral("/usr/bin/python3"); // for pymodbus's server
};

// Prints the figures; false with one line in *error when a server could not be started.
bool RunGatewayBench(const GatewayBenchOptions &options, QTextStream &out, QString *error);

#endif // DVP_HOST_BENCH_GATEWAY_BENCH_H
