#include "host/poll/tag_view.h"

#include "host/tags/tag_index.h"

#include <QHash>
#include <algorithm>

TagMap::TagMap(const ElementLayout &layout, const QList<Tag> &tags, bool multiStation)
    : m_generation(layout.generation)
{
    // The table tells elements apart by station only with several stations.
    const auto station = [multiStation](int s) { return multiStation ? s : 0; };
    QHash<quint64, int> index;
    index.reserve(layout.elements.size());
    for (int i = 0; i < layout.elements.size(); ++i) {
        const Item &e = layout.elements.at(i);
        index.insert(ElementKey(station(e.station), *e.type, e.start), i);
    }
    m_tagsOf.assign(static_cast<size_t>(layout.elements.size()), {});
    m_elementsOf.reserve(static_cast<size_t>(tags.size()));
    for (int t = 0; t < tags.size(); ++t) {
        const Item &item = tags.at(t).item;
        std::vector<int> elements;
        for (int e = 0; e < item.count; ++e) {
            const int i
                = index.value(ElementKey(station(item.station), *item.type, item.start + e), -1);
            elements.push_back(i);
            if (i >= 0)
                m_tagsOf[static_cast<size_t>(i)].push_back(t);
        }
        m_elementsOf.push_back(std::move(elements));
    }
}

std::vector<int> TagMap::TagsOf(const std::vector<int> &indices) const
{
    std::vector<int> out;
    for (const int i : indices) {
        if (i >= 0 && static_cast<size_t>(i) < m_tagsOf.size()) {
            const std::vector<int> &tags = m_tagsOf[static_cast<size_t>(i)];
            out.insert(out.end(), tags.begin(), tags.end());
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

TagReading ReadTag(const ElementTable &table, const TagMap &map, int t, const Tag &tag, Micros now)
{
    TagReading r;
    const std::vector<int> &indices = map.ElementsOf(t);
    if (std::find(indices.begin(), indices.end(), -1) != indices.end())
        return r; // not polled: bad, no value
    const std::vector<ElementView> views = table.Views(indices, now);
    QVector<std::uint32_t> values;
    bool read = !views.empty();
    r.quality = Quality::Good;
    for (const ElementView &v : views) {
        values << v.value;
        read = read && v.read;
        r.quality = std::max(r.quality, v.quality); // good < stale < bad
        r.writeOpen = r.writeOpen || v.writeOpen;
        // A read that landed after `now` was taken is as new as can be, not never.
        const Micros age = std::max<Micros>(0, v.ageUs);
        if (v.read && (r.ageUs < 0 || age > r.ageUs)) {
            r.ageUs = age;
            r.readMsUtc = v.readMsUtc;
        }
    }
    if (!read) {
        r.quality = Quality::Bad;
        r.ageUs = -1;
        r.readMsUtc = 0;
        return r;
    }
    r.value = DecodeTag(tag, values);
    return r;
}
