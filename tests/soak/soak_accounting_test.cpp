// The soak's accounting on made-up journals and simulator logs: each row a way a write can be
// lost, misreported or mistaken, named after the frames involved, and what the accounting must
// say about it. A soak whose accounting missed these would pass with a lost write.

#include "soak_accounting.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

constexpr int kWriter = 2;
constexpr int kOnce = 3;
const QByteArray kY0On = ":01050500FF00F6"; // station 1, Y0 on
const QByteArray kD0 = ":01101000000102123496"; // station 1, D0 = 0x1234
const QByteArray kSplit1 = ":01101FFE0002040011002299"; // D4094, D4095
const QByteArray kSplit2 = ":0110900000020400330044E2"; // D4096, D4097

quint64 Key(const char *type, int element, int station = 1)
{
    return ElementKey(station, *FindRegisterType(QLatin1String(type)), element);
}

ElementValue Value(const char *type, int element, std::uint32_t value)
{
    ElementValue v;
    v.key = Key(type, element);
    v.value = value;
    return v;
}

struct Exchange
{
    QByteArray frame;
    int result; // DataCom's
    QVector<ElementValue> applied; // what the simulator logged after receiving it
    QByteArray received; // what the simulator received, when not the frame itself
};

struct Row
{
    const char *name;
    QVector<ElementValue> carried; // the write's values
    int listResult;
    QVector<Exchange> exchanges;
    QVector<int> callbacks;
    qint64 unaccounted;
    qint64 confirmed;
    qint64 reported;
    int problems;
};

const Row kRows[] = {
    { "Y0 on :01050500FF00F6 applied, confirmed",
      { Value("Y", 0, 1) },
      1,
      { { kY0On, 1, { Value("Y", 0, 1) }, {} } },
      { 1 },
      0,
      1,
      0,
      0 },
    { "D0 :01101000000102123496 late, repeated, applied twice, confirmed",
      { Value("D", 0, 0x1234) },
      1,
      { { kD0, 0, { Value("D", 0, 0x1234) }, {} }, { kD0, 1, { Value("D", 0, 0x1234) }, {} } },
      { 1 },
      0,
      1,
      0,
      0 },
    { "D0 :01101000000102123496 refused by exception, confirmed anyway: lost",
      { Value("D", 0, 0x1234) },
      1,
      { { kD0, 1, {}, {} } },
      { 1 },
      1,
      1,
      0,
      1 },
    { "Y0 on :01050500FF00F6 three times unanswered, given up",
      { Value("Y", 0, 1) },
      1,
      { { kY0On, 0, {}, {} }, { kY0On, 0, {}, {} }, { kY0On, 41, {}, {} } },
      { 2 },
      0,
      0,
      1,
      0 },
    { "Y0 on refused by a full list: no request, no callback",
      { Value("Y", 0, 1) },
      1024,
      {},
      {},
      0,
      0,
      0,
      0 },
    { "Y0 on :01050500FF00F6 never called back, not applied",
      { Value("Y", 0, 1) },
      1,
      { { kY0On, 1, {}, {} } },
      {},
      1,
      0,
      0,
      1 },
    { "Y0 on :01050500FF00F6 applied, never called back",
      { Value("Y", 0, 1) },
      1,
      { { kY0On, 1, { Value("Y", 0, 1) }, {} } },
      {},
      0,
      0,
      0,
      1 },
    { "Y0 on :01050500FF00F6 called back twice",
      { Value("Y", 0, 1) },
      1,
      { { kY0On, 1, { Value("Y", 0, 1) }, {} } },
      { 1, 1 },
      0,
      1,
      0,
      1 },
    { "D0 :01101000000102123496 applied with another value",
      { Value("D", 0, 0x1234) },
      1,
      { { kD0, 1, { Value("D", 0, 0x3412) }, {} } },
      { 1 },
      0,
      1,
      0,
      1 },
    { "D4094:4 :01101FFE0002040011002299 applied, :0110900000020400330044E2 not, confirmed",
      { Value("D", 4094, 0x11), Value("D", 4095, 0x22), Value("D", 4096, 0x33),
        Value("D", 4097, 0x44) },
      1,
      { { kSplit1, 1, { Value("D", 4094, 0x11), Value("D", 4095, 0x22) }, {} },
        { kSplit2, 1, {}, {} } },
      { 1 },
      1,
      1,
      0,
      1 },
    { "Y0 on :01050500FF00F6 sent, the simulator received :010505000000F5",
      { Value("Y", 0, 1) },
      1,
      { { kY0On, 1, { Value("Y", 0, 0) }, ":010505000000F5" } },
      { 1 },
      1,
      1,
      0,
      2 },
};

