#ifndef DVP_HOST_GATEWAY_GATEWAY_OPTIONS_H
#define DVP_HOST_GATEWAY_GATEWAY_OPTIONS_H

// The Modbus TCP gateway's options of `dvp serve`, one table for the parser and --help.

#include "host/gateway/modbus_gateway.h"

#include <QCommandLineParser>

void AddGatewayOptions(QCommandLineParser &parser);

// *enabled is whether --modbus-tcp was given; false with one line in *error for a bad value.
bool ReadGatewayOptions(const QCommandLineParser &parser, GatewayConfig *config, bool *enabled,
                        QString *error);

// A warning for a gateway that any host reaching the machine could use to write to the PLC:
// listening beyond loopback, writes on, no allow list. Empty when there is nothing to say.
QString GatewayExposureWarning(const GatewayConfig &config);

#endif // DVP_HOST_GATEWAY_GATEWAY_OPTIONS_H
