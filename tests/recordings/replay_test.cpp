// Recording and replay, end to end with the real programs: `dvp sim` on a pty misbehaving on
// demand, `dvp poll --record` against it, `dvp replay` of the file against the built library;
// then the same recording edited by one answer, and recordings spoilt in the ways files get
// spoilt.

#include "protocol/encoding.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>

namespace {

const QString kDvp = QStringLiteral(DVP_COMMAND_PATH);
const QString kLibrary = QStringLiteral(DVP_LIBRARY_PATH);

struct ProcessRun
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

ProcessRun RunDvp(const QStringList &args, int timeoutMs = 120000)
{
    QProcess p;
    p.start(kDvp, args);
    ProcessRun r;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        r.err = "timed out";
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// The last line of output that is a JSON object with "values".
QJsonObject LastValues(const QByteArray &out)
{
    QJsonObject values;
    for (const QByteArray &line : out.split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.contains(QLatin1String("values")))
            values = o.value(QLatin1String("values")).toObject();
    }
    return values;
}

QList<QByteArray> ReadLines(const QString &path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    QList<QByteArray> lines = f.readAll().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

void WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

QByteArray JoinLines(const QList<QByteArray> &lines)
{
    QByteArray out;
    for (const QByteArray &line : lines)
        out += line + '\n';
    return out;
}

QJsonObject Object(const QByteArray &line)
{
    return QJsonDocument::fromJson(line).object();
}

QByteArray Line(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// A Modbus ASCII frame with the message bytes `message` and a correct LRC.
QByteArray Frame(const QByteArray &message)
{
    QByteArray f(":");
    for (const char b : message)
        AppendHexByte(f, static_cast<std::uint8_t>(b));
    AppendHexByte(f, ComputeLrc(message));
    return f + "\r\n";
}

// The message bytes of a frame (LRC left out).
QByteArray Message(const QByteArray &frame)
{
    QByteArray bytes;
    for (int pos = 1; pos + 2 < frame.size() - 3; pos += 2)
        bytes.append(static_cast<char>(HexByteAt(frame, pos)));
    return bytes;
}

// The simulated PLC as its own process on a pty.
class SimProcess
{
public:
    bool Start(const QStringList &args)
    {
        m_process.start(kDvp,
                        QStringList { QStringLiteral("sim"), QStringLiteral("--pty") } + args);
        if (!m_process.waitForStarted(10000))
            return false;
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(10000))
                return false;
        }
        m_device = QString::fromLocal8Bit(m_process.readLine()).trimmed();
        return !m_device.isEmpty();
    }
    ~SimProcess()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    QString Device() const { return m_device; }

private:
    QProcess m_process;
    QString m_device;
};

const QStringList kItems { QStringLiteral("D100:4"),  QStringLiteral("32CV200"),
                           QStringLiteral("X17"),     QStringLiteral("M1535:4"),
                           QStringLiteral("D4095:2"), QStringLiteral("Y0:8") };

// One live session against a simulator dropping, spoiling and delaying a few answers, made
// once for every test here.
class ReplayTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_dir = new QTemporaryDir;
        s_recording = s_dir->filePath(QStringLiteral("live.jsonl"));
        SimProcess sim;
        ASSERT_TRUE(sim.Start({ QStringLiteral("--seed"),    QStringLiteral("11"),
                                QStringLiteral("--drop"),    QStringLiteral("0.05"),
                                QStringLiteral("--corrupt"), QStringLiteral("0.05"),
                                QStringLiteral("--late"),    QStringLiteral("0.05"),
                                QStringLiteral("--late-ms"), QStringLiteral("400"),
                                QStringLiteral("--set"),     QStringLiteral("D100:4=1234"),
                                QStringLiteral("--set"),     QStringLiteral("32CV200=70000"),
                                QStringLiteral("--set"),     QStringLiteral("X17=1"),
                                QStringLiteral("--set"),     QStringLiteral("M1536=1"),
                                QStringLiteral("--set"),     QStringLiteral("D4096=4096"),
                                QStringLiteral("--set"),     QStringLiteral("Y3=1") }));
        s_live = new ProcessRun(RunDvp(
            QStringList { QStringLiteral("poll"), QStringLiteral("--port"), sim.Device(),
                          QStringLiteral("--driver"), kLibrary, QStringLiteral("--timeout-ms"),
                          QStringLiteral("250"), QStringLiteral("--json"), QStringLiteral("-q"),
                          QStringLiteral("--scans"), QStringLiteral("40"),
                          QStringLiteral("--record"), s_recording, QStringLiteral("--write"),
                          QStringLiteral("D102=5"), QStringLiteral("--read-once"),
                          QStringLiteral("D103") }
            + kItems));
    }
    static void TearDownTestSuite()
    {
        delete s_live;
        delete s_dir;
    }

    static ProcessRun Replay(const QString &file, const QStringList &more = QStringList())
    {
        return RunDvp(QStringList { QStringLiteral("replay"), QStringLiteral("--driver"), kLibrary }
                      + more + QStringList { file });
    }

    // The recording with one line changed by `edit`; the line's number (1-based) in *line.
    static QString Edited(const QString &name, const std::function<bool(QJsonObject &)> &pick,
                          const std::function<void(QJsonObject &)> &edit, int *line = nullptr)
    {
        QList<QByteArray> lines = ReadLines(s_recording);
        // The last line `pick` takes, so no later answer undoes the edit.
        for (int i = lines.size() - 1; i >= 0; --i) {
            QJsonObject o = Object(lines.at(i));
            if (!pick(o))
                continue;
            edit(o);
            lines[i] = Line(o);
            if (line)
                *line = i + 1;
            break;
        }
        const QString path = s_dir->filePath(name);
        WriteFile(path, JoinLines(lines));
        return path;
    }

    static QTemporaryDir *s_dir;
    static QString s_recording;
    static ProcessRun *s_live;
};

