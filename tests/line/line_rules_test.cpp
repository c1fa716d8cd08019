// The line's rules between requests, on a real pseudo-terminal: the test plays the PLC on the
// master side, with the timing each rule is about, and the Line under test opens the slave.

#include "host/line/serial_line.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

using std::chrono::milliseconds;

constexpr int kTimeoutMs = 100;
const QByteArray kRequestA = ":REQUEST-A\r\n";
const QByteArray kRequestB = ":REQUEST-B\r\n";
const QByteArray kAnswerA = ":ANSWER-A\r\n";
const QByteArray kAnswerB = ":ANSWER-B\r\n";

// The PLC's end of a pseudo-terminal.
class FarEnd
{
public:
    FarEnd()
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY);
        char name[128] = {};
        if (m_master >= 0 && ::grantpt(m_master) == 0 && ::unlockpt(m_master) == 0
            && ::ptsname_r(m_master, name, sizeof name) == 0)
            m_path = QString::fromLocal8Bit(name);
    }
    ~FarEnd()
    {
        m_stop = true;
        if (m_script.joinable())
            m_script.join();
        if (m_master >= 0)
            ::close(m_master);
    }
    QString Path() const { return m_path; }

    // Reads one request up to its LF; empty after `ms`.
    QByteArray ReadRequest(int ms)
    {
        QByteArray line;
        QElapsedTimer clock;
        clock.start();
        while (!line.endsWith('\n') && clock.elapsed() < ms) {
            pollfd p { m_master, POLLIN, 0 };
            if (::poll(&p, 1, 10) <= 0)
                continue;
            char c = 0;
            if (::read(m_master, &c, 1) == 1)
                line += c;
        }
        return line.endsWith('\n') ? line : QByteArray();
    }
    void Send(const QByteArray &chars)
    {
        ASSERT_EQ(::write(m_master, chars.constData(), chars.size()), chars.size());
    }

    // Runs the PLC's part on a thread of its own.
    template<typename F> void Play(F script) { m_script = std::thread(script); }
    bool Stopping() const { return m_stop; }

private:
    int m_master = -1;
    QString m_path;
    std::thread m_script;
    std::atomic_bool m_stop { false };
};

// A pseudo-terminal that the line takes for a 9600-baud wire: its requests take a millisecond a
// character to leave, so an answer that begins sooner cannot be theirs.
class TimedPty : public SerialLine
{
public:
    using SerialLine::SerialLine;

protected:
    qint64 CharacterNs() const override { return 1000000; }
};

template<typename L = SerialLine> std::unique_ptr<Line> OpenLine(const FarEnd &far)
{
    LineSettings settings;
    settings.port = far.Path();
    auto line = std::make_unique<L>(settings);
    EXPECT_TRUE(line->Open()) << line->ErrorString().toStdString();
    return line;
}

class LineRules : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_FALSE(far.Path().isEmpty()); }
    FarEnd far;
};

// After a timeout, the first attempt's answer and then the repeat's may both come late: the
// next request waits until neither is on its way.
TEST_F(LineRules, AfterATimeoutNothingIsSentUntilTheLineWasQuietForATimeout)
{
    std::unique_ptr<Line> line = OpenLine(far);
    QElapsedTimer clock;
    qint64 requestBAt = -1;
    far.Play([&] {
        if (far.ReadRequest(2000).isEmpty())
            return;
        clock.start();
        std::this_thread::sleep_for(milliseconds(kTimeoutMs * 3 / 2));
        far.Send(kAnswerA); // half a timeout after the host gave up
        std::this_thread::sleep_for(milliseconds(kTimeoutMs / 2));
        far.Send(kAnswerA); // and once more, after one timeout of the host's own waiting
        const qint64 lastLate = clock.elapsed();
        if (far.ReadRequest(3000) == kRequestB) {
            requestBAt = clock.elapsed() - lastLate;
            far.Send(kAnswerB);
        }
    });
    const LineExchange a = line->Exchange(kRequestA, kAnswerA.size(), kTimeoutMs);
    EXPECT_TRUE(a.timedOut);
    const LineExchange b = line->Exchange(kRequestB, kAnswerB.size(), kTimeoutMs);
    EXPECT_EQ(b.answer, kAnswerB);
    EXPECT_EQ(b.lateAnswers, 2);
    EXPECT_EQ(b.staleDiscarded, 2 * kAnswerA.size());
    // Slack for the scheduler, not for the rule.
    EXPECT_GE(requestBAt, kTimeoutMs - 10);
}

