#ifndef DVP_HOST_GATEWAY_GATEWAY_OPTIONS_H
#define DVP_HOST_GATEWAY_GATEWAY_OPTIONS_H

// The Modbus TCP gateway's options of `dvp serve`, one table for the parser and --help.

#include "host/gateway/modbus_gateway.h"

#include <QCommandLineParser>

void AddGatewayOptions(QCommandLineParser &parser);

// *enabled is whether --modbus-tcp was given; false with one line in *error for a bad value.
bool ReadGatewayOptions(const QCommandLineParser &parser, GatewayConfig *config, bool *enabled,
                        QString *error);

#endif // DVP_HOST_GATEWAY_GATEWAY_OPTIONS_H