QTemporaryDir *ReplayTest::s_dir = nullptr;
QString ReplayTest::s_recording;
ProcessRun *ReplayTest::s_live = nullptr;

// An accepted answer to the read of D100..D103.
bool IsD100Answer(QJsonObject &o)
{
    return o.value(QLatin1String("type")).toString() == QLatin1String("tx")
        && o.value(QLatin1String("request")).toString().startsWith(QLatin1String(":01031064"))
        && o.value(QLatin1String("result")).toInt() == 1;
}

QByteArray Answer(const QJsonObject &o)
{
    return o.value(QLatin1String("answer")).toString().toLatin1();
}

void SetAnswer(QJsonObject &o, const QByteArray &answer)
{
    o.insert(QStringLiteral("answer"), QString::fromLatin1(answer));
}

TEST_F(ReplayTest, LiveSessionWithFaultsReplaysToTheSameMirror)
{
    ASSERT_TRUE(s_live->exitCode == 0 || s_live->exitCode == 1) << s_live->err.toStdString();
    const QJsonObject live = LastValues(s_live->out);
    ASSERT_FALSE(live.isEmpty()) << s_live->out.toStdString();
    EXPECT_EQ(live.value(QLatin1String("D100")).toInt(), 1234);
    EXPECT_EQ(live.value(QLatin1String("D102")).toInt(), 5);

    // The faults did happen: answers refused and repeated are in the file.
    int refused = 0;
    int transactions = 0;
    for (const QByteArray &line : ReadLines(s_recording)) {
        const QJsonObject o = Object(line);
        if (o.value(QLatin1String("type")).toString() != QLatin1String("tx"))
            continue;
        ++transactions;
        refused += o.value(QLatin1String("result")).toInt() != 1;
    }
    EXPECT_GT(refused, 0);

    const ProcessRun replay = Replay(s_recording);
    EXPECT_EQ(replay.exitCode, 0) << replay.out.toStdString() << replay.err.toStdString();
    EXPECT_FALSE(replay.out.contains("DIVERGENCE")) << replay.out.toStdString();
    EXPECT_TRUE(
        replay.out.contains("--- replay: " + QByteArray::number(transactions) + " transactions"))
        << replay.out.toStdString();
    EXPECT_EQ(LastValues(replay.out), live);
}

TEST_F(ReplayTest, UntilStopsAtTheTransactionAndShowsTheMirrorThere)
{
    const ProcessRun replay = Replay(
        s_recording, { QStringLiteral("--until"), QStringLiteral("1"), QStringLiteral("--trace") });
    EXPECT_EQ(replay.exitCode, 0) << replay.out.toStdString();
    // The write queued first is the first transaction; nothing has been read yet.
    EXPECT_TRUE(replay.out.contains("#1 -> :01101066000102000571\\r\\n"))
        << replay.out.toStdString();
    EXPECT_FALSE(replay.out.contains("#2 ->"));
    const QJsonObject values = LastValues(replay.out);
    EXPECT_EQ(values.value(QLatin1String("D102")).toInt(), 5);
    EXPECT_EQ(values.value(QLatin1String("D100")).toInt(), 0);
}

// One answer edited: a change the driver must take changes exactly that value; a change it
// must refuse makes the replay diverge exactly there.
struct AnswerEdit
{
    const char *name;
    std::function<QByteArray(const QByteArray &)> edit;
    bool diverges;
    int d100; // D100 at the end when it does not diverge
};

