#include "host/sim/rtu_channel.h"

RtuChannel::RtuChannel(std::unique_ptr<SimChannel> line)
    : m_line(std::move(line))
{
    m_line->onReceived = [this](const QByteArray &bytes) { Receive(bytes); };
    m_line->onLost = [this](const QString &reason) {
        if (onLost)
            onLost(reason);
    };
}

void RtuChannel::Receive(const QByteArray &bytes)
{
    m_framer.Push(bytes);
    for (QByteArray request = m_framer.TakeNext(); !request.isEmpty();
         request = m_framer.TakeNext())
        Deliver(RtuToAscii(request));
}

void RtuChannel::Send(const QByteArray &asciiAnswer)
{
    const QByteArray rtu = AsciiToRtu(asciiAnswer);
    if (!rtu.isEmpty())
        m_line->Send(rtu);
}