// A request that timed out with nothing at all is owed its answer: a PLC answers in order, so
// the first answer after the next request went out is the owed one, not the next request's.
TEST_F(LineRules, AnAnswerOwedToAnEarlierRequestIsNotTakenForTheNext)
{
    std::unique_ptr<Line> line = OpenLine(far);
    far.Play([&] {
        if (far.ReadRequest(2000).isEmpty()) // unanswered until after the quiet window
            return;
        if (far.ReadRequest(3000) != kRequestB)
            return;
        far.Send(kAnswerA);
        std::this_thread::sleep_for(milliseconds(kTimeoutMs / 2));
        far.Send(kAnswerB);
    });
    EXPECT_TRUE(line->Exchange(kRequestA, kAnswerA.size(), kTimeoutMs).timedOut);
    const LineExchange b = line->Exchange(kRequestB, kAnswerB.size(), kTimeoutMs);
    EXPECT_EQ(b.answer, kAnswerB);
    EXPECT_EQ(b.lateAnswers, 1);
}

// A probe of a station known silent that meets silence costs its timeout and nothing more: the
// next request goes out at once and its answer, the first to come, is taken; a probe that was
// answered wrongly still makes the line go quiet before the next, as any refused answer does.
TEST_F(LineRules, AProbeMetBySilenceLeavesNothingOwedAndNoQuietWindow)
{
    std::unique_ptr<Line> line = OpenLine(far);
    QElapsedTimer clock;
    std::atomic<qint64> requestBAfterMs { -1 };
    far.Play([&] {
        if (far.ReadRequest(2000).isEmpty()) // the probe: no answer
            return;
        clock.start();
        if (far.ReadRequest(3000) != kRequestB)
            return;
        requestBAfterMs = clock.elapsed();
        far.Send(kAnswerB);
    });
    const LineExchange probe = line->Probe(kRequestA, kAnswerA.size(), kTimeoutMs);
    EXPECT_TRUE(probe.timedOut);
    EXPECT_TRUE(probe.answer.isEmpty());
    const LineExchange b = line->Exchange(kRequestB, kAnswerB.size(), kTimeoutMs);
    EXPECT_EQ(b.answer, kAnswerB);
    EXPECT_EQ(b.lateAnswers, 0);
    EXPECT_FALSE(b.timedOut);
    // Sent right after the probe's timeout, not one quiet window later.
    EXPECT_GE(requestBAfterMs.load(), 0);
    EXPECT_LT(requestBAfterMs.load(), kTimeoutMs + kTimeoutMs / 2);
}

TEST_F(LineRules, AProbeAnsweredWronglyIsFollowedByTheQuietWindow)
{
    std::unique_ptr<Line> line = OpenLine(far);
    QElapsedTimer clock;
    std::atomic<qint64> requestBAfterMs { -1 };
    far.Play([&] {
        if (far.ReadRequest(2000).isEmpty())
            return;
        far.Send(":GARBAGE\r\n");
        clock.start();
        if (far.ReadRequest(3000) != kRequestB)
            return;
        requestBAfterMs = clock.elapsed();
        far.Send(kAnswerB);
    });
    const LineExchange probe = line->Probe(kRequestA, kAnswerA.size(), kTimeoutMs);
    EXPECT_FALSE(probe.answer.isEmpty());
    line->AnswerRefused(); // as the session does for an answer that is not the probe's
    const LineExchange b = line->Exchange(kRequestB, kAnswerB.size(), kTimeoutMs);
    EXPECT_EQ(b.answer, kAnswerB);
    EXPECT_GE(requestBAfterMs.load(), kTimeoutMs - 10); // slack for the scheduler
}