TEST_F(ReplayTest, AnAnswerEditedDivergesThereOrChangesItsValue)
{
    const AnswerEdit rows[] = {
        { "data word D100 0x04D2 -> 0x0009, LRC mended",
          [](const QByteArray &a) {
              QByteArray m = Message(a);
              m[3] = 0x00;
              m[4] = 0x09;
              return Frame(m);
          },
          false, 9 },
        { "data word D100 0x04D2 -> 0x0009, LRC as it was",
          [](const QByteArray &a) {
              QByteArray m = Message(a);
              m[3] = 0x00;
              m[4] = 0x09;
              return Frame(m).left(a.size() - 4) + a.right(4);
          },
          true, 0 },
        // The answer check refuses another station's answer, LRC or not.
        { "station 01 -> 02, LRC mended",
          [](const QByteArray &a) {
              QByteArray m = Message(a);
              m[0] = 0x02;
              return Frame(m);
          },
          true, 0 },
        { "station 01 -> 02, LRC as it was",
          [](const QByteArray &a) { return QByteArray(":02") + a.mid(3); }, true, 0 },
        { "last character cut", [](const QByteArray &a) { return a.left(a.size() - 1); }, true, 0 },
    };
    const QJsonObject live = LastValues(s_live->out);
    int n = 0;
    for (const AnswerEdit &row : rows) {
        SCOPED_TRACE(row.name);
        int line = 0;
        qint64 transaction = 0;
        QByteArray edited;
        const QString path = Edited(
            QStringLiteral("edit%1.jsonl").arg(n++), IsD100Answer,
            [&](QJsonObject &o) {
                edited = row.edit(Answer(o));
                SetAnswer(o, edited);
                transaction = o.value(QLatin1String("n")).toInt();
            },
            &line);
        ASSERT_GT(line, 0);
        const ProcessRun replay = Replay(path);
        if (row.diverges) {
            EXPECT_EQ(replay.exitCode, 1) << replay.out.toStdString();
            const QByteArray header = QStringLiteral("DIVERGENCE at transaction %1 (%2:%3)")
                                          .arg(transaction)
                                          .arg(path)
                                          .arg(line)
                                          .toUtf8();
            EXPECT_TRUE(replay.out.contains(header)) << replay.out.toStdString();
            EXPECT_TRUE(replay.out.contains("where the recording has 1 (accepted)"));
            continue;
        }
        EXPECT_EQ(replay.exitCode, 0) << replay.out.toStdString();
        QJsonObject expected = live;
        expected.insert(QStringLiteral("D100"), row.d100);
        EXPECT_EQ(LastValues(replay.out), expected) << replay.out.toStdString();
    }
}

TEST_F(ReplayTest, ARequestEditedShowsBothFramesDecoded)
{
    int line = 0;
    const QString path = Edited(
        QStringLiteral("request.jsonl"), IsD100Answer,
        [](QJsonObject &o) {
            // D101..D104 instead of D100..D103.
            o.insert(QStringLiteral("request"),
                     QString::fromLatin1(Frame(QByteArray::fromHex("010310650004"))));
        },
        &line);
    const ProcessRun replay = Replay(path);
    EXPECT_EQ(replay.exitCode, 1);
    EXPECT_TRUE(replay.out.contains(
        QStringLiteral(":%1): the driver asks to send another request").arg(line).toUtf8()))
        << replay.out.toStdString();
    EXPECT_TRUE(replay.out.contains("read D101 x4")) << replay.out.toStdString();
    EXPECT_TRUE(replay.out.contains("read D100 x4"));
    EXPECT_TRUE(replay.out.contains("Just before:"));
}

TEST_F(ReplayTest, AgainstTheSimulatorTheFirstFaultOfThePlcIsShown)
{
    // Up to the first answer the PLC spoilt, a sound simulated PLC is answered alike.
    qint64 firstFault = 0;
    for (const QByteArray &line : ReadLines(s_recording)) {
        const QJsonObject o = Object(line);
        if (o.value(QLatin1String("type")).toString() == QLatin1String("tx")
            && o.value(QLatin1String("result")).toInt() != 1) {
            firstFault = o.value(QLatin1String("n")).toInt();
            break;
        }
    }
    ASSERT_GT(firstFault, 0);
    const ProcessRun replay = Replay(s_recording, { QStringLiteral("--against-sim") });
    EXPECT_EQ(replay.exitCode, 1) << replay.out.toStdString();
    EXPECT_TRUE(replay.out.contains(
        QStringLiteral("DIVERGENCE at transaction %1 ").arg(firstFault).toUtf8()))
        << replay.out.toStdString();
    EXPECT_TRUE(replay.out.contains("simulator answer"));
    EXPECT_TRUE(replay.out.contains("answered otherwise than a sound simulated PLC"));
}

