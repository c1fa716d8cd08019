// host/frame/ holds dvp frame alone, one user of host/decode/; no other folder includes it.

#include "host/commands.h"

#include "host/cli/console.h"
#include "host/cli/help_text.h"
#include "host/decode/frame_decoder.h"
#include "host/frame/frame_builder.h"

#include <QCommandLineParser>
#include <QFile>
#include <QTextStream>
#include <cstdio>

namespace {

// The frame token of a line of --trace or of the simulator's log: the first word starting
// with ":" (a frame that lost its ":" is given alone on the command line).
QString FrameToken(const QString &line)
{
    const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString &w : words) {
        if (w.startsWith(QLatin1Char(':')))
            return w;
    }
    return QString();
}

enum class Direction { Unknown, Request, Answer };

// "->" and "rx" mark requests, "<-" and "tx" answers, in --trace and in the simulator's log.
Direction DirectionOf(const QString &line)
{
    const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString &w : words) {
        if (w == QLatin1String("->") || w == QLatin1String("rx"))
            return Direction::Request;
        if (w == QLatin1String("<-") || w == QLatin1String("tx"))
            return Direction::Answer;
        if (w.startsWith(QLatin1Char(':')))
            break;
    }
    return Direction::Unknown;
}

void PrintDecoded(const QString &token, const DecodedFrame &f)
{
    QTextStream out(stdout);
    out << token << "   " << f.Describe() << "\n";
}

// The frames of --build, each with its decoding as a check and its LRC: "FRAME   st 1 fn 03
// read D100 x4, LRC ok (84)".
int PrintBuilt(const QString &command, const QString &request, const QString &stationText)
{
    bool ok = false;
    const int station = stationText.toInt(&ok);
    if (!ok || station < 0 || station > 247)
        return UsageError(command,
                          QStringLiteral("--station %1: expected 0 to 247").arg(stationText));
    QList<QByteArray> frames;
    QString error;
    if (!BuildFrames(request, station, &frames, &error))
        return UsageError(command, QStringLiteral("--build %1").arg(error));
    QTextStream out(stdout);
    for (const QByteArray &frame : frames) {
        const DecodedFrame f = DecodeFrame(frame);
        out << EscapeFrameText(frame) << "   " << f.Describe()
            << QStringLiteral(" (%1)").arg(f.lrc, 2, 16, QLatin1Char('0')).toUpper() << "\n";
    }
    return 0;
}

} // namespace

int RunFrame(const QStringList &args)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Decodes Modbus ASCII frames into their fields as DVP elements and checks their LRC.\n"
        "A frame is given as --trace and the simulator's log print it, CR as \\r and LF as \\n, "
        "e.g. ':01031064000187\\r\\n' (quote it for the shell). Given two frames, the second is "
        "decoded as the answer to the first. Without frames, reads lines of a --trace or "
        "`dvp sim --log` from standard input and decodes every answer against its request.\n"
        "With --build, prints the frame to send for a request written in words instead, LRC "
        "included, e.g. --build \"read D100 4\", --build \"write M0 1\"; paste it into a "
        "terminal program (CR LF ends it).\n\n"
        "Exit codes: 0 every frame well formed with a good LRC; 1 otherwise; 2 a usage error."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("frame"),
                                 QStringLiteral("a request, and optionally its answer"),
                                 QStringLiteral("[REQUEST [ANSWER]]"));
    parser.addOption({ QStringLiteral("build"),
                       QStringLiteral("the frames for REQUEST: \"read ITEM [COUNT]\" or \"write "
                                      "ITEM VALUE...\" (read D100 4, read X0 8, write D100 1 2 3, "
                                      "write M0 1, write 2/D10 0x1F); a range across M1536 or "
                                      "D4096 is two frames"),
                       QStringLiteral("REQUEST") });
    parser.addOption({ QStringLiteral("station"),
                       QStringLiteral("the station of --build without a \"N/\" prefix (default "
                                      "1; 0 broadcasts a write)"),
                       QStringLiteral("N"), QStringLiteral("1") });
    if (!parser.parse(args)) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(args.value(0)), qPrintable(parser.errorText()));
        return 2;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(qPrintable(SubcommandHelp(parser, args.value(0))), stdout);
        return 0;
    }
    const QStringList frames = parser.positionalArguments();
    if (parser.isSet(QStringLiteral("build"))) {
        if (!frames.isEmpty())
            return UsageError(args.value(0), QStringLiteral("--build takes no frames beside it"));
        return PrintBuilt(args.value(0), parser.value(QStringLiteral("build")),
                          parser.value(QStringLiteral("station")));
    }
    if (frames.size() > 2) {
        std::fprintf(stderr, "%s: give one frame, or a request and its answer\n",
                     qPrintable(args.value(0)));
        return 2;
    }
    bool allGood = true;
    const auto good = [](const DecodedFrame &f) { return f.problem.isEmpty() && f.lrcOk; };
    if (!frames.isEmpty()) {
        const QByteArray request = UnescapeFrameText(frames.at(0));
        const DecodedFrame r = DecodeFrame(request);
        PrintDecoded(frames.at(0), r);
        allGood = good(r);
        if (frames.size() == 2) {
            const DecodedFrame a = DecodeFrame(UnescapeFrameText(frames.at(1)), request);
            PrintDecoded(frames.at(1), a);
            allGood = allGood && good(a);
        }
        return allGood ? 0 : 1;
    }
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly)) {
        std::fprintf(stderr, "%s: cannot read standard input\n", qPrintable(args.value(0)));
        return 2;
    }
    QByteArray lastRequest;
    while (!in.atEnd()) {
        const QString line = QString::fromUtf8(in.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QString token = FrameToken(line);
        if (token.isEmpty())
            continue;
        const QByteArray chars = UnescapeFrameText(token);
        const Direction direction = DirectionOf(line);
        const bool answer = direction == Direction::Answer && !lastRequest.isEmpty();
        const DecodedFrame f = DecodeFrame(chars, answer ? lastRequest : QByteArray());
        if (direction == Direction::Request
            || (direction == Direction::Unknown && f.kind == FrameKind::Request))
            lastRequest = chars;
        PrintDecoded(token, f);
        allGood = allGood && good(f);
    }
    return allGood ? 0 : 1;
}
