// The commissioning views on made-up exchanges: what failed exchanges point to, values never
// read, D register pairs, and messages wrapped without losing a character.

#include "host/cli/console.h"
#include "host/poll/diagnosis.h"
#include "host/poll/value_view.h"
#include "protocol/encoding.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace {

QByteArray Body(std::initializer_list<int> bytes)
{
    QByteArray b;
    for (int v : bytes)
        b.append(static_cast<char>(v));
    return b;
}

// Read D0 x4 at station 1, and the answers it might get.
const QByteArray kRead = EncodeRequest(1, 0x03, Body({ 0x10, 0x00, 0x00, 0x04 }));
const QByteArray kGood = EncodeRequest(1, 0x03, Body({ 0x08, 0, 1, 0, 2, 0, 3, 0, 4 }));
const QByteArray kOtherStation = EncodeRequest(2, 0x03, Body({ 0x08, 0, 1, 0, 2, 0, 3, 0, 4 }));
const QByteArray kException02 = EncodeRequest(1, 0x83, Body({ 0x02 }));
const QByteArray kException04 = EncodeRequest(1, 0x83, Body({ 0x04 }));

QByteArray BadLrc(QByteArray frame)
{
    frame[frame.size() - 3] = frame.at(frame.size() - 3) == '0' ? '1' : '0';
    return frame;
}

Transaction Exchange(const QByteArray &answer, int result, bool echoMismatch = false)
{
    Transaction t;
    t.request = kRead;
    t.answer = answer;
    t.replyLength = kGood.size();
    t.result = result;
    t.echoMismatch = echoMismatch;
    t.var.station = 1;
    return t;
}

Transaction AtStation(Transaction t, int station)
{
    t.request = EncodeRequest(station, 0x03, Body({ 0x10, 0x00, 0x00, 0x04 }));
    t.var.station = station;
    return t;
}

struct DiagnosisCase
{
    const char *name; // the answers, as they came
    QList<Transaction> exchanges;
    bool localEcho;
    QStringList expected; // a part of each finding, in order; empty for none
};

// Every exchange repeated to a give-up after two refusals (retries 2): results 0, 0, code.
QList<Transaction> ThreeTimes(const QByteArray &answer, int code)
{
    return { Exchange(answer, 0), Exchange(answer, 0), Exchange(answer, code) };
}

TEST(Diagnosis, FailedExchangesPointToTheirCause)
{
    const DiagnosisCase cases[] = {
        { "nothing x3 (a read, given up 41)",
          ThreeTimes(QByteArray(), 41),
          false,
          { "no answer at all to 3 requests: the A/B wiring", "`dvp scan --port LINK`" } },
        // The same silence for a one-shot read or a write gives the same words.
        { "nothing x3 (a one-shot read, given up 42)",
          ThreeTimes(QByteArray(), 42),
          false,
          { "no answer at all to 3 requests: the A/B wiring" } },
        { "the request itself x3",
          ThreeTimes(kRead, 71),
          false,
          { "3 of 3 answers were the request itself: the adapter echoes what it sends; add "
            "--local-echo" } },
        { "exception 02 x3",
          ThreeTimes(kException02, 71),
          false,
          { "the PLC answered exception 02 (illegal data address) 3 times: it has no D0 x4" } },
        { "exception 04 x3",
          ThreeTimes(kException04, 71),
          false,
          { "the PLC answered exception 04 (slave device failure) 3 times" } },
        { "station 2 answers x3",
          ThreeTimes(kOtherStation, 11),
          false,
          { "answers come from station 2 (3 times), not station 1: poll with --station 2" } },
        { "bad LRC x3",
          ThreeTimes(BadLrc(kGood), 11),
          false,
          { "3 of 3 answers were garbled (bad LRC, or not Modbus ASCII): check the format" } },
        { "garbage x3",
          ThreeTimes(QByteArray("\x8f\x13\xe7\x01", 4), 71),
          false,
          { "3 of 3 answers were garbled" } },
        { "echo differs x3 with --local-echo",
          { Exchange(QByteArray(), 0, true), Exchange(QByteArray(), 0, true),
            Exchange(QByteArray(), 41, true) },
          true,
          { "the echo differed from the request 3 times in 3: if the adapter does not echo, "
            "leave out --local-echo" } },
        // One bad LRC among good answers is noise the retries absorb, not a cause to name.
        { "good, bad LRC, good, good, nothing x3",
          QList<Transaction> { Exchange(kGood, 1), Exchange(BadLrc(kGood), 0), Exchange(kGood, 1),
                               Exchange(kGood, 1) }
              + ThreeTimes(QByteArray(), 41),
          false,
          {} },
        // Several stations on the line: the one that never answers is named.
        { "station 1 answers, station 3 nothing x3",
          QList<Transaction> { Exchange(kGood, 1) }
              + QList<Transaction> { AtStation(Exchange(QByteArray(), 0), 3),
                                     AtStation(Exchange(QByteArray(), 0), 3),
                                     AtStation(Exchange(QByteArray(), 41), 3) },
          false,
          { "station 3 never answered (3 requests) while others did: check its station number "
            "(D1121)" } },
        // Refused answers that were repeated until good: nothing was given up, nothing to say.
        { "nothing, nothing, good",
          { Exchange(QByteArray(), 0), Exchange(QByteArray(), 0), Exchange(kGood, 1) },
          false,
          {} },
    };
    for (const DiagnosisCase &c : cases) {
        SCOPED_TRACE(c.name);
        Diagnosis diagnosis(QStringLiteral("LINK"), c.localEcho);
        for (const Transaction &t : c.exchanges)
            diagnosis.OnTransaction(t);
        const QStringList findings = diagnosis.Findings();
        ASSERT_EQ(findings.size(), c.expected.isEmpty() ? 0 : 1)
            << findings.join('\n').toStdString();
        for (const QString &part : c.expected)
            EXPECT_TRUE(findings.first().contains(part)) << findings.first().toStdString();
    }
}

