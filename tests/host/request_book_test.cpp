// The session's request bookkeeping on its own: a request is handed to the driver in parts that
// fit its 1024-entry lists, is served only when every element went over and every part was
// reported served, and is told exactly once. The driver is played here by a loop that queues
// what it is handed, returns the list's size as the exports do, and reports each round.

#include "host/poll/request_book.h"
#include "protocol/register_types.h"

#include <gtest/gtest.h>

#include <QMap>

namespace {

Item MakeItem(const char *type, int start, int count, int station = 1)
{
    Item item;
    item.type = FindRegisterType(QLatin1String(type));
    item.start = start;
    item.count = count;
    item.station = station;
    item.text = item.ElementName(0) + (count > 1 ? QStringLiteral(":%1").arg(count) : QString());
    return item;
}

struct Played
{
    QList<RequestPart> parts; // as handed, in order
    QMap<int, int> told; // id -> times told settled
    QList<HostRequest> settled;
};

// The exports' return: the list's size after the call, at most 1024.
constexpr int kHonest = -1;

// Plays the driver for at most `rounds` rounds. In round `failRound` the variable is given up
// with `giveUpCode`; a `forcedResult` other than kHonest replaces the export's return.
Played Play(RequestBook &book, int rounds, int failRound, int giveUpCode, int forcedResult)
{
    Played p;
    for (int round = 0; round < rounds && !book.AllSettled(); ++round) {
        const QList<RequestPart> parts = book.NextParts();
        int listSize = 0;
        QList<int> reads;
        bool writes = false;
        for (const RequestPart &part : parts) {
            listSize += part.item.count;
            const int honest = std::min(listSize, RequestBook::kListEntries);
            book.NoteHandedOver(part, forcedResult == kHonest ? honest : forcedResult);
            p.parts.append(part);
            if (part.kind == HostRequest::Write)
                writes = true;
            else
                reads.append(part.id);
        }
        const int status = round == failRound ? 2 : 1;
        if (writes) {
            if (status == 2) {
                VarInfo var;
                var.operation = 1;
                var.ownerId = 0;
                var.itemId = -1;
                book.NoteTransaction(var, giveUpCode);
            }
            book.NoteCallback(0, -1, status);
        }
        for (int id : reads) {
            if (status == 2) {
                VarInfo var;
                var.ownerId = RequestBook::kOnceOwner;
                var.itemId = id;
                book.NoteTransaction(var, giveUpCode);
            }
            book.NoteCallback(RequestBook::kOnceOwner, id, status);
        }
        for (const HostRequest &r : book.TakeSettled()) {
            ++p.told[r.id];
            p.settled.append(r);
        }
    }
    for (const HostRequest &r : book.TakeSettled()) {
        ++p.told[r.id];
        p.settled.append(r);
    }
    return p;
}

struct BookCase
{
    const char *name; // the request as written
    HostRequest::Kind kind;
    Item item;
    int failRound;
    int giveUpCode;
    int forcedResult;
    int wantStatus;
    int wantCode;
    int wantHanded; // elements handed to the driver, from the item's start, each once
    const char *wantOutcome;
};

TEST(RequestBook, ARequestIsServedOnlyWhenEveryElementWentOverAndIsToldOnce)
{
    const auto W = HostRequest::Write;
    const auto R = HostRequest::ReadOnce;
    const BookCase cases[] = {
        { "write D100", W, MakeItem("D", 100, 1), -1, 0, kHonest, 1, 0, 1, "served" },
        { "write M0:1100", W, MakeItem("M", 0, 1100), -1, 0, kHonest, 1, 0, 1100, "served" },
        { "read-once D0:1100", R, MakeItem("D", 0, 1100), -1, 0, kHonest, 1, 0, 1100, "served" },
        { "write M0:1100, first part given up (41)", W, MakeItem("M", 0, 1100), 0, 41, kHonest, 2,
          41, 1023, "given up: no answer (41)" },
        { "read-once D0:1100, second part given up (42)", R, MakeItem("D", 0, 1100), 1, 42, kHonest,
          2, 42, 1100, "given up: no answer (42)" },
        { "write D0:2, the export returns 1024", W, MakeItem("D", 0, 2), -1, 0, 1024, 2, 1024, 2,
          "given up: the write list is full (1024 entries)" },
        { "read-once D0:2, the export returns 1024", R, MakeItem("D", 0, 2), -1, 0, 1024, 2, 1024,
          2, "given up: the one-shot read list is full (1024 entries)" },
        { "write X0, the export returns 0", W, MakeItem("X", 0, 1), -1, 0, 0, 3, 0, 0,
          "refused: the driver refused it (result 0)" },
        { "read-once 0/D0", R, MakeItem("D", 0, 1, 0), -1, 0, kHonest, 3, 0, 0,
          "refused: station 0 is the broadcast address: no PLC answers a read" },
        { "write 0/D0", W, MakeItem("D", 0, 1, 0), -1, 0, kHonest, 1, 0, 1,
          "broadcast, unconfirmed" },
    };
    for (const BookCase &c : cases) {
        SCOPED_TRACE(c.name);
        RequestBook book;
        const int id = book.Add(c.kind, c.item, QStringLiteral("1"), 1);
        EXPECT_NE(id, 0);
        const Played p = Play(book, 5, c.failRound, c.giveUpCode, c.forcedResult);
        ASSERT_EQ(p.settled.size(), 1);
        EXPECT_EQ(p.told.value(id), 1);
        const HostRequest r = p.settled.first();
        EXPECT_EQ(int(r.status), c.wantStatus);
        EXPECT_EQ(r.code, c.wantCode);
        EXPECT_EQ(RequestOutcomeText(r), QLatin1String(c.wantOutcome));
        EXPECT_TRUE(book.AllSettled());
        EXPECT_EQ(book.AnyFailed(), c.wantStatus >= 2);
        int next = c.item.start;
        for (const RequestPart &part : p.parts) {
            EXPECT_EQ(part.item.start, next);
            EXPECT_LT(part.item.count, RequestBook::kListEntries);
            next += part.item.count;
        }
        // A refused part gives its elements back: none counts as handed.
        if (c.wantStatus != 3) {
            EXPECT_EQ(next - c.item.start, c.wantHanded);
        }
        EXPECT_TRUE(book.NextParts().isEmpty());
    }
}

TEST(RequestBook, WritesGoOverInOrderOneRequestAtATime)
{
    RequestBook book;
    const int big = book.Add(HostRequest::Write, MakeItem("D", 0, 1000), QStringLiteral("7"), 7);
    const int small
        = book.Add(HostRequest::Write, MakeItem("D", 2000, 100), QStringLiteral("8"), 8);
    const int later = book.Add(HostRequest::Write, MakeItem("D", 3000, 1), QStringLiteral("9"), 9);

    // One write request in the driver at a time, so each has a callback of its own and one
    // whose time ran out can be withdrawn alone: the first whole, the others wait.
    QList<RequestPart> parts = book.NextParts();
    ASSERT_EQ(parts.size(), 1);
    EXPECT_EQ(parts[0].id, big);
    EXPECT_EQ(parts[0].item.count, 1000);
    book.NoteHandedOver(parts[0], 1000);
    EXPECT_TRUE(book.NextParts().isEmpty());
    Micros deadline = -1;
    EXPECT_EQ(book.WriteInDriver(&deadline), big);

    EXPECT_EQ(book.NoteCallback(0, -1, 1), (QList<int> { big }));
    QList<HostRequest> settled = book.TakeSettled();
    ASSERT_EQ(settled.size(), 1);
    EXPECT_EQ(settled[0].id, big);

    parts = book.NextParts();
    ASSERT_EQ(parts.size(), 1);
    EXPECT_EQ(parts[0].id, small);
    EXPECT_EQ(parts[0].item.count, 100);
    book.NoteHandedOver(parts[0], 100);
    // A callback for another owner settles nothing of the host's writes.
    EXPECT_TRUE(book.NoteCallback(5, 3, 1).isEmpty());
    // A write the driver gives up is given up alone; the next one still goes over.
    EXPECT_EQ(book.NoteCallback(0, -1, 2), (QList<int> { small }));
    parts = book.NextParts();
    ASSERT_EQ(parts.size(), 1);
    EXPECT_EQ(parts[0].id, later);
    book.NoteHandedOver(parts[0], 1);
    book.NoteCallback(0, -1, 1);
    settled = book.TakeSettled();
    ASSERT_EQ(settled.size(), 2);
    EXPECT_EQ(settled[0].status, RequestStatus::GivenUp);
    EXPECT_EQ(settled[1].status, RequestStatus::Served);
    EXPECT_TRUE(book.TakeSettled().isEmpty());
    EXPECT_TRUE(book.AllSettled());
    EXPECT_TRUE(book.AnyFailed());
}

// A write whose deadline passes before it reaches the driver is never handed over: expired.
// One in the driver whose frames were withdrawn is told expired, not given up.
TEST(RequestBook, WritesPastTheirDeadlineExpireUnsent)
{
    RequestBook book;
    const int first
        = book.Add(HostRequest::Write, MakeItem("D", 0, 1), QStringLiteral("1"), 1, 0, 1000);
    const int second
        = book.Add(HostRequest::Write, MakeItem("D", 1, 1), QStringLiteral("2"), 2, 0, 1000);
    const int none = book.Add(HostRequest::Write, MakeItem("D", 2, 1), QStringLiteral("3"), 3);
    QList<RequestPart> parts = book.NextParts(500);
    ASSERT_EQ(parts.size(), 1);
    EXPECT_EQ(parts[0].id, first);
    book.NoteHandedOver(parts[0], 1);
    // The second's deadline passes while the first is in the driver.
    EXPECT_TRUE(book.NextParts(1000).isEmpty());
    book.MarkWithdrawn(first);
    book.NoteCallback(0, -1, 2);
    parts = book.NextParts(1500);
    ASSERT_EQ(parts.size(), 1);
    EXPECT_EQ(parts[0].id, none); // no deadline: it waits as long as it takes
    book.NoteHandedOver(parts[0], 1);
    book.NoteCallback(0, -1, 1);
    const QList<HostRequest> settled = book.TakeSettled();
    ASSERT_EQ(settled.size(), 3);
    EXPECT_EQ(settled[0].status, RequestStatus::Expired);
    EXPECT_EQ(settled[1].status, RequestStatus::Expired);
    EXPECT_EQ(settled[1].id, second);
    EXPECT_EQ(RequestOutcomeText(settled[1]), QStringLiteral("expired, not sent"));
    EXPECT_EQ(settled[2].status, RequestStatus::Served);
}

// A service hands over requests for months: the book keeps what is pending and the last few
// told, not every request ever made, and still knows that one of them failed.
TEST(RequestBook, ForgetsToldRequestsBeyondTheLastFewButNotThatOneFailed)
{
    RequestBook book;
    const int failed = book.Add(HostRequest::Write, MakeItem("D", 100, 1), QStringLiteral("1"), 1);
    Play(book, 10, 0, 41, kHonest);
    ASSERT_EQ(int(book.Find(failed)->status), 2);
    for (int i = 0; i < 3 * RequestBook::kToldKept; ++i) {
        book.Add(HostRequest::Write, MakeItem("D", 100, 1), QStringLiteral("2"), 2);
        Play(book, 10, -1, 0, kHonest);
    }
    const int pending = book.Add(HostRequest::ReadOnce, MakeItem("D", 0, 4));
    const QList<HostRequest> kept = book.Requests();
    EXPECT_EQ(kept.size(), RequestBook::kToldKept + 1);
    EXPECT_EQ(kept.last().id, pending);
    EXPECT_EQ(book.Find(failed), nullptr);
    EXPECT_TRUE(book.AnyFailed());
    EXPECT_FALSE(book.AllSettled());
}

} // namespace
