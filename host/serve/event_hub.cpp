#include "host/serve/event_hub.h"

#include <utility>

void EventHub::Publish(std::string event, std::string data)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed)
            return;
        ++m_id;
        m_record = Record(event, m_id, data);
    }
    m_changed.notify_all();
}

bool EventHub::WaitNext(std::uint64_t *seen, std::string *record, std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const bool ready = m_changed.wait_for(lock, wait, [&] { return m_closed || m_id > *seen; });
    if (!ready || m_closed)
        return false;
    *seen = m_id;
    *record = m_record;
    return true;
}

void EventHub::Close()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
    }
    m_changed.notify_all();
}

bool EventHub::Closed() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closed;
}

std::uint64_t EventHub::CurrentId() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_id;
}

int EventHub::Streams() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_streams;
}

bool EventHub::TryOpenStream(int limit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_streams >= limit)
        return false;
    ++m_streams;
    return true;
}

void EventHub::StreamClosed()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_streams;
}

std::string EventHub::Record(const std::string &event, std::uint64_t id, const std::string &data)
{
    // Data lines may not hold a line break; compact JSON has none, but keep the record valid
    // for any text.
    std::string out = "event: " + event + "\nid: " + std::to_string(id) + "\n";
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = data.find('\n', start);
        out += "data: "
            + data.substr(start, end == std::string::npos ? std::string::npos : end - start) + "\n";
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    out += "\n";
    return out;
}
