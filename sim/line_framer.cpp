#include "sim/line_framer.h"

QList<QByteArray> LineFramer::Push(const QByteArray &bytes)
{
    QList<QByteArray> frames;
    m_pending.append(bytes);
    for (;;) {
        int start = 0;
        while (start < m_pending.size() && !StartsFrame(m_pending.at(start)))
            ++start;
        m_pending.remove(0, start);
        if (m_pending.isEmpty())
            return frames;
        int end = 1;
        while (end < m_pending.size() && m_pending.at(end) != '\n' && m_pending.at(end) != ':')
            ++end;
        if (end < m_pending.size() && m_pending.at(end) == ':') {
            m_pending.remove(0, end);
            continue;
        }
        if (end >= m_pending.size()) {
            if (m_pending.size() > kMaxFrameLength)
                m_pending.clear();
            return frames;
        }
        frames.append(m_pending.left(end + 1));
        m_pending.remove(0, end + 1);
    }
}
