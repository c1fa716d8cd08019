#include "host/sim/sim_server.h"

#include "host/sim/sim_channel.h"
#include "sim/line_text.h"
#include "sim/memory_item.h"

#include "protocol/encoding.h"

#include <QRegularExpression>
#include <algorithm>
#include <chrono>

namespace {

constexpr int kBitsPerCharacter = 10;
constexpr int kMaxPingAnswer = 65536;
constexpr int kLiveTickMs = 250;
// C200 passes 65535 within a few seconds, so 32-bit values show early.
constexpr std::uint32_t kLiveCounterStep = 4096;

qint64 MicrosecondsNow()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace

bool SimLog::Open(const QString &path, QString *error)
{
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        *error = QStringLiteral("cannot write the log %1: %2").arg(path, m_file.errorString());
        return false;
    }
    Line("# dvp sim log: MICROSECONDS rx|echo|tx FRAME, MICROSECONDS fault NAME FRAME, "
         "MICROSECONDS write STATION ELEMENT VALUE; FRAME escapes CR \\r, LF \\n, others \\xHH");
    return true;
}

void SimLog::Frame(const char *kind, const QByteArray &frame)
{
    if (IsOpen())
        Line(QByteArray::number(MicrosecondsNow()) + ' ' + kind + ' ' + EscapeLineText(frame));
}

void SimLog::FaultMet(LineFault fault, const QByteArray &request)
{
    if (IsOpen())
        Line(QByteArray::number(MicrosecondsNow()) + " fault " + FaultPlan::Name(fault) + ' '
             + EscapeLineText(request));
}

void SimLog::Write(const AppliedWrite &write)
{
    if (IsOpen())
        Line(QByteArray::number(MicrosecondsNow()) + " write " + QByteArray::number(write.station)
             + ' ' + ElementName(write.element).toLatin1() + ' ' + QByteArray::number(write.value));
}

void SimLog::Line(const QByteArray &text)
{
    m_file.write(text + '\n');
    m_file.flush();
}

SimServer::SimServer(PlcStations &stations, const SimBehaviour &behaviour, SimLog &log)
    : m_stations(stations)
    , m_behaviour(behaviour)
    , m_log(log)
    , m_faults(behaviour.seed, behaviour.rates)
{
    m_clock.start();
    if (m_behaviour.live) {
        QObject::connect(&m_liveTimer, &QTimer::timeout, [this] { LiveTick(); });
        m_liveTimer.start(kLiveTickMs);
    }
}

void SimServer::Attach(SimChannel *channel)
{
    channel->onReceived = [this, channel](const QByteArray &bytes) { Receive(channel, bytes); };
    QObject::connect(channel, &QObject::destroyed, [this, channel] {
        m_framers.remove(channel);
        m_outboxes.remove(channel);
    });
}

void SimServer::Receive(SimChannel *channel, const QByteArray &bytes)
{
    auto found = m_framers.find(channel);
    if (found == m_framers.end())
        found = m_framers.insert(channel, LineFramer(m_behaviour.pingPong));
    for (const QByteArray &frame : found->Push(bytes)) {
        if (frame.at(0) == '!')
            HandlePing(channel, frame);
        else
            HandleRequest(channel, frame);
    }
}

void SimServer::HandleRequest(SimChannel *channel, const QByteArray &frame)
{
    m_log.Frame("rx", frame);
    if (m_behaviour.echo) {
        channel->Send(frame);
        m_log.Frame("echo", frame);
    }
    switch (MutingOf(frame)) {
    case Muting::None:
        break;
    case Muting::Silent:
        m_log.Frame("silent", frame);
        return;
    case Muting::Refusing: {
        const QByteArray answer = EncodeRequest(
            HexByteAt(frame, 1), static_cast<std::uint8_t>(HexByteAt(frame, 3) | 0x80),
            QByteArray(1, '\x04'));
        SendLater(channel, answer, AnswerDelayMs(frame, answer, LineFault::None));
        return;
    }
    }
    const LineFault fault = m_faults.Next();
    const QByteArray answer = m_stations.Answer(frame, FaultPlan::SlaveFault(fault));
    for (const AppliedWrite &write : m_stations.TakeAppliedWrites())
        m_log.Write(write);
    if (fault != LineFault::None)
        m_log.FaultMet(fault, frame);
    if (answer.isEmpty())
        return;
    const int delayMs = AnswerDelayMs(frame, answer, fault);
    if (fault == LineFault::Stray && !OutboxOf(channel).lastSent.isEmpty())
        SendLater(channel, OutboxOf(channel).lastSent, delayMs);
    SendLater(channel, answer, delayMs);
}