class AccountingRows : public ::testing::TestWithParam<Row>
{
};

TEST_P(AccountingRows, AccountsForTheWrite)
{
    const Row &row = GetParam();
    SCOPED_TRACE(row.name);
    Journal journal;
    SimLogContent log;
    // A cyclic read first, so the write's requests are not the first ones.
    JournalTransaction read;
    read.ownerId = 0;
    read.itemId = -1;
    read.result = 1;
    read.frame = ":01031064000187";
    journal.transactions.append(read);
    SimRequest readSeen;
    readSeen.frame = read.frame;
    log.requests.append(readSeen);
    for (const Exchange &x : row.exchanges) {
        JournalTransaction t;
        t.ownerId = kWriter;
        t.itemId = 7;
        t.operation = 1;
        t.result = x.result;
        t.frame = x.frame;
        journal.transactions.append(t);
        SimRequest seen;
        seen.frame = x.received.isEmpty() ? x.frame : x.received;
        seen.applied = x.applied;
        log.requests.append(seen);
    }
    JournalWrite w;
    w.result = row.listResult;
    w.values = row.carried;
    journal.writes.insert(7, w);
    for (int status : row.callbacks)
        journal.callbacks[qMakePair(kWriter, 7)].append(status);

    const Accounting a = Account(journal, log, kWriter, kOnce);
    EXPECT_EQ(a.writes, 1);
    EXPECT_EQ(a.unaccounted, row.unaccounted);
    EXPECT_EQ(a.confirmed, row.confirmed);
    EXPECT_EQ(a.reported, row.reported);
    EXPECT_EQ(a.problems.size(), row.problems) << a.problems.join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Writes, AccountingRows, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &param) {
                             return "row" + std::to_string(param.index);
                         });

TEST(Accounting, OneShotReadsAreCalledBackOnceAndStrangersAreNamed)
{
    Journal journal;
    journal.onceReads.insert(1, 3); // called back once
    journal.onceReads.insert(2, 3); // never
    journal.onceReads.insert(3, 1024); // maybe refused by a full list: no callback is fine
    journal.onceReads.insert(4, 3); // twice
    journal.callbacks[qMakePair(kOnce, 1)] = { 1 };
    journal.callbacks[qMakePair(kOnce, 4)] = { 1, 2 };
    journal.callbacks[qMakePair(kWriter, 99)] = { 1 }; // no such write
    const Accounting a = Account(journal, SimLogContent(), kWriter, kOnce);
    EXPECT_EQ(a.onceReads, 4);
    ASSERT_EQ(a.problems.size(), 3) << a.problems.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(a.problems[0].contains(QLatin1String("(2, 99)")));
    EXPECT_TRUE(a.problems[1].contains(QLatin1String("read 2: never")));
    EXPECT_TRUE(a.problems[2].contains(QLatin1String("read 4: called back 2 times")));
}

// The simulator stopped before it read the last request :01031064000187: a timeout there is
// the stop's, an accepted answer would be no simulator's.
TEST(Accounting, ARequestTheSimulatorNeverReadMustNotHaveBeenAnswered)
{
    for (const int result : { 0, 1 }) {
        Journal journal;
        JournalTransaction t;
        t.ownerId = 0;
        t.itemId = -1;
        t.result = result;
        t.frame = ":01031064000187";
        journal.transactions.append(t);
        const Accounting a = Account(journal, SimLogContent(), kWriter, kOnce);
        EXPECT_EQ(a.problems.size(), result == 1 ? 1 : 0) << "DataCom's result " << result;
    }
}

