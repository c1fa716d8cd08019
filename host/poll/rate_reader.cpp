#include "host/poll/rate_reader.h"

RateReader::RateReader(PollSession &session)
    : m_session(session)
    , m_state(std::make_shared<State>())
{
    m_state->clock.start();
    QObject::connect(&m_timer, &QTimer::timeout, [this] { Tick(); });
}

RateReader::~RateReader()
{
    Stop();
}

void RateReader::SetGroups(const QList<RateGroup> &groups)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    ++m_state->generation;
    m_state->groups = groups;
    m_state->schedule = RateSchedule(groups, m_state->clock.elapsed());
    m_state->out.assign(static_cast<std::size_t>(groups.size()), 0);
}

void RateReader::Start()
{
    m_timer.start(kTickMs);
}

void RateReader::Stop()
{
    m_timer.stop();
}

void RateReader::OwnReads(const QList<RateGroup> &groups, QList<Item> *items,
                          QVector<int> *staleAgesMs)
{
    items->clear();
    staleAgesMs->clear();
    for (const RateGroup &g : groups) {
        for (const Item &item : g.items) {
            *items << item;
            *staleAgesMs << 2 * g.intervalMs;
        }
    }
}

void RateReader::Tick()
{
    struct Read
    {
        Item item;
        int group;
    };
    std::vector<Read> reads;
    int generation = 0;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        generation = m_state->generation;
        for (const int g : m_state->schedule.TakeDue(m_state->clock.elapsed())) {
            const RateGroup &group = m_state->groups.at(g);
            m_state->out[static_cast<std::size_t>(g)] = group.items.size();
            for (const Item &item : group.items)
                reads.push_back({ item, g });
        }
    }
    const std::shared_ptr<State> state = m_state;
    for (const Read &r : reads) {
        RequestOptions options;
        options.origin = QStringLiteral("poll rate");
        options.settled = [state, generation, group = r.group](const HostRequest &) {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->generation != generation)
                return; // a read of groups replaced since
            int &out = state->out[static_cast<std::size_t>(group)];
            if (--out == 0)
                state->schedule.Settled(group);
        };
        m_session.QueueReadOnce(r.item, options);
    }
}