// After a timeout an answer counts only if the line stays quiet after it: one arriving close
// behind it means the PLC had queued answers, and the first may be an earlier request's.
TEST_F(LineRules, AfterATimeoutAnAnswerFollowedByAnotherIsNotTaken)
{
    std::unique_ptr<Line> line = OpenLine(far);
    far.Play([&] {
        if (far.ReadRequest(2000).isEmpty())
            return;
        far.Send(":ANSW"); // cut short: this request is not owed an answer
        if (far.ReadRequest(3000).isEmpty()) // the repeat
            return;
        far.Send(kAnswerA);
        std::this_thread::sleep_for(milliseconds(kTimeoutMs / 2));
        far.Send(kAnswerA);
        if (far.ReadRequest(3000) == kRequestB)
            far.Send(kAnswerB);
    });
    EXPECT_TRUE(line->Exchange(kRequestA, kAnswerA.size(), kTimeoutMs).timedOut);
    const LineExchange repeat = line->Exchange(kRequestA, kAnswerA.size(), kTimeoutMs);
    EXPECT_TRUE(repeat.answer.isEmpty());
    EXPECT_EQ(repeat.lateAnswers, 2);
    // Quiet after B's answer: it counts.
    const LineExchange b = line->Exchange(kRequestB, kAnswerB.size(), kTimeoutMs);
    EXPECT_EQ(b.answer, kAnswerB);
    EXPECT_EQ(b.lateAnswers, 0);
}

// Where characters take time on the wire, an answer arriving before the request can have left
// was already on its way: it is dropped, and the request's own answer waited for.
TEST_F(LineRules, AnAnswerBeginningBeforeTheRequestLeftTheWireIsStale)
{
    std::unique_ptr<Line> line = OpenLine<TimedPty>(far);
    far.Play([&] {
        if (far.ReadRequest(2000).isEmpty())
            return;
        far.Send(kAnswerA); // at once: 12 characters at 1 ms have not left yet
        std::this_thread::sleep_for(milliseconds(40));
        far.Send(kAnswerB);
    });
    const LineExchange b = line->Exchange(kRequestB, kAnswerB.size(), 1000);
    EXPECT_EQ(b.answer, kAnswerB);
    EXPECT_EQ(b.lateAnswers, 1);
    EXPECT_FALSE(b.timedOut);
}

// A line that never stops talking is reported lost, in bounded time, instead of holding the
// poll loop.
TEST_F(LineRules, ALineThatNeverGoesQuietIsLostInBoundedTime)
{
    std::unique_ptr<Line> line = OpenLine(far);
    far.Play([&] {
        if (far.ReadRequest(2000).isEmpty())
            return;
        for (int i = 0; i < 1000 && !far.Stopping(); ++i) {
            far.Send(":NOISE\r\n");
            std::this_thread::sleep_for(milliseconds(10));
        }
    });
    line->Exchange(kRequestA, kAnswerA.size(), kTimeoutMs);
    line->AnswerRefused(); // the noise taken for an answer was refused: the line must go quiet
    QElapsedTimer clock;
    clock.start();
    const LineExchange b = line->Exchange(kRequestB, kAnswerB.size(), kTimeoutMs);
    EXPECT_TRUE(b.lost);
    EXPECT_FALSE(b.sent);
    EXPECT_TRUE(line->ErrorString().contains(QStringLiteral("does not go quiet")))
        << line->ErrorString().toStdString();
    EXPECT_LT(clock.elapsed(), (Line::kQuietLimitWindows + 5) * kTimeoutMs);
}

} // namespace
