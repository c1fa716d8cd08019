#include "host/bench/stations_bench.h"

#include "host/bench/bench_child.h"
#include "host/driver/driver_api.h"
#include "host/items/items.h"
#include "host/line/line.h"
#include "host/poll/poll_session.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

namespace {

// What one pass measured.
struct StationsPass
{
    double scansPerSecond = 0; // over the whole pass
    double betweenProbes = 0; // with the probes' time left out
    qint64 probes = 0;
    double probeMs = 0; // the line's time in probes (each about one timeout)
    double markedAfterMs = -1; // a station falling silent: how long until it was marked
};

bool ItemsOf(DriverApi &api, const QList<int> &stations, QList<Item> *items, QString *error)
{
    ItemOptions options;
    options.multiStation = true;
    for (int station : stations) {
        Item item;
        if (!ParseItem(api, QStringLiteral("%1/D0:8").arg(station), options, &item, error))
            return false;
        items->append(item);
    }
    return true;
}

StationStatus StatusOf(const PollSession &session, int station)
{
    for (const StationStatus &s : session.Stations().Statuses()) {
        if (s.station == station)
            return s;
    }
    return StationStatus();
}

template<typename Pred> bool WaitFor(Pred pred, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > ms)
            return false;
        QThread::msleep(2);
    }
    return true;
}

// Polls `stations` for the pass; `dead` (0: none) is absent or, with `silenceFile`, falls
// silent once the pass is warm.
bool RunPass(DriverApi &api, const StationsBenchOptions &options, const QString &device,
             const QList<int> &stations, int dead, const QString &silenceFile, StationsPass *pass,
             QString *error)
{
    PollSettings settings;
    settings.line.port = device;
    settings.multiStation = true;
    settings.timeoutMs = options.timeoutMs;
    settings.retries = options.retries;
    PollSession session(api, settings);
    QList<Item> items;
    if (!ItemsOf(api, stations, &items, error))
        return false;
    session.SetItems(items);
    if (!session.Start(error))
        return false;
    const int settleMs = 20 * options.timeoutMs * (options.retries + 1) + 5000;
    if (!WaitFor([&] { return session.Scans() >= 20; }, settleMs)) {
        *error = QStringLiteral("no scans on %1").arg(device);
        return false;
    }
    if (dead) {
        QElapsedTimer marked;
        marked.start();
        if (!silenceFile.isEmpty()) {
            QFile f(silenceFile);
            if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray::number(dead)) < 0) {
                *error = QStringLiteral("cannot write %1").arg(silenceFile);
                return false;
            }
        }
        if (!WaitFor([&] { return StatusOf(session, dead).state == StationState::NoAnswer; },
                     settleMs)) {
            *error = QStringLiteral("station %1 was never marked").arg(dead);
            return false;
        }
        if (!silenceFile.isEmpty())
            pass->markedAfterMs = static_cast<double>(marked.nsecsElapsed()) / 1e6;
        // What the timeouts before the marking may still owe the line is waited out.
        QThread::msleep(static_cast<unsigned long>(Line::kLateLimitTimeouts * options.timeoutMs));
    }
    const qint64 probesBefore = dead ? StatusOf(session, dead).probes : 0;
    const Micros probeUsBefore = dead ? StatusOf(session, dead).probeUs : 0;
    const qint64 scansBefore = session.Scans();
    QElapsedTimer t;
    t.start();
    QThread::msleep(static_cast<unsigned long>(options.seconds * 1000));
    const double seconds = static_cast<double>(t.nsecsElapsed()) / 1e9;
    const qint64 scans = session.Scans() - scansBefore;
    pass->probes = dead ? StatusOf(session, dead).probes - probesBefore : 0;
    pass->probeMs
        = dead ? static_cast<double>(StatusOf(session, dead).probeUs - probeUsBefore) / 1000.0 : 0;
    session.Stop();
    pass->scansPerSecond = static_cast<double>(scans) / seconds;
    const double live = seconds - pass->probeMs / 1000.0;
    pass->betweenProbes = live > 0 ? static_cast<double>(scans) / live : 0;
    return true;
}

