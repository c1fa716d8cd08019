#include "host/sim/sim_channel.h"

// The simulator on a COM port: this build has no Win32 serial channel for it yet, so the open
// fails with the way that does work on Windows (a raw TCP port, as a serial device server has).

SerialChannel::~SerialChannel() = default;

std::unique_ptr<SerialChannel> SerialChannel::Open(const QString &device, const SerialSettings &,
                                                   QString *error)
{
    *error = QStringLiteral("cannot open %1: this dvp.exe serves no COM port (dvp sim --tcp "
                            "127.0.0.1:0 serves the simulator on a TCP port)")
                 .arg(device);
    return nullptr;
}

void SerialChannel::Send(const QByteArray &) { }