// A broadcast expects no answer: its silence is no evidence of a dead line.
TEST(Diagnosis, BroadcastsAreNoEvidence)
{
    Diagnosis diagnosis(QStringLiteral("LINK"), false);
    Transaction broadcast = Exchange(QByteArray(), 1);
    broadcast.replyLength = 0;
    diagnosis.OnTransaction(broadcast);
    diagnosis.OnTransaction(Exchange(kGood, 1));
    diagnosis.OnTransaction(Exchange(kException04, 71));
    const QStringList findings = diagnosis.Findings();
    ASSERT_EQ(findings.size(), 1);
    EXPECT_TRUE(findings.first().startsWith("the PLC answered exception 04"));
}

Item MakeItem(const char *type, int start, int count)
{
    Item item;
    item.type = FindRegisterType(QLatin1String(type));
    item.start = start;
    item.count = count;
    item.text = QStringLiteral("%1%2:%3").arg(QLatin1String(type)).arg(start).arg(count);
    return item;
}

ItemState ReadState(int count, std::initializer_list<int> read)
{
    ItemState state;
    state.status = ItemStatus::Ok;
    state.lastOkUs = 0;
    state.readUs.resize(static_cast<std::size_t>(count), -1);
    for (int i : read)
        state.readUs[static_cast<std::size_t>(i)] = 0;
    return state;
}

struct ViewCase
{
    const char *name; // the registers and the view
    Item item;
    QVector<std::uint32_t> values;
    ItemState state;
    ValueView view;
    QStringList plain; // "name=plain" of every shown value
    QStringList text;
};

ValueView View(PairView pairs, bool swapWords = false, bool isSigned = false, bool hex = false)
{
    ValueView v;
    v.pairs = pairs;
    v.swapWords = swapWords;
    v.isSigned = isSigned;
    v.hex = hex;
    return v;
}

