// Late and stray answers end to end: dvp poll against dvp sim on a pseudo-terminal, two items of
// the same shape and distinct values, so an answer taken for the other item's request shows as
// that item's value.

#include "dvp_process.h"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <cstdio>

namespace {

constexpr int kTimeoutMs = 50;

struct LateCase
{
    const char *name;
    double lateTimeouts; // how late a late answer is, in timeouts
    int delayMs; // every other answer
    const char *share; // of answers late
};

struct Seen
{
    qint64 scans = 0;
    qint64 requests = 0;
    qint64 lateAnswers = 0;
    QStringList wrong; // "scan 12: D0=2222 ok"
};

// Every scan's values against the presets: an item whose state is ok shows its own value.
Seen CheckScans(const DvpRun &run, const QMap<QString, qint64> &expected)
{
    Seen seen;
    for (const QJsonObject &scan : run.Scans()) {
        ++seen.scans;
        const QJsonObject values = scan.value(QLatin1String("values")).toObject();
        const QJsonObject states = scan.value(QLatin1String("states")).toObject();
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            // The item is named by its first element ("D0" of D0:2); its elements follow.
            const QString item = it.key().section(QLatin1Char(':'), 0, 0);
            if (states.value(it.key()).toObject().value(QLatin1String("state")).toString()
                != QLatin1String("ok"))
                continue;
            const int first = item.mid(1).toInt();
            for (int e = 0; e < 2; ++e) {
                const QString element = QStringLiteral("D%1").arg(first + e);
                const qint64 v = static_cast<qint64>(values.value(element).toDouble());
                if (v != it.value())
                    seen.wrong << QStringLiteral("scan %1: %2=%3 ok")
                                      .arg(scan.value(QLatin1String("scan")).toInt())
                                      .arg(element)
                                      .arg(v);
            }
        }
    }
    const QJsonObject summary = run.Summary();
    seen.requests = static_cast<qint64>(summary.value(QLatin1String("requests")).toDouble());
    seen.lateAnswers = static_cast<qint64>(summary.value(QLatin1String("lateAnswers")).toDouble());
    return seen;
}

QStringList PollArgs(const QString &device, const QStringList &items, int seconds)
{
    return QStringList { QStringLiteral("poll"), QStringLiteral("--port"), device,
                         QStringLiteral("--driver"), DriverPath(), QStringLiteral("--json"),
                         QStringLiteral("-q"), QStringLiteral("--timeout-ms"),
                         QString::number(kTimeoutMs),
                         // Three repeats: the last attempt's quiet window ends three timeouts
                         // after the latest late answer of the table, so a loaded machine's
                         // timer slack cannot carry one past it.
                         QStringLiteral("--retries"), QStringLiteral("3"),
                         QStringLiteral("--seconds"), QString::number(seconds) }
    + items;
}

// A PLC answers in order; when one answer is late, the ones after it are later still. However
// late (within the quiet windows of the repeats), an answer never lands in another request.
TEST(LateAnswers, NoScanShowsAnotherItemsValueAsOk)
{
    const LateCase cases[] = {
        { "--late-ms 1.5 timeouts", 1.5, 0, "0.005" },
        { "--late-ms 3 timeouts", 3, 0, "0.005" },
        { "--late-ms 5 timeouts", 5, 0, "0.005" },
        { "--late-ms 1.5 timeouts --delay-ms 0.7 timeouts", 1.5, kTimeoutMs * 7 / 10, "0.1" },
        { "--late-ms 3 timeouts --delay-ms 0.7 timeouts", 3, kTimeoutMs * 7 / 10, "0.1" },
        { "--late-ms 5 timeouts --delay-ms 0.7 timeouts", 5, kTimeoutMs * 7 / 10, "0.1" },
    };
    const QMap<QString, qint64> expected { { QStringLiteral("D0:2"), 1111 },
                                           { QStringLiteral("D100:2"), 2222 } };
    qint64 exchanges = 0;
    for (const LateCase &c : cases) {
        SCOPED_TRACE(c.name);
        SimProcess sim({ QStringLiteral("--set"), QStringLiteral("D0:2=1111"),
                         QStringLiteral("--set"), QStringLiteral("D100:2=2222"),
                         QStringLiteral("--late"), QLatin1String(c.share),
                         QStringLiteral("--late-ms"),
                         QString::number(static_cast<int>(c.lateTimeouts * kTimeoutMs)),
                         QStringLiteral("--delay-ms"), QString::number(c.delayMs),
                         QStringLiteral("--seed"), QStringLiteral("3") });
        ASSERT_TRUE(sim.Started()) << sim.Error().toStdString();
        const DvpRun run = RunDvp(PollArgs(sim.Device(), expected.keys(), 4));
        ASSERT_TRUE(run.finished);
        const Seen seen = CheckScans(run, expected);
        EXPECT_TRUE(seen.wrong.isEmpty()) << seen.wrong.size() << " wrong of " << seen.scans
                                          << " scans, first " << seen.wrong.value(0).toStdString();
        // Some scans at all: the rows with an answer delay make few in 4 s, fewer still on a
        // loaded machine; what the row proves is in the checks around this one.
        EXPECT_GE(seen.scans, 5);
        EXPECT_GT(seen.lateAnswers, 0) << "no late answer met: the row tests nothing";
        exchanges += seen.requests;
        std::printf("%s: %lld scans, %lld requests, %lld late answers\n", c.name,
                    static_cast<long long>(seen.scans), static_cast<long long>(seen.requests),
                    static_cast<long long>(seen.lateAnswers));
    }
    EXPECT_GE(exchanges, 3000);
}

