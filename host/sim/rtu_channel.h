#ifndef DVP_HOST_SIM_RTU_CHANNEL_H
#define DVP_HOST_SIM_RTU_CHANNEL_H

// A line on which the simulated PLC speaks Modbus RTU (dvp sim --rtu), as a DVP does whose port
// was set to RTU: requests arrive as RTU frames and go to the server as their ASCII twins, and
// the server's ASCII answers go out as RTU frames. ASCII frames on the line are not understood
// (noise to an RTU slave), so a host that speaks ASCII meets silence.

#include "host/sim/sim_channel.h"
#include "sim/modbus_rtu.h"

#include <memory>

class RtuChannel : public SimChannel
{
public:
    explicit RtuChannel(std::unique_ptr<SimChannel> line);
    void Send(const QByteArray &asciiAnswer) override;

private:
    void Receive(const QByteArray &bytes);

    std::unique_ptr<SimChannel> m_line;
    RtuRequestFramer m_framer;
};

#endif // DVP_HOST_SIM_RTU_CHANNEL_H
