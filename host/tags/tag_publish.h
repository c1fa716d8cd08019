#ifndef DVP_HOST_TAGS_TAG_PUBLISH_H
#define DVP_HOST_TAGS_TAG_PUBLISH_H

// What a front end last published of each tag, and whether a new reading goes out: a change of
// quality (good, stale, bad as the front end counts them) or of validity always; a value only
// when it moved beyond the tag's deadband from the value last published (not from the last
// reading, so a slow drift adds up and goes out); everything again after ForgetAll (a
// heartbeat, a reconnect).

#include "host/tags/tag.h"

#include <vector>

class PublishFilter
{
public:
    explicit PublishFilter(int tags = 0) { Resize(tags); }

    // A new tag list (a reload): every tag is published at its next offer.
    void Resize(int tags);
    // Whether the reading of tag `index` goes out; when it does, it is remembered as published.
    bool Offer(const Tag &tag, int index, const TagValue &value, int quality);
    // Tag `index` (or every tag) goes out at its next offer, whatever it holds.
    void Forget(int index);
    void ForgetAll();

private:
    struct Last
    {
        bool published = false;
        bool valid = false;
        double value = 0;
        int quality = 0;
    };
    std::vector<Last> m_last;
};

#endif // DVP_HOST_TAGS_TAG_PUBLISH_H