// The line went while :01101000000102123496 (D0 = 0x1234) was on it: the simulator received
// and applied it, the host journalled only the request sent again once the line was back.
TEST(Accounting, RequestsOfALostExchangeArePassedOver)
{
    Journal journal;
    JournalTransaction t;
    t.ownerId = kWriter;
    t.itemId = 7;
    t.operation = 1;
    t.result = 1;
    t.frame = kD0;
    journal.transactions.append(t);
    JournalWrite w;
    w.result = 1;
    w.values = { Value("D", 0, 0x1234) };
    journal.writes.insert(7, w);
    journal.callbacks[qMakePair(kWriter, 7)] = { 1 };
    SimLogContent log;
    SimRequest lost;
    lost.frame = kD0;
    lost.applied = { Value("D", 0, 0x1234) };
    SimRequest read;
    read.frame = ":01031064000187"; // a read sent by nobody the journal knows
    log.requests = { read, lost, lost };
    const Accounting a = Account(journal, log, kWriter, kOnce);
    EXPECT_EQ(a.unaccounted, 0);
    EXPECT_EQ(a.passedOver, 1);
    EXPECT_TRUE(a.problems.isEmpty()) << a.problems.join(QLatin1Char('\n')).toStdString();
}

TEST(Accounting, SimulatorLogAndJournalAreReadBack)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString logPath = dir.filePath(QStringLiteral("sim.log"));
    QFile f(logPath);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("# dvp sim log\n"
            "1 rx :01050500FF00F6\\r\\n\n"
            "2 write 1 Y0 1\n"
            "3 fault late :01050500FF00F6\\r\\n\n"
            "4 rx :02100EC800020423450001A9\\r\\n\n"
            "5 write 2 32CV200 591724545\n"
            "6 tx :01050500FF00F6\\r\\n\n"
            "7 rx :01101FFE0002040011002299\\r\\n\n"
            "8 write 1 D4094 17\n"
            "9 write 1 D4095 34\n"
            "10 fault exception :01031064000187\\r\\n\n");
    f.close();
    SimLogContent log;
    QString error;
    ASSERT_TRUE(ReadSimLog(logPath, &log, &error)) << error.toStdString();
    ASSERT_EQ(log.requests.size(), 3);
    EXPECT_EQ(log.faults, 2);
    EXPECT_EQ(log.requests[0].frame, kY0On);
    ASSERT_EQ(log.requests[1].applied.size(), 1);
    EXPECT_EQ(log.requests[1].applied[0].key, Key("32CV", 200, 2));
    EXPECT_EQ(log.requests[1].applied[0].value, 591724545u);
    ASSERT_EQ(log.requests[2].applied.size(), 2);
    Memory memory;
    memory.insert(Key("D", 4095), 5);
    memory.insert(Key("D", 0), 9);
    ApplyLog(log, &memory);
    EXPECT_EQ(memory.value(Key("D", 4095)), 34u);
    EXPECT_EQ(memory.value(Key("D", 0)), 9u);
    EXPECT_EQ(ElementKeyText(Key("32CV", 200, 2)), QStringLiteral("2/32CV200"));
    EXPECT_EQ(ElementKeyText(Key("Y", 15)), QStringLiteral("1/Y17"));

    const QString journalPath = dir.filePath(QStringLiteral("journal"));
    JournalWriter writer;
    ASSERT_TRUE(writer.Open(journalPath));
    writer.Write(5, 3, { Value("D", 4094, 17), Value("D", 4095, 34) });
    writer.Transaction(kWriter, 5, 1, 1, kSplit1 + "\r\n");
    writer.Callback(kWriter, 5, 1);
    writer.LineLost();
    writer.Transaction(0, -1, 0, 1, ":01031064000187\r\n");
    writer.End();
    writer.Transaction(0, -1, 0, 1, ":01031064000187\r\n"); // another simulator's
    writer.OnceRead(6, 2);
    writer.Close();
    Journal journal;
    ASSERT_TRUE(ReadJournal(journalPath, &journal, &error)) << error.toStdString();
    ASSERT_EQ(journal.transactions.size(), 2);
    EXPECT_EQ(journal.transactions[0].frame, kSplit1);
    EXPECT_EQ(journal.linesLost, 1);
    EXPECT_EQ(journal.writes.value(5).values.size(), 2);
    EXPECT_EQ(journal.callbacks.value(qMakePair(kWriter, 5)), QVector<int> { 1 });
    EXPECT_EQ(journal.onceReads.value(6), 2);
}

} // namespace