SimServer::Muting SimServer::MutingOf(const QByteArray &frame)
{
    if (m_behaviour.silenceFile.isEmpty() || frame.size() < 5 || frame.at(0) != ':')
        return Muting::None;
    constexpr qint64 kRereadMs = 5;
    const qint64 nowMs = m_clock.elapsed();
    if (m_silenceReadMs < 0 || nowMs - m_silenceReadMs >= kRereadMs) {
        m_silenceReadMs = nowMs;
        m_silenced.clear();
        m_refusing.clear();
        QFile file(m_behaviour.silenceFile);
        if (file.open(QIODevice::ReadOnly)) {
            const QString text = QString::fromLatin1(file.readAll());
            for (const QString &word :
                 text.split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts)) {
                if (word.endsWith(QLatin1Char('!')))
                    m_refusing.append(word.chopped(1).toInt());
                else
                    m_silenced.append(word.toInt());
            }
        }
    }
    const int station = HexByteAt(frame, 1);
    return m_silenced.contains(station) ? Muting::Silent
        : m_refusing.contains(station)  ? Muting::Refusing
                                        : Muting::None;
}

void SimServer::HandlePing(SimChannel *channel, const QByteArray &line)
{
    // "!N" LF: N characters back, the last two CR LF; no Modbus, no delay, no fault.
    bool ok = false;
    const int wanted = line.mid(1, line.size() - 2).trimmed().toInt(&ok);
    if (!ok || wanted < 2 || wanted > kMaxPingAnswer)
        return;
    channel->Send(QByteArray(wanted - 2, 'P') + "\r\n");
}

int SimServer::AnswerDelayMs(const QByteArray &request, const QByteArray &answer, LineFault fault)
{
    int delay = fault == LineFault::Late ? m_behaviour.lateMs : m_behaviour.delayMs;
    if (m_behaviour.paceBaud > 0) {
        // Timers count whole milliseconds: the fraction is carried to the next answer, so
        // the line's pace stays right on average even where an answer takes 0.2 ms. A request
        // paced too arrives whole only after its own wire time, so its answer starts then.
        const qint64 chars = answer.size() + (m_behaviour.paceRequests ? request.size() : 0);
        const qint64 bits = chars * kBitsPerCharacter;
        m_paceCarryUs += bits * 1000000 / m_behaviour.paceBaud;
        const qint64 wholeMs = m_paceCarryUs / 1000;
        m_paceCarryUs -= wholeMs * 1000;
        delay += int(wholeMs);
    }
    return delay;
}

SimServer::Outbox &SimServer::OutboxOf(SimChannel *channel)
{
    auto found = m_outboxes.find(channel);
    if (found == m_outboxes.end()) {
        found = m_outboxes.insert(channel, Outbox());
        found->timer = new QTimer(channel);
        found->timer->setSingleShot(true);
        found->timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(found->timer, &QTimer::timeout, channel,
                         [this, channel] { SendDue(channel); });
    }
    return *found;
}

void SimServer::SendLater(SimChannel *channel, const QByteArray &answer, int delayMs)
{
    Outbox &box = OutboxOf(channel);
    if (box.answers.empty() && delayMs <= 0) {
        Transmit(channel, box, answer);
        return;
    }
    // Never before the answer ahead of it.
    qint64 due = m_clock.elapsed() + delayMs;
    if (!box.answers.empty())
        due = std::max(due, box.answers.back().first);
    box.answers.emplace_back(due, answer);
    if (box.answers.size() == 1)
        box.timer->start(int(due - m_clock.elapsed()));
}

void SimServer::SendDue(SimChannel *channel)
{
    Outbox &box = OutboxOf(channel);
    while (!box.answers.empty() && box.answers.front().first <= m_clock.elapsed()) {
        const QByteArray answer = box.answers.front().second;
        box.answers.pop_front();
        Transmit(channel, box, answer);
    }
    if (!box.answers.empty())
        box.timer->start(int(std::max<qint64>(0, box.answers.front().first - m_clock.elapsed())));
}

void SimServer::Transmit(SimChannel *channel, Outbox &box, const QByteArray &answer)
{
    channel->Send(answer);
    m_log.Frame("tx", answer);
    box.lastSent = answer;
}

void SimServer::LiveTick()
{
    const RegisterType *d = FindRegisterType(QStringLiteral("D"));
    const RegisterType *y = FindRegisterType(QStringLiteral("Y"));
    for (int station : m_stations.Stations()) {
        DvpMemory &memory = *m_stations.Memory(station);
        memory.SetWord(*d, 0, static_cast<std::uint16_t>(memory.Word(*d, 0) + 1));
        memory.SetBit(*y, 0, !memory.Bit(*y, 0));
        memory.SetCounter32(200, memory.Counter32(200) + kLiveCounterStep);
    }
}
