#ifndef DVP_TESTS_POLL_LOOP_H
#define DVP_TESTS_POLL_LOOP_H

// The host's communication loop, with a simulated PLC on the far end of the line: ask for a
// request, hand it to the slave, give its answer (or silence) back to the driver.

#include "host_library.h"
#include "sim/modbus_slave.h"

#include <vector>

struct PollStep
{
    QByteArray request; // empty when the driver had nothing to send
    QByteArray answer;
    int result = -1; // DataCom's result; -1 when nothing was sent
};

class PollLoop
{
public:
    PollLoop(HostLibrary &library, std::vector<ModbusAsciiSlave *> slaves)
        : m_library(library)
        , m_slaves(std::move(slaves))
    {
    }

    PollStep Step()
    {
        PollStep step;
        ComFrame *frame = m_library.ComCommunication();
        if (!frame)
            return step;
        step.request = frame->frame;
        // Every slave on the line hears the request; at most the addressed one answers.
        for (ModbusAsciiSlave *slave : m_slaves) {
            const QByteArray answer = slave->Answer(step.request);
            if (!answer.isEmpty())
                step.answer = answer;
        }
        step.result = m_library.DataCom(&step.answer);
        return step;
    }

    std::vector<PollStep> Run(int steps)
    {
        std::vector<PollStep> out;
        for (int i = 0; i < steps; ++i)
            out.push_back(Step());
        return out;
    }

private:
    HostLibrary &m_library;
    std::vector<ModbusAsciiSlave *> m_slaves;
};

#endif // DVP_TESTS_POLL_LOOP_H
