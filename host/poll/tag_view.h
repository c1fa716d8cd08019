#ifndef DVP_HOST_POLL_TAG_VIEW_H
#define DVP_HOST_POLL_TAG_VIEW_H

// Tags over the session's element table, the same for every front end that shows tags (MQTT,
// the page, OPC UA): where each tag's elements are in a layout of the table, which tags a change
// of elements touches (so the work at an answer follows what changed, not the number of tags),
// and a tag's reading now: its value decoded from its elements, its quality the worst of theirs
// by the table's one rule, its time that of its element read longest ago.

#include "host/poll/element_table.h"
#include "host/tags/tag.h"

#include <QList>
#include <vector>

class TagMap
{
public:
    TagMap() = default;
    // The tags over `layout`; `multiStation` as the session polls.
    TagMap(const ElementLayout &layout, const QList<Tag> &tags, bool multiStation);

    int Generation() const { return m_generation; }
    // The layout's index of each element of tag `t`, -1 for one the layout has not.
    const std::vector<int> &ElementsOf(int t) const { return m_elementsOf[static_cast<size_t>(t)]; }
    // The tags standing on any of the layout's elements `indices`: ascending, each once.
    std::vector<int> TagsOf(const std::vector<int> &indices) const;

private:
    int m_generation = -1;
    std::vector<std::vector<int>> m_elementsOf; // per tag
    std::vector<std::vector<int>> m_tagsOf; // per layout element
};

struct TagReading
{
    TagValue value; // invalid when an element was never read (or is not polled)
    Quality quality = Quality::Bad; // the worst of its elements'
    bool writeOpen = false; // a write touches one of its elements since it was read
    qint64 readMsUtc = 0; // when its element read longest ago was read (UTC ms); 0 never
    Micros ageUs = -1; // the age of that read, -1 never
};

// Tag `t` (of the map's tags, `tag` itself) as the table holds it at `now`.
TagReading ReadTag(const ElementTable &table, const TagMap &map, int t, const Tag &tag, Micros now);

#endif // DVP_HOST_POLL_TAG_VIEW_H