// A session without faults, recorded in parts of 4 KB: as one from its first part, or from any
// later part on its own.
TEST(ReplayParts, ARecordingInPartsReplaysAsOneOrFromAnyPart)
{
    QTemporaryDir dir;
    SimProcess sim;
    ASSERT_TRUE(sim.Start({ QStringLiteral("--set"), QStringLiteral("D0:8=77") }));
    const auto poll = [&](const QString &file, const QStringList &more) {
        return RunDvp(QStringList { QStringLiteral("poll"), QStringLiteral("--port"), sim.Device(),
                                    QStringLiteral("--driver"), kLibrary, QStringLiteral("--json"),
                                    QStringLiteral("-q"), QStringLiteral("--scans"),
                                    QStringLiteral("30"), QStringLiteral("--record"), file,
                                    QStringLiteral("--record-max-mb"), QStringLiteral("0.004"),
                                    QStringLiteral("--write"), QStringLiteral("D3=5"),
                                    QStringLiteral("D0:8"), QStringLiteral("M0:16") }
                      + more);
    };
    const QString file = dir.filePath(QStringLiteral("parts.jsonl"));
    const ProcessRun live = poll(file, {});
    ASSERT_EQ(live.exitCode, 0) << live.err.toStdString();
    ASSERT_TRUE(QFile::exists(file + QStringLiteral(".2")));
    const QJsonObject liveValues = LastValues(live.out);
    EXPECT_EQ(liveValues.value(QLatin1String("D3")).toInt(), 5);
    int transactions = 0;
    for (int part = 0; QFile::exists(part ? file + QStringLiteral(".%1").arg(part) : file);
         ++part) {
        const QString path = part ? file + QStringLiteral(".%1").arg(part) : file;
        const QList<QByteArray> lines = ReadLines(path);
        ASSERT_FALSE(lines.isEmpty());
        // The limit counts the lines after the session line; a part ends at a quiet point.
        EXPECT_LE(QFileInfo(path).size() - lines.first().size(), 4194 + 1024) << path.toStdString();
        for (const QByteArray &line : lines)
            transactions += line.contains("\"type\":\"tx\"");
        if (part > 0) {
            // Each later part opens with the session line and the rebuild it starts at.
            EXPECT_TRUE(Object(lines.first()).value(QLatin1String("standalone")).toBool());
            EXPECT_EQ(Object(lines.value(1)).value(QLatin1String("type")).toString(),
                      QStringLiteral("rebuild"));
        }
    }

    const QStringList replay { QStringLiteral("replay"), QStringLiteral("--driver"), kLibrary };
    const ProcessRun whole = RunDvp(replay + QStringList { file });
    EXPECT_EQ(whole.exitCode, 0) << whole.out.toStdString() << whole.err.toStdString();
    EXPECT_TRUE(
        whole.out.contains("--- replay: " + QByteArray::number(transactions) + " transactions"))
        << whole.out.toStdString();
    EXPECT_EQ(LastValues(whole.out), liveValues);

    // A middle part alone: from an empty mirror, its own reads bring every polled value; the
    // written D3 is read back from the PLC.
    const ProcessRun middle = RunDvp(replay + QStringList { file + QStringLiteral(".1") });
    EXPECT_EQ(middle.exitCode, 0) << middle.out.toStdString() << middle.err.toStdString();
    EXPECT_TRUE(middle.out.contains("from part 1 on")) << middle.out.toStdString();
    EXPECT_FALSE(middle.out.contains("DIVERGENCE"));
    EXPECT_EQ(LastValues(middle.out), liveValues);

    // A sound PLC answers as a sound simulated one: other values, the same results.
    const ProcessRun sound = RunDvp(replay + QStringList { QStringLiteral("--against-sim"), file });
    EXPECT_EQ(sound.exitCode, 0) << sound.out.toStdString();
    EXPECT_TRUE(sound.out.contains("answers of the simulator that differ from the recorded ones"))
        << sound.out.toStdString();
    EXPECT_EQ(LastValues(sound.out).value(QLatin1String("D0")).toInt(), 0);

    // Keeping the last part only: the older ones are deleted, the last replays on its own.
    const QString kept = dir.filePath(QStringLiteral("kept.jsonl"));
    ASSERT_EQ(poll(kept, { QStringLiteral("--record-keep"), QStringLiteral("1") }).exitCode, 0);
    EXPECT_FALSE(QFile::exists(kept));
    EXPECT_FALSE(QFile::exists(kept + QStringLiteral(".1")));
    const QStringList left = QDir(dir.path()).entryList({ QStringLiteral("kept.jsonl.*") });
    ASSERT_EQ(left.size(), 1) << left.join(QLatin1Char(' ')).toStdString();
    const ProcessRun last = RunDvp(replay + QStringList { dir.filePath(left.first()) });
    EXPECT_EQ(last.exitCode, 0) << last.out.toStdString() << last.err.toStdString();
    EXPECT_FALSE(last.out.contains("DIVERGENCE"));
}

// The host's side of the recording edited: what the driver reports back must match it too.
struct HostSideEdit
{
    const char *name;
    const char *type; // the kind of line edited (the first of its kind)
    std::function<bool(QJsonObject &)> edit; // false: the line is removed
    const char *report;
};

TEST_F(ReplayTest, TheHostsSideEditedDivergesThere)
{
    const HostSideEdit rows[] = {
        { "the write's callback says given up", "callback",
          [](QJsonObject &o) {
              o.insert(QStringLiteral("status"), 2);
              return true;
          },
          "the driver's callback differs" },
        { "the write's callback removed", "callback", [](QJsonObject &) { return false; },
          "the driver's callback differs" },
        { "SetRegisterData returned another list size", "write",
          [](QJsonObject &o) {
              o.insert(QStringLiteral("result"), 7);
              return true;
          },
          "the host's call returns 1 where the recording has 7" },
        { "a poll with nothing to send before the first request", "tx",
          [](QJsonObject &o) {
              o.insert(QStringLiteral("poll"), o.value(QLatin1String("poll")).toInt() + 1);
              return true;
          },
          "the driver asks to send a request where it had nothing to send (poll 0)" },
        { "the first request's answer expected one character longer", "tx",
          [](QJsonObject &o) {
              o.insert(QStringLiteral("replyLength"),
                       o.value(QLatin1String("replyLength")).toInt() + 1);
              return true;
          },
          "the driver expects an answer of 17 characters where the recording has 18" },
        { "ReCreatReadVarList returned another block count", "rebuild",
          [](QJsonObject &o) {
              o.insert(QStringLiteral("result"), 1);
              return true;
          },
          "where the recording has 1" },
    };
    const QList<QByteArray> original = ReadLines(s_recording);
    int n = 0;
    for (const HostSideEdit &row : rows) {
        SCOPED_TRACE(row.name);
        QList<QByteArray> lines = original;
        int line = 0;
        for (int i = 0; i < lines.size() && !line; ++i) {
            QJsonObject o = Object(lines.at(i));
            if (o.value(QLatin1String("type")).toString() != QLatin1String(row.type))
                continue;
            line = i + 1;
            if (row.edit(o))
                lines[i] = Line(o);
            else
                lines.removeAt(i);
        }
        ASSERT_GT(line, 0);
        const QString path = s_dir->filePath(QStringLiteral("host%1.jsonl").arg(n++));
        WriteFile(path, JoinLines(lines));
        const ProcessRun replay = Replay(path);
        EXPECT_EQ(replay.exitCode, 1) << replay.out.toStdString();
        EXPECT_TRUE(replay.out.contains(row.report)) << replay.out.toStdString();
        // The report names the line edited, or for a removed one where it was missed.
        EXPECT_TRUE(replay.out.contains(QStringLiteral("%1:").arg(path).toUtf8()))
            << replay.out.toStdString();
    }
}