void PrintPass(QTextStream &out, const char *name, const StationsPass &p, double alone, bool dead)
{
    out << QStringLiteral("  %1  %2 scans/s")
               .arg(QLatin1String(name), -34)
               .arg(p.scansPerSecond, 8, 'f', 0);
    if (dead) {
        out << QStringLiteral(", %1 scans/s between probes (%2 % of alone), %3 probes, %4 ms in "
                              "probes")
                   .arg(p.betweenProbes, 0, 'f', 0)
                   .arg(alone > 0 ? 100.0 * p.betweenProbes / alone : 0, 0, 'f', 1)
                   .arg(p.probes)
                   .arg(p.probeMs, 0, 'f', 0);
        if (p.markedAfterMs >= 0)
            out << QStringLiteral(", marked after %1 ms").arg(p.markedAfterMs, 0, 'f', 0);
    }
    out << '\n';
}

} // namespace

bool RunStationsBench(DriverApi &api, const StationsBenchOptions &options, QTextStream &out,
                      QString *error)
{
    QTemporaryDir dir;
    const QString silence = dir.filePath(QStringLiteral("silent"));
    BenchChild sim;
    QString pty;
    if (!sim.Start(options.program,
                   { QStringLiteral("sim"), QStringLiteral("--pty"), QStringLiteral("--stations"),
                     QStringLiteral("1,2,3,4"), QStringLiteral("--silence-file"), silence },
                   QStringLiteral("^(/dev/\\S+)$"), &pty, error))
        return false;
    out << QStringLiteral("multi-drop line: dvp sim --pty --stations 1,2,3,4, 8 registers a "
                          "station, timeout %1 ms, retries %2, best of 3 passes of %3 s\n")
               .arg(options.timeoutMs)
               .arg(options.retries)
               .arg(options.seconds);
    // Other work on the machine shows as slow passes: each pass runs three times, interleaved
    // with the others, and the best of its three counts.
    StationsPass four, five, three, stalled;
    const auto keepBest = [](StationsPass *best, const StationsPass &p) {
        if (p.scansPerSecond > best->scansPerSecond)
            *best = p;
    };
    for (int round = 0; round < 3; ++round) {
        StationsPass p4, p5, p3, ps;
        if (!RunPass(api, options, pty, { 1, 2, 3, 4 }, 0, QString(), &p4, error)
            || !RunPass(api, options, pty, { 1, 2, 3, 4, 5 }, 5, QString(), &p5, error)
            || !RunPass(api, options, pty, { 1, 2, 3 }, 0, QString(), &p3, error)
            || !RunPass(api, options, pty, { 1, 2, 3, 4 }, 4, silence, &ps, error))
            return false;
        QFile::remove(silence);
        keepBest(&four, p4);
        keepBest(&five, p5);
        keepBest(&three, p3);
        keepBest(&stalled, ps);
    }
    QFile::remove(silence);
    PrintPass(out, "stations 1..4", four, four.scansPerSecond, false);
    PrintPass(out, "stations 1..4, 5 absent", five, four.scansPerSecond, true);
    PrintPass(out, "stations 1..3", three, three.scansPerSecond, false);
    PrintPass(out, "stations 1..3, 4 silent mid-run", stalled, three.scansPerSecond, true);
    out << QStringLiteral("bench-stations: alone_4=%1 absent_5=%2 absent_5_between_probes=%3 "
                          "alone_3=%4 stalled_4=%5 stalled_4_between_probes=%6\n")
               .arg(four.scansPerSecond, 0, 'f', 0)
               .arg(five.scansPerSecond, 0, 'f', 0)
               .arg(five.betweenProbes, 0, 'f', 0)
               .arg(three.scansPerSecond, 0, 'f', 0)
               .arg(stalled.scansPerSecond, 0, 'f', 0)
               .arg(stalled.betweenProbes, 0, 'f', 0);
    return true;
}