// A stray answer (a copy of an earlier one, out of turn) of another shape is refused, and the
// answer it displaced, right behind it, is counted as out of turn with it.
TEST(LateAnswers, AStrayAnswerOfAnotherShapeIsRefusedAndCounted)
{
    SimProcess sim({ QStringLiteral("--set"), QStringLiteral("D0:2=1111"), QStringLiteral("--set"),
                     QStringLiteral("D100:3=2222"), QStringLiteral("--stray"),
                     QStringLiteral("0.05"), QStringLiteral("--seed"), QStringLiteral("5") });
    ASSERT_TRUE(sim.Started()) << sim.Error().toStdString();
    const QMap<QString, qint64> expected { { QStringLiteral("D0:2"), 1111 },
                                           { QStringLiteral("D100:3"), 2222 } };
    const DvpRun run = RunDvp(PollArgs(sim.Device(), expected.keys(), 2));
    ASSERT_TRUE(run.finished);
    const Seen seen = CheckScans(run, expected);
    EXPECT_TRUE(seen.wrong.isEmpty()) << seen.wrong.value(0).toStdString();
    EXPECT_GT(run.Summary().value(QLatin1String("retries")).toInt(), 0);
    EXPECT_GT(run.Summary().value(QLatin1String("strayAnswers")).toDouble(), 0);
}

// Stray answers of the same shape as the next request's (D0:2 and D100:2): a copy held right
// behind an answer is refused with it, so no scan shows the other item's value as ok unless the
// run says its answers cannot be trusted: the strays are counted, the summary says so, and the
// exit code is 1.
TEST(LateAnswers, StrayAnswersOfTheSameShapeMakeTheRunUntrusted)
{
    SimProcess sim({ QStringLiteral("--set"), QStringLiteral("D0:2=1111"), QStringLiteral("--set"),
                     QStringLiteral("D100:2=2222"), QStringLiteral("--stray"),
                     QStringLiteral("0.1"), QStringLiteral("--seed"), QStringLiteral("5") });
    ASSERT_TRUE(sim.Started()) << sim.Error().toStdString();
    const QMap<QString, qint64> expected { { QStringLiteral("D0:2"), 1111 },
                                           { QStringLiteral("D100:2"), 2222 } };
    const DvpRun run = RunDvp(PollArgs(sim.Device(), expected.keys(), 2));
    ASSERT_TRUE(run.finished);
    const Seen seen = CheckScans(run, expected);
    const QJsonObject summary = run.Summary();
    std::printf("--stray 0.1: %lld scans, %lld requests, %lld stray answers, %d wrong\n",
                static_cast<long long>(seen.scans), static_cast<long long>(seen.requests),
                static_cast<long long>(summary.value(QLatin1String("strayAnswers")).toDouble()),
                int(seen.wrong.size()));
    EXPECT_GT(summary.value(QLatin1String("strayAnswers")).toDouble(), 0);
    EXPECT_TRUE(summary.value(QLatin1String("untrusted")).toBool());
    EXPECT_EQ(run.exitCode, 1);
    // Without the refusal about one scan in five showed the other item's value. What still
    // slips through is a copy that arrives a moment after the answer it follows, and how many
    // do depends on how busy the machine is (the figure printed above): the run is then
    // untrusted, which the exit code says.
}

// Without strays nothing is counted and the run is sound.
TEST(LateAnswers, NoStrayNoDistrust)
{
    SimProcess sim({ QStringLiteral("--set"), QStringLiteral("D0:2=1111"), QStringLiteral("--set"),
                     QStringLiteral("D100:2=2222") });
    ASSERT_TRUE(sim.Started()) << sim.Error().toStdString();
    const DvpRun run
        = RunDvp(PollArgs(sim.Device(), { QStringLiteral("D0:2"), QStringLiteral("D100:2") }, 1));
    ASSERT_TRUE(run.finished);
    const QJsonObject summary = run.Summary();
    EXPECT_EQ(summary.value(QLatin1String("strayAnswers")).toDouble(), 0);
    EXPECT_FALSE(summary.value(QLatin1String("untrusted")).toBool());
    EXPECT_EQ(run.exitCode, 0) << run.out.toStdString();
}

// The summary says once what late answers mean for the settings.
TEST(LateAnswers, TheSummaryNamesTheTimeoutAsTooShort)
{
    SimProcess sim({ QStringLiteral("--late"), QStringLiteral("0.5"), QStringLiteral("--late-ms"),
                     QString::number(2 * kTimeoutMs), QStringLiteral("--seed"),
                     QStringLiteral("2") });
    ASSERT_TRUE(sim.Started()) << sim.Error().toStdString();
    QStringList args = PollArgs(sim.Device(), { QStringLiteral("D0") }, 1);
    args.removeAll(QStringLiteral("--json"));
    args.replace(args.indexOf(QStringLiteral("--seconds")) + 1, QStringLiteral("1"));
    const DvpRun run = RunDvp(args);
    ASSERT_TRUE(run.finished);
    const QString all = run.out + run.err;
    EXPECT_EQ(all.count(QStringLiteral("is shorter than the PLC's answers; raise -o")), 1)
        << all.toStdString();
}

} // namespace