// Callbacks are checked by the poll they carry: one the driver did not make at that poll, or
// one it made there and the recording lacks, diverges wherever in the file it stands.
struct CallbackEdit
{
    const char *name;
    // Edits the lines; returns the 1-based line the report names (0: none, no divergence).
    std::function<int(QList<QByteArray> &)> edit;
    const char *report;
};

int FirstLineOf(const QList<QByteArray> &lines, const char *type)
{
    for (int i = 0; i < lines.size(); ++i) {
        if (Object(lines.at(i)).value(QLatin1String("type")).toString() == QLatin1String(type))
            return i;
    }
    return -1;
}

int LastLineOf(const QList<QByteArray> &lines, const char *type)
{
    for (int i = lines.size() - 1; i >= 0; --i) {
        if (Object(lines.at(i)).value(QLatin1String("type")).toString() == QLatin1String(type))
            return i;
    }
    return -1;
}

// A copy of the first callback line with `polls` and status 2, put before the end line.
int AddGivenUpCallbackBeforeTheEnd(QList<QByteArray> &lines, qint64 polls)
{
    QJsonObject o = Object(lines.at(FirstLineOf(lines, "callback")));
    o.insert(QStringLiteral("status"), 2);
    if (polls >= 0)
        o.insert(QStringLiteral("polls"), polls);
    const int end = LastLineOf(lines, "end");
    lines.insert(end, Line(o));
    return end + 1;
}

qint64 LastPoll(const QList<QByteArray> &lines)
{
    return Object(lines.at(LastLineOf(lines, "tx"))).value(QLatin1String("poll")).toInt();
}

TEST_F(ReplayTest, CallbacksAreCheckedAtThePollTheyCarry)
{
    const CallbackEdit rows[] = {
        { "a second write callback, status 2, before the end line",
          [](QList<QByteArray> &l) { return AddGivenUpCallbackBeforeTheEnd(l, -1); },
          "recorded  callback tag" },
        { "a write callback, status 2, at the last transaction's answer, before the end line",
          [](QList<QByteArray> &l) { return AddGivenUpCallbackBeforeTheEnd(l, LastPoll(l) + 1); },
          "recorded  callback tag" },
        { "the first callback one poll later",
          [](QList<QByteArray> &l) {
              const int i = FirstLineOf(l, "callback");
              QJsonObject o = Object(l.at(i));
              o.insert(QStringLiteral("polls"), o.value(QLatin1String("polls")).toInt() + 1);
              l[i] = Line(o);
              // Missed at the next line, the transaction of that next poll.
              return i + 2;
          },
          "recorded  no callback" },
        { "the first callback moved past the last poll",
          [](QList<QByteArray> &l) {
              const int i = FirstLineOf(l, "callback");
              QJsonObject o = Object(l.at(i));
              o.insert(QStringLiteral("polls"), LastPoll(l) + 3);
              l[i] = Line(o);
              return i + 2;
          },
          "recorded  no callback" },
        // The live session polled on after its last transaction: not reached, so not checked.
        { "a callback after the last poll replayed",
          [](QList<QByteArray> &l) {
              AddGivenUpCallbackBeforeTheEnd(l, LastPoll(l) + 3);
              return 0;
          },
          "not checked (the recording does not reach their poll): 1" },
    };
    const QList<QByteArray> original = ReadLines(s_recording);
    int n = 0;
    for (const CallbackEdit &row : rows) {
        SCOPED_TRACE(row.name);
        QList<QByteArray> lines = original;
        const int line = row.edit(lines);
        const QString path = s_dir->filePath(QStringLiteral("callback%1.jsonl").arg(n++));
        WriteFile(path, JoinLines(lines));
        const ProcessRun replay = Replay(path);
        EXPECT_TRUE(replay.out.contains(row.report)) << replay.out.toStdString();
        if (line == 0) {
            EXPECT_EQ(replay.exitCode, 0) << replay.out.toStdString();
            continue;
        }
        EXPECT_EQ(replay.exitCode, 1) << replay.out.toStdString();
        EXPECT_TRUE(replay.out.contains(
            QStringLiteral("(%1:%2): the driver's callback differs").arg(path).arg(line).toUtf8()))
            << replay.out.toStdString();
    }
}

TEST_F(ReplayTest, ARecordingSavedByAWindowsEditorReplaysAsItWas)
{
    // A byte order mark before the first line and CR LF at the end of every line.
    QByteArray bytes("\xEF\xBB\xBF");
    for (const QByteArray &line : ReadLines(s_recording))
        bytes += line + "\r\n";
    const QString path = s_dir->filePath(QStringLiteral("windows.jsonl"));
    WriteFile(path, bytes);
    const ProcessRun replay = Replay(path);
    EXPECT_EQ(replay.exitCode, 0) << replay.out.toStdString() << replay.err.toStdString();
    EXPECT_TRUE(replay.err.isEmpty()) << replay.err.toStdString();
    EXPECT_EQ(LastValues(replay.out), LastValues(s_live->out));
}

