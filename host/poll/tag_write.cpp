#include "host/poll/tag_write.h"

#include <memory>

QString TagWriteResult::Text() const
{
    const QString outcome = RequestOutcomeText(request);
    return note.isEmpty() ? outcome : QStringLiteral("%1; %2").arg(outcome, note);
}

namespace {

// The read-modify-write of a bit of a register, step by step on the poll thread.
struct BitWrite
{
    PollSession *session = nullptr;
    Tag tag;
    bool on = false;
    RequestOptions options;
    TagWriteDone done;
    HostRequest write;
    std::uint16_t written = 0;

    static void Start(const std::shared_ptr<BitWrite> &self)
    {
        RequestOptions read = self->options;
        read.settled = [self](const HostRequest &r) { self->Read(self, r); };
        self->session->QueueReadOnce(self->tag.item, read);
    }

    void Read(const std::shared_ptr<BitWrite> &self, const HostRequest &r)
    {
        if (!r.Served() || r.values.isEmpty()) {
            TagWriteResult result;
            result.request = r;
            result.note = QStringLiteral("%1 was not read, so nothing was written")
                              .arg(tag.item.ElementName(0));
            done(result);
            return;
        }
        TagWrite w;
        QString error;
        EncodeBitWrite(tag, on, static_cast<std::uint16_t>(r.values.at(0)), &w, &error);
        written = static_cast<std::uint16_t>(w.values.value(0));
        RequestOptions writeOptions = options;
        writeOptions.settled = [self](const HostRequest &settled) { self->Written(self, settled); };
        session->QueueWrite(ToWriteRequest(tag, w), writeOptions);
    }

    void Written(const std::shared_ptr<BitWrite> &self, const HostRequest &r)
    {
        write = r;
        if (!r.Served()) {
            TagWriteResult result;
            result.request = r;
            done(result);
            return;
        }
        RequestOptions back = options;
        back.deadlineMs = 0;
        back.settled = [self](const HostRequest &settled) { self->ReadBack(settled); };
        session->QueueReadOnce(tag.item, back);
    }

    void ReadBack(const HostRequest &r)
    {
        TagWriteResult result;
        result.request = write;
        if (!r.Served() || r.values.isEmpty())
            result.note = QStringLiteral("%1 was not read back after the write")
                              .arg(tag.item.ElementName(0));
        else
            result.note
                = OtherBitsChangedText(tag, written, static_cast<std::uint16_t>(r.values.at(0)));
        done(result);
    }
};

} // namespace

bool WriteTag(PollSession &session, const Tag &tag, double value, RequestOptions options,
              TagWriteDone done, QString *error)
{
    if (tag.IsBitOfWord()) {
        if (value != 0 && value != 1) {
            *error = QStringLiteral("%1: a bool is 0 or 1, not %2")
                         .arg(tag.name, QString::number(value, 'g', 17));
            return false;
        }
        auto bit = std::make_shared<BitWrite>();
        bit->session = &session;
        bit->tag = tag;
        bit->on = value != 0;
        bit->options = options;
        bit->done = std::move(done);
        BitWrite::Start(bit);
        return true;
    }
    TagWrite w;
    if (!EncodeTagWrite(tag, value, &w, error))
        return false;
    options.settled = [done](const HostRequest &r) {
        TagWriteResult result;
        result.request = r;
        done(result);
    };
    session.QueueWrite(ToWriteRequest(tag, w), options);
    return true;
}
