#include "host/tags/tag_publish.h"

void PublishFilter::Resize(int tags)
{
    m_last.assign(static_cast<size_t>(tags > 0 ? tags : 0), Last());
}

bool PublishFilter::Offer(const Tag &tag, int index, const TagValue &value, int quality)
{
    if (index < 0 || static_cast<size_t>(index) >= m_last.size())
        return true;
    Last &last = m_last[static_cast<size_t>(index)];
    const bool publish = !last.published || last.quality != quality || last.valid != value.valid
        || (value.valid && BeyondDeadband(tag, last.value, value.value));
    if (publish)
        last = { true, value.valid, value.value, quality };
    return publish;
}

void PublishFilter::Forget(int index)
{
    if (index >= 0 && static_cast<size_t>(index) < m_last.size())
        m_last[static_cast<size_t>(index)].published = false;
}

void PublishFilter::ForgetAll()
{
    for (Last &last : m_last)
        last.published = false;
}