// As a new user would: the demo with faults (its own driver, the library beside dvp), its write
// and one-shot read queued from the main thread while the poll thread runs, recorded and
// replayed.
TEST(ReplayDemo, TheDemoWithFaultsReplaysWithoutDivergence)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("demo.jsonl"));
    const ProcessRun demo = RunDvp({ QStringLiteral("demo"), QStringLiteral("--faults"),
                                     QStringLiteral("--seconds"), QStringLiteral("3"),
                                     QStringLiteral("--json"), QStringLiteral("--record"), file });
    ASSERT_TRUE(demo.exitCode == 0 || demo.exitCode == 1) << demo.err.toStdString();
    int writes = 0;
    int onceReads = 0;
    for (const QByteArray &line : ReadLines(file)) {
        writes += line.contains("\"type\":\"write\"");
        onceReads += line.contains("\"type\":\"readOnce\"");
    }
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(onceReads, 1);
    const ProcessRun replay
        = RunDvp({ QStringLiteral("replay"), QStringLiteral("--driver"), kLibrary, file });
    EXPECT_EQ(replay.exitCode, 0) << replay.out.toStdString() << replay.err.toStdString();
    EXPECT_TRUE(replay.out.contains("--- no divergence")) << replay.out.toStdString();
}

// A recording that cannot start stops the run before the line opens (exit 2); one that stops
// on the way lets polling go on and makes the run exit 1. Each row a command line.
struct RecordingFailure
{
    const char *name;
    // The arguments, given the simulator's device and a directory to record in.
    std::function<QStringList(const QString &device, const QString &dir)> args;
    int exitCode;
    const char *message;
};

TEST(RecordingFailures, ARecordingThatFailsFailsTheRun)
{
    QTemporaryDir dir;
    SimProcess sim;
    ASSERT_TRUE(sim.Start({ QStringLiteral("--set"), QStringLiteral("D0=7") }));
    const QStringList poll {
        QStringLiteral("poll"),   QStringLiteral("--driver"), kLibrary,
        QStringLiteral("--json"), QStringLiteral("-q"),       QStringLiteral("--timeout-ms"),
        QStringLiteral("200")
    };
    const RecordingFailure rows[] = {
        // A port that does not exist: the recording is refused before the line is tried.
        { "poll --once --record /dev/full --port /nonexistent",
          [&](const QString &, const QString &) {
              return poll
                  + QStringList { QStringLiteral("--once"),           QStringLiteral("--record"),
                                  QStringLiteral("/dev/full"),        QStringLiteral("--port"),
                                  QStringLiteral("/nonexistent/tty"), QStringLiteral("D0") };
          },
          2, "dvp poll: writing the recording /dev/full failed: No space left on device" },
        { "demo --seconds 1 --record /dev/full",
          [](const QString &, const QString &) {
              return QStringList { QStringLiteral("demo"),     QStringLiteral("--seconds"),
                                   QStringLiteral("1"),        QStringLiteral("--json"),
                                   QStringLiteral("--record"), QStringLiteral("/dev/full") };
          },
          2, "dvp demo: writing the recording /dev/full failed: No space left on device" },
        { "poll --scans 60 --record-max-mb 0.002 with FILE.1 a directory",
          [&](const QString &device, const QString &in) {
              const QString file = in + QStringLiteral("/parts.jsonl");
              QDir().mkpath(file + QStringLiteral(".1"));
              return poll
                  + QStringList { QStringLiteral("--scans"),
                                  QStringLiteral("60"),
                                  QStringLiteral("--record"),
                                  file,
                                  QStringLiteral("--record-max-mb"),
                                  QStringLiteral("0.002"),
                                  QStringLiteral("--port"),
                                  device,
                                  QStringLiteral("D0") };
          },
          1, ".1: Is a directory" },
    };
    int n = 0;
    for (const RecordingFailure &row : rows) {
        SCOPED_TRACE(row.name);
        const QString in = dir.filePath(QString::number(n++));
        ASSERT_TRUE(QDir().mkpath(in));
        const ProcessRun run = RunDvp(row.args(sim.Device(), in));
        EXPECT_EQ(run.exitCode, row.exitCode) << run.out.toStdString() << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(row.message)) << run.err.toStdString();
        if (row.exitCode == 2) {
            // Nothing was polled: the line was never opened.
            EXPECT_FALSE(run.out.contains("\"values\"")) << run.out.toStdString();
            EXPECT_EQ(run.err.count('\n'), 1) << run.err.toStdString();
            continue;
        }
        // Polling went on to the end without the recording, and says how it ended.
        EXPECT_EQ(LastValues(run.out).value(QLatin1String("D0")).toInt(), 7);
        EXPECT_TRUE(run.out.contains("\"scans\":60")) << run.out.toStdString();
        EXPECT_TRUE(run.out.contains("\"exitCode\":1")) << run.out.toStdString();
        EXPECT_TRUE(run.err.contains("dvp: the recording stopped after transaction "))
            << run.err.toStdString();
    }
}

