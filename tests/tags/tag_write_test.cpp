// A tag's write through a real poll session, the driver library and `dvp sim` on a pty: the
// frames the simulator received (a 32-bit tag in one function-16 request of two registers), the
// registers it then holds, a bit of a register written by read-modify-write, and a refused
// value that sends nothing.

#include "dvp_process.h"

#include "host/driver/driver_api.h"
#include "host/poll/poll_session.h"
#include "host/poll/tag_write.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <mutex>
#include <optional>

namespace {

template<typename Pred> bool WaitUntil(Pred pred, int timeoutMs = 30000)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QThread::msleep(5);
    }
    return true;
}

DriverApi &Api()
{
    static DriverApi api;
    return api;
}

Item ItemOf(const char *text)
{
    Item item;
    QString error;
    EXPECT_TRUE(ParseItem(Api(), QLatin1String(text), ItemOptions(), &item, &error))
        << error.toStdString();
    return item;
}

Tag TagOf(const char *name, TagType type, const char *item, WordOrder order = WordOrder::LowFirst)
{
    Tag t;
    t.name = QLatin1String(name);
    t.item = ItemOf(item);
    t.address = t.item.text;
    t.type = type;
    t.wordOrder = order;
    t.writable = true;
    ScaledRange(t, &t.min, &t.max);
    return t;
}

class TagWriteTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "tag_session_tests";
        static char *argv[] = { name, nullptr };
        static QCoreApplication app(argc, argv);
        ASSERT_TRUE(Api().Load(QStringLiteral(DVP_LIBRARY_PATH)))
            << Api().ErrorString().toStdString();
    }

    // Writes and waits for the outcome.
    TagWriteResult Write(PollSession &session, const Tag &tag, double value)
    {
        std::mutex mutex;
        std::optional<TagWriteResult> got;
        QString error;
        RequestOptions options;
        options.origin = QStringLiteral("test");
        const bool queued = WriteTag(
            session, tag, value, options,
            [&](const TagWriteResult &r) {
                std::lock_guard<std::mutex> lock(mutex);
                got = r;
            },
            &error);
        EXPECT_TRUE(queued) << error.toStdString();
        EXPECT_TRUE(WaitUntil([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return got.has_value();
        }));
        std::lock_guard<std::mutex> lock(mutex);
        return got.value_or(TagWriteResult());
    }

    // The registers' values as a one-shot read brings them.
    QVector<std::uint32_t> Read(PollSession &session, const char *item)
    {
        std::mutex mutex;
        std::optional<HostRequest> got;
        RequestOptions options;
        options.settled = [&](const HostRequest &r) {
            std::lock_guard<std::mutex> lock(mutex);
            got = r;
        };
        session.QueueReadOnce(ItemOf(item), options);
        EXPECT_TRUE(WaitUntil([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return got.has_value();
        }));
        std::lock_guard<std::mutex> lock(mutex);
        return got ? got->values : QVector<std::uint32_t>();
    }
};

// The write frames (function 05 or 10) the simulator received, without their LRC and CR LF.
QStringList WriteFrames(const QString &log)
{
    QFile f(log);
    QStringList out;
    if (!f.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() == 3 && parts[1] == "rx" && parts[2].startsWith(':')
            && (parts[2].mid(3, 2) == "10" || parts[2].mid(3, 2) == "05"))
            // The log writes CR LF as the four characters \r\n; then the LRC goes.
            out << QString::fromLatin1(parts[2]).remove(QStringLiteral("\\r\\n")).chopped(2);
    }
    return out;
}

TEST_F(TagWriteTest, ATagIsWrittenInOneRequestAndReadsBackAsWritten)
{
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("sim.log"));
    SimProcess sim({ "--log", log, "--set", "D100=0x1001" });
    ASSERT_TRUE(sim.Started()) << sim.Error().toStdString();
    PollSettings settings;
    settings.line.port = sim.Device();
    PollSession session(Api(), settings);
    session.SetItems({ ItemOf("D0") });
    QString error;
    ASSERT_TRUE(session.Start(&error)) << error.toStdString();

    const struct
    {
        Tag tag;
        double value;
        const char *frame; // the one write frame, without its LRC
        const char *read;
        QVector<std::uint32_t> registers;
    } cases[] = {
        { TagOf("level", TagType::Float32, "D200:2"),
          12.5,
          ":011010C800020400004148",
          "D200:2",
          { 0x0000, 0x4148 } },
        { TagOf("count", TagType::Int32, "D210:2", WordOrder::HighFirst),
          -7,
          ":011010D2000204FFFFFFF9",
          "D210:2",
          { 0xFFFF, 0xFFF9 } },
        { TagOf("total", TagType::Uint32, "32CV200"),
          70000,
          ":01100EC800020400011170",
          "32CV200",
          { 70000 } },
        { TagOf("word", TagType::Int16, "D220"), -2, ":011010DC000102FFFE", "D220", { 0xFFFE } },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tag.name.toStdString());
        const int before = WriteFrames(log).size();
        const TagWriteResult r = Write(session, c.tag, c.value);
        EXPECT_TRUE(r.request.Served()) << r.Text().toStdString();
        EXPECT_EQ(r.Text(), QStringLiteral("served"));
        const QStringList frames = WriteFrames(log).mid(before);
        ASSERT_EQ(frames.size(), 1) << frames.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(frames[0], QLatin1String(c.frame));
        EXPECT_EQ(Read(session, c.read), c.registers);
    }

    // A bit of a register: read, modify, write the register, read it back.
    Tag bit = TagOf("run", TagType::Bool, "D100");
    bit.bit = 3;
    TagWriteResult r = Write(session, bit, 1);
    EXPECT_TRUE(r.request.Served()) << r.Text().toStdString();
    EXPECT_EQ(r.note, QString());
    EXPECT_EQ(Read(session, "D100"), (QVector<std::uint32_t> { 0x1009 }));
    r = Write(session, bit, 0);
    EXPECT_EQ(r.Text(), QStringLiteral("served"));
    EXPECT_EQ(Read(session, "D100"), (QVector<std::uint32_t> { 0x1001 }));

    // Refused before anything is queued: nothing reaches the line.
    Tag limited = TagOf("limited", TagType::Float32, "D230:2");
    limited.max = 250;
    limited.unit = QStringLiteral("l");
    const int before = WriteFrames(log).size();
    TagWriteResult never;
    EXPECT_FALSE(WriteTag(
        session, limited, 300, RequestOptions(), [&](const TagWriteResult &t) { never = t; },
        &error));
    EXPECT_TRUE(error.contains(QLatin1String("300 l is outside the limits")))
        << error.toStdString();
    EXPECT_FALSE(WriteTag(
        session, bit, 2, RequestOptions(), [&](const TagWriteResult &t) { never = t; }, &error));
    QThread::msleep(100);
    EXPECT_EQ(WriteFrames(log).size(), before);
    session.Stop();
}

} // namespace