TEST(ValueView, ShowsValuesNeverReadAndPairs)
{
    const ViewCase cases[] = {
        { "D0:4 never read",
          MakeItem("D", 0, 4),
          { 0, 0, 0, 0 },
          ItemState(),
          View(PairView::None),
          { "D0=--", "D1=--", "D2=--", "D3=--" },
          { "--", "--", "--", "--" } },
        // The second request of a split item given up: its elements were never read.
        { "D4094:4 read up to D4095",
          MakeItem("D", 4094, 4),
          { 7, 65524, 0, 0 },
          ReadState(4, { 0, 1 }),
          View(PairView::None),
          { "D4094=7", "D4095=65524", "D4096=--", "D4097=--" },
          { "7", "65524 (-12)", "--", "--" } },
        { "M0:3 bits, M2 never read",
          MakeItem("M", 0, 3),
          { 1, 0, 0 },
          ReadState(3, { 0, 1 }),
          View(PairView::None),
          { "M0=1", "M1=0", "M2=--" },
          { "1", "0", "--" } },
        { "D0:2 = 0000 3FC0 --float",
          MakeItem("D", 0, 2),
          { 0x0000, 0x3FC0 },
          ReadState(2, { 0, 1 }),
          View(PairView::Float),
          { "D0=1.5" },
          { "1.5" } },
        { "D0:2 = 3FC0 0000 --float --swap-words",
          MakeItem("D", 0, 2),
          { 0x3FC0, 0x0000 },
          ReadState(2, { 0, 1 }),
          View(PairView::Float, true),
          { "D0=1.5" },
          { "1.5" } },
        { "D0:4 = FFFE FFFF 0001 0002 --int32",
          MakeItem("D", 0, 4),
          { 0xFFFE, 0xFFFF, 0x0001, 0x0002 },
          ReadState(4, { 0, 1, 2, 3 }),
          View(PairView::Int32),
          { "D0=-2", "D2=131073" },
          { "-2", "131073" } },
        { "D0:2 = FFFE FFFF --uint32 --hex",
          MakeItem("D", 0, 2),
          { 0xFFFE, 0xFFFF },
          ReadState(2, { 0, 1 }),
          View(PairView::Uint32, false, false, true),
          { "D0=0xFFFFFFFE" },
          { "0xFFFFFFFE" } },
        { "D0:2 = 0001 0000 --uint32 --swap-words",
          MakeItem("D", 0, 2),
          { 0x0001, 0x0000 },
          ReadState(2, { 0, 1 }),
          View(PairView::Uint32, true),
          { "D0=65536" },
          { "65536" } },
        // A pair with a half never read is never read as a whole.
        { "D0:2 with D1 never read --int32",
          MakeItem("D", 0, 2),
          { 5, 0 },
          ReadState(2, { 0 }),
          View(PairView::Int32),
          { "D0=--" },
          { "--" } },
        // Pair views are for D registers; the 32-bit counters are 32-bit already.
        { "32CV200 = FFFFFFFF --signed --int32",
          MakeItem("32CV", 200, 1),
          { 0xFFFFFFFFu },
          ReadState(1, { 0 }),
          View(PairView::Int32, false, true),
          { "32CV200=-1" },
          { "-1" } },
        { "32CV200 = FFFFFFFF",
          MakeItem("32CV", 200, 1),
          { 0xFFFFFFFFu },
          ReadState(1, { 0 }),
          View(PairView::None),
          { "32CV200=4294967295" },
          { "4294967295" } },
        { "TV0 = FFF4 --signed --int32",
          MakeItem("TV", 0, 1),
          { 0xFFF4 },
          ReadState(1, { 0 }),
          View(PairView::Int32, false, true),
          { "TV0=-12" },
          { "-12" } },
    };
    for (const ViewCase &c : cases) {
        SCOPED_TRACE(c.name);
        QStringList plain;
        QStringList text;
        for (const ShownValue &v : ShowValues(c.item, c.values, c.state, c.view)) {
            plain << v.name + '=' + v.plain;
            text << v.text;
            EXPECT_EQ(v.json.isNull(), !v.read) << v.name.toStdString();
        }
        EXPECT_EQ(plain, c.plain);
        EXPECT_EQ(text, c.text);
        QStringList names;
        for (const QString &p : c.plain)
            names << p.section('=', 0, 0);
        EXPECT_EQ(ShownNames(c.item, c.view), names);
    }
}

TEST(ValueView, PairViewsNeedWholePairs)
{
    QString error;
    EXPECT_FALSE(CheckPairs({ MakeItem("D", 100, 3) }, View(PairView::Float), &error));
    EXPECT_EQ(error, "item D100:3: a pair view needs an even number of registers (e.g. D100:4)");
    EXPECT_TRUE(CheckPairs({ MakeItem("D", 100, 3) }, View(PairView::None), &error));
    EXPECT_TRUE(
        CheckPairs({ MakeItem("TV", 0, 1), MakeItem("D", 0, 2) }, View(PairView::Int32), &error));
    EXPECT_EQ(View(PairView::Float, true).Describe(), "D pairs as float, high word first");
}

struct WrapCase
{
    const char *name;
    QString text;
    int width;
    int lines;
};

TEST(WrapText, KeepsEveryCharacterWithinTheWidth)
{
    const WrapCase cases[] = {
        { "line lost with the system's message",
          "13:02:11  line lost: /dev/ttyUSB0: cannot set the line's settings (Inappropriate "
          "ioctl for device) (reopening every second)",
          60, 3 },
        { "short", "13:02:11  line back: /dev/ttyUSB0", 60, 1 },
        { "one word longer than a line", QString(130, 'x'), 50, 3 },
        { "empty", QString(), 50, 1 },
    };
    const QString indent = "    ";
    for (const WrapCase &c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList lines = WrapText(c.text, c.width, indent);
        EXPECT_EQ(lines.size(), c.lines) << lines.join('|').toStdString();
        QString joined;
        for (int i = 0; i < lines.size(); ++i) {
            EXPECT_LE(lines.at(i).size(), c.width);
            QString line = lines.at(i);
            if (i > 0) {
                ASSERT_TRUE(line.startsWith(indent));
                line = line.mid(indent.size());
            }
            joined += line;
        }
        QString expected = c.text;
        expected.remove(' ');
        joined.remove(' ');
        EXPECT_EQ(joined, expected);
    }
}

} // namespace