// The run stops while a write is on the line, its answer 3 s away: the request went out, so the
// recording holds it, and the replay ends there without divergence, saying it was cut short.
TEST(RecordingStop, ARequestOnTheLineAtTheStopIsRecordedAndReplayed)
{
    QTemporaryDir dir;
    SimProcess sim;
    ASSERT_TRUE(sim.Start({ QStringLiteral("--delay-ms"), QStringLiteral("3000") }));
    const QString file = dir.filePath(QStringLiteral("stop.jsonl"));
    const ProcessRun live = RunDvp(
        { QStringLiteral("poll"), QStringLiteral("--driver"), kLibrary, QStringLiteral("--port"),
          sim.Device(), QStringLiteral("--timeout-ms"), QStringLiteral("5000"),
          QStringLiteral("--seconds"), QStringLiteral("1"), QStringLiteral("--write"),
          QStringLiteral("D100=5"), QStringLiteral("--record"), file, QStringLiteral("D0") });
    EXPECT_EQ(live.exitCode, 1) << live.out.toStdString() << live.err.toStdString();
    QJsonObject last;
    for (const QByteArray &line : ReadLines(file)) {
        const QJsonObject o = Object(line);
        if (o.value(QLatin1String("type")).toString() == QLatin1String("tx"))
            last = o;
    }
    EXPECT_EQ(last.value(QLatin1String("request")).toString(),
              QStringLiteral(":01101064000102000573\r\n"));
    EXPECT_TRUE(last.value(QLatin1String("timedOut")).toBool());
    const ProcessRun replay
        = RunDvp({ QStringLiteral("replay"), QStringLiteral("--driver"), kLibrary, file });
    EXPECT_EQ(replay.exitCode, 0) << replay.out.toStdString() << replay.err.toStdString();
    EXPECT_TRUE(replay.out.contains("--- transaction 1 ended ")) << replay.out.toStdString();
    EXPECT_TRUE(replay.out.contains("the session stopped while the request was on the line"));
}

// A spoilt recording: one message naming the file and line, exit 2; a cut last line is how a
// session ends when the machine dies, so it is skipped with a warning.
struct Spoilt
{
    const char *name;
    std::function<void(QList<QByteArray> &)> spoil;
    QByteArray lastLineCut; // bytes of the last line kept, without its LF
    int exitCode;
    const char *message; // "@" stands for the line number
    int line; // the line the message names; 0 for the last line
};

TEST_F(ReplayTest, SpoiltRecordingsGiveOneMessageWithTheLineNumber)
{
    const Spoilt rows[] = {
        { "line 3 is not JSON",
          [](QList<QByteArray> &l) { l[2] = R"({"type":"tx","n":1,"request":":0103)"; }, "", 2,
          ":@: not JSON", 3 },
        { "a transaction without its result",
          [](QList<QByteArray> &l) {
              for (QByteArray &line : l) {
                  QJsonObject o = Object(line);
                  if (o.value(QLatin1String("type")).toString() == QLatin1String("tx")) {
                      o.remove(QStringLiteral("result"));
                      line = Line(o);
                      return;
                  }
              }
          },
          "", 2, ":@: \"tx\" line: field \"result\" is missing", -1 },
        { "a newer format",
          [](QList<QByteArray> &l) {
              QJsonObject o = Object(l[0]);
              o.insert(QStringLiteral("format"), 2);
              l[0] = Line(o);
          },
          "", 2, ":@: the recording is in format 2, newer than this dvp reads", 1 },
        { "a kind of line from a newer format",
          [](QList<QByteArray> &l) { l.insert(4, R"({"type":"snapshot","tx":1})"); }, "", 2,
          ":@: unknown kind of line \"snapshot\"", 5 },
        { "an answer holding a character that is no byte",
          [](QList<QByteArray> &l) {
              for (QByteArray &line : l) {
                  QJsonObject o = Object(line);
                  if (o.value(QLatin1String("type")).toString() == QLatin1String("tx")) {
                      o.insert(QStringLiteral("answer"), QStringLiteral(":01\u20ac\r\n"));
                      line = Line(o);
                      return;
                  }
              }
          },
          "", 2, ":@: \"tx\" line: field \"answer\" holds a character that is not a byte", -1 },
        { "the end line missing and the last transaction cut in half",
          [](QList<QByteArray> &l) { l.removeLast(); }, "half", 0, ":@: the last line is cut short",
          0 },
    };
    const QList<QByteArray> original = ReadLines(s_recording);
    int n = 0;
    for (const Spoilt &row : rows) {
        SCOPED_TRACE(row.name);
        QList<QByteArray> lines = original;
        row.spoil(lines);
        int line = row.line;
        if (line < 0) {
            // The first transaction's line.
            for (int i = 0; i < original.size() && line < 0; ++i) {
                if (Object(original.at(i)).value(QLatin1String("type")).toString()
                    == QLatin1String("tx"))
                    line = i + 1;
            }
        }
        QByteArray bytes = JoinLines(lines);
        if (!row.lastLineCut.isEmpty()) {
            const QByteArray last = lines.last();
            bytes = JoinLines(lines.mid(0, lines.size() - 1)) + last.left(last.size() / 2);
            line = lines.size();
        }
        const QString path = s_dir->filePath(QStringLiteral("spoilt%1.jsonl").arg(n++));
        WriteFile(path, bytes);
        const ProcessRun replay = Replay(path);
        EXPECT_EQ(replay.exitCode, row.exitCode)
            << replay.out.toStdString() << replay.err.toStdString();
        const QByteArray message = QByteArray(row.message).replace('@', QByteArray::number(line));
        EXPECT_TRUE(replay.err.contains(path.toUtf8() + message)) << replay.err.toStdString();
        // One line, whatever went wrong.
        EXPECT_EQ(replay.err.count('\n'), 1) << replay.err.toStdString();
        if (row.exitCode == 0) {
            EXPECT_TRUE(replay.out.contains("the session was cut short"))
                << replay.out.toStdString();
        }
    }
}

