#ifndef DVP_HOST_SERVE_PAGE_TAGS_H
#define DVP_HOST_SERVE_PAGE_TAGS_H

// The page's and the API's tags ([[tag]] tables): their configuration for /api/config, their
// readings for each push and /api/values, out of the session's element table (host/poll's
// TagMap and ReadTag: the tag's value in engineering units, the worst quality and the oldest
// time of its elements). Thread-safe: the tags change on a reload (main thread) while the
// server's threads read.

#include "host/poll/tag_view.h"
#include "host/tags/tag.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <mutex>

class PageTags
{
public:
    PageTags(const ElementTable &table, bool multiStation);

    // The tags shown from now on (the start, a reload).
    void SetTags(const QList<Tag> &tags);
    // The tag named `name`; false when there is none.
    bool Find(const QString &name, Tag *tag) const;
    bool Empty() const;

    // [{"name","address","type","unit","description","group","writable","min","max",...}]:
    // writable only when the tag is and the page takes writes.
    QJsonArray ConfigArray(bool readOnly) const;
    // [{"name","value","raw","text","quality","state","age_ms","ts"[,"write"]}] at `now`.
    QJsonArray Rows(Micros now) const;
    // {"NAME": {"name","address","type","unit","value","raw","quality","ts"}}, for /api/values.
    QJsonObject Values(Micros now) const;

private:
    // The map over the table's layout now (made again when the layout changed); m_mutex held.
    const TagMap &Map() const;

    const ElementTable &m_table;
    bool m_multiStation = false;
    mutable std::mutex m_mutex;
    QList<Tag> m_tags;
    mutable TagMap m_map;
};

#endif // DVP_HOST_SERVE_PAGE_TAGS_H