// A whole number that does not fit its field is a bad recording, never cast to fit: each row
// edits the first line of its kind, the field given by its path, to the value given.
struct NumberEdit
{
    const char *name;
    const char *type;
    const char *path; // fields and list positions joined by dots
    double value;
    const char *message;
};

QJsonValue WithValue(const QJsonValue &at, const QStringList &path, const QJsonValue &value)
{
    if (path.isEmpty())
        return value;
    if (at.isArray()) {
        QJsonArray array = at.toArray();
        const int i = path.first().toInt();
        array[i] = WithValue(array.at(i), path.mid(1), value);
        return array;
    }
    QJsonObject object = at.toObject();
    object.insert(path.first(), WithValue(object.value(path.first()), path.mid(1), value));
    return object;
}

TEST_F(ReplayTest, AWholeNumberOutsideItsFieldsRangeIsABadRecording)
{
    const NumberEdit rows[] = {
        { "write \"address\":4294967396 (100 + 2^32)", "write", "address", 4294967396.0,
          "\"write\" line: field \"address\" is 4294967396, outside its range "
          "-2147483648..2147483647" },
        { "write \"count\":-2147483649", "write", "count", -2147483649.0,
          "\"write\" line: field \"count\" is -2147483649, outside" },
        { "callback \"status\":4294967297 (1 + 2^32)", "callback", "status", 4294967297.0,
          "\"callback\" line: field \"status\" is 4294967297, outside" },
        { "tx \"result\":4294967297 (1 + 2^32)", "tx", "result", 4294967297.0,
          "\"tx\" line: field \"result\" is 4294967297, outside" },
        { "tx \"replyLength\":-1", "tx", "replyLength", -1,
          "\"tx\" line: field \"replyLength\" is -1, outside its range 0..2147483647" },
        { "tx \"poll\":1e300", "tx", "poll", 1e300,
          "\"tx\" line: field \"poll\" is 1e+300, outside" },
        { "tx \"n\":2^53 + 2", "tx", "n", 9007199254740994.0,
          "\"tx\" line: field \"n\" is 9007199254740994, outside its range 1..9007199254740992" },
        { "readOnce \"var\".\"start\":4294967399 (103 + 2^32)", "readOnce", "var.start",
          4294967399.0, "\"readOnce\" line: in \"var\": field \"start\" is 4294967399, outside" },
        { "rebuild \"result\":4294967302 (6 + 2^32)", "rebuild", "result", 4294967302.0,
          "\"rebuild\" line: field \"result\" is 4294967302, outside" },
        { "session item 1 \"station\":257 (1 + 2^8)", "session", "items.0.station", 257,
          "session line: item 1 of \"items\": field \"station\" is 257, outside its range "
          "0..255" },
        { "session \"comInfo\".\"blockSize\":4294967312 (16 + 2^32)", "session",
          "comInfo.blockSize", 4294967312.0,
          "session line: in \"comInfo\": field \"blockSize\" is 4294967312, outside" },
        { "session \"comInfo\".\"hostReserved\"[4]:4294967296", "session", "comInfo.hostReserved.4",
          4294967296.0, "session line: in \"comInfo\": field \"hostReserved[4]\" is 4294967296" },
        { "session \"driver\".\"size\":-1", "session", "driver.size", -1,
          "session line: in \"driver\": field \"size\" is -1, outside" },
        { "end \"tx\":-1", "end", "tx", -1, "\"end\" line: field \"tx\" is -1, outside" },
    };
    const QList<QByteArray> original = ReadLines(s_recording);
    int n = 0;
    for (const NumberEdit &row : rows) {
        SCOPED_TRACE(row.name);
        QList<QByteArray> lines = original;
        const int i = FirstLineOf(lines, row.type);
        ASSERT_GE(i, 0);
        lines[i] = Line(WithValue(Object(lines.at(i)),
                                  QString::fromLatin1(row.path).split(QLatin1Char('.')), row.value)
                            .toObject());
        const QString path = s_dir->filePath(QStringLiteral("number%1.jsonl").arg(n++));
        WriteFile(path, JoinLines(lines));
        const ProcessRun replay = Replay(path);
        EXPECT_EQ(replay.exitCode, 2) << replay.out.toStdString() << replay.err.toStdString();
        EXPECT_TRUE(replay.err.contains(QStringLiteral("%1:%2: ").arg(path).arg(i + 1).toUtf8()
                                        + row.message))
            << replay.err.toStdString();
        EXPECT_EQ(replay.err.count('\n'), 1) << replay.err.toStdString();
    }
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
