#include "host/poll/poll_options.h"

#include "host/driver/driver_api.h"

namespace {

bool ReadInt(const QCommandLineParser &parser, const QString &name, int low, int high, int *value,
             QString *error)
{
    if (!parser.isSet(name))
        return true;
    bool ok = false;
    const int v = parser.value(name).toInt(&ok);
    if (!ok || v < low || v > high) {
        *error = QStringLiteral("--%1 %2: expected a whole number %3..%4")
                     .arg(name, parser.value(name))
                     .arg(low)
                     .arg(high);
        return false;
    }
    *value = v;
    return true;
}

bool ReadParity(const QString &text, char *parity)
{
    const QString t = text.toLower();
    if (t == QLatin1String("n") || t == QLatin1String("none"))
        *parity = 'N';
    else if (t == QLatin1String("e") || t == QLatin1String("even"))
        *parity = 'E';
    else if (t == QLatin1String("o") || t == QLatin1String("odd"))
        *parity = 'O';
    else
        return false;
    return true;
}

bool ReadValueView(const QCommandLineParser &parser, PollOptions *view, QString *error)
{
    const auto isSet = [&parser](const char *name) { return parser.isSet(QLatin1String(name)); };
    view->hex = isSet("hex");
    view->isSigned = isSet("signed");
    if (view->hex && view->isSigned) {
        *error = QStringLiteral("--hex and --signed exclude each other");
        return false;
    }
    const int pairViews = isSet("int32") + isSet("uint32") + isSet("float");
    if (pairViews > 1) {
        *error = QStringLiteral("--int32, --uint32 and --float exclude each other");
        return false;
    }
    view->pairs = isSet("int32") ? PairView::Int32
        : isSet("uint32")        ? PairView::Uint32
        : isSet("float")         ? PairView::Float
                                 : PairView::None;
    if (view->pairs == PairView::Float && view->hex) {
        *error = QStringLiteral("--float and --hex exclude each other");
        return false;
    }
    view->swapWords = isSet("swap-words");
    if (view->swapWords && view->pairs == PairView::None) {
        *error = QStringLiteral("--swap-words needs --int32, --uint32 or --float");
        return false;
    }
    return true;
}

} // namespace

ValueView PollOptions::View() const
{
    ValueView view;
    view.pairs = pairs;
    view.swapWords = swapWords;
    view.isSigned = isSigned;
    view.hex = hex;
    return view;
}

void AddPollOptions(QCommandLineParser &parser, bool demo)
{
    const auto add
        = [&parser](const QStringList &names, const QString &help,
                    const QString &valueName = QString(), const QString &def = QString()) {
              QString text = help;
              if (!def.isEmpty())
                  text += QStringLiteral(" (default %1)").arg(def);
              QCommandLineOption option(names, text, valueName);
              parser.addOption(option);
          };
    if (!demo) {
        add({ QStringLiteral("port") },
#ifdef Q_OS_WIN
            QStringLiteral("serial port (COM5, \\\\.\\COM12; dvp ports lists them) or "
                           "tcp://HOST:PORT of a serial device server in raw mode; required"),
#else
            QStringLiteral("serial device (/dev/ttyUSB0, /dev/serial/by-id/...; dvp ports lists "
                           "them) or tcp://HOST:PORT of a serial device server in raw mode; "
                           "required"),
#endif
            QStringLiteral("DEVICE"));
        add({ QStringLiteral("b"), QStringLiteral("baud") }, QStringLiteral("baud rate"),
            QStringLiteral("BAUD"), QStringLiteral("9600"));
        add({ QStringLiteral("d"), QStringLiteral("data-bits") },
            QStringLiteral("data bits, 7 or 8"), QStringLiteral("N"), QStringLiteral("7"));
        add({ QStringLiteral("P"), QStringLiteral("parity") },
            QStringLiteral("parity: N, E, O or none, even, odd"), QStringLiteral("PARITY"),
            QStringLiteral("E"));
        add({ QStringLiteral("s"), QStringLiteral("stop-bits") },
            QStringLiteral("stop bits, 1 or 2"), QStringLiteral("N"), QStringLiteral("1"));
        add({ QStringLiteral("a"), QStringLiteral("station") },
            QStringLiteral("station of the PLC (of items without ST/ with --multi-station)"),
            QStringLiteral("N"), QStringLiteral("1"));
        add({ QStringLiteral("block-size") },
            QStringLiteral("largest block of one request: registers, or groups of 8 bits; auto "
                           "reads the PLC's own limits at the start (reads only, as dvp scan "
                           "--limits). With any size, a read the PLC refuses as too large "
                           "(exception 03) lowers it and rebuilds the read list once"),
            QStringLiteral("N|auto"), QStringLiteral("16"));
        add({ QStringLiteral("retries") },
            QStringLiteral("failed answers tolerated before a value is given up"),
            QStringLiteral("N"), QStringLiteral("2"));
        add({ QStringLiteral("timeout-ms") }, QStringLiteral("answer timeout in milliseconds"),
            QStringLiteral("MS"), QStringLiteral("1000"));
        add({ QStringLiteral("o") }, QStringLiteral("answer timeout in seconds, as modpoll's -o"),
            QStringLiteral("SECONDS"), QStringLiteral("1"));
        add({ QStringLiteral("multi-station") },
            QStringLiteral("several PLCs on the line: items may carry a station, 2/D100"));
        add({ QStringLiteral("local-echo") },
            QStringLiteral("the adapter sends every request back before the answer: drop and "
                           "check that echo"));
        add({ QStringLiteral("l"), QStringLiteral("scan-delay") },
            QStringLiteral("pause between two scans in milliseconds; given, off a terminal "
                           "every scan is printed (-l 0: every scan at the line's speed)"),
            QStringLiteral("MS"), QStringLiteral("0, scan after scan"));
        add({ QStringLiteral("stale-age-ms") },
            QStringLiteral("an element not read for this long is stale on every front end, and "
                           "the PLC is said not to answer when no answer came for this long"),
            QStringLiteral("MS"),
            QStringLiteral("the larger of 3 scan periods and 3 x (retries + 1) x timeout"));
        add({ QStringLiteral("write-deadline-ms") },
            QStringLiteral("a write not on the line this long after it was asked for is "
                           "withdrawn, never sent, and reported expired; while the line is lost "
                           "such writes are refused at once"),
            QStringLiteral("MS"), QStringLiteral("none for dvp poll, 5000 for dvp serve"));
        add({ QStringLiteral("station-probe-ms") },
            QStringLiteral("with --multi-station: a station that stops answering leaves the "
                           "scan and is probed with one request this long after, then twice as "
                           "long each time"),
            QStringLiteral("MS"), QStringLiteral("1000"));
        add({ QStringLiteral("station-probe-max-ms") },
            QStringLiteral("the longest wait between two probes of a station that does not "
                           "answer"),
            QStringLiteral("MS"), QStringLiteral("30000"));
        add({ QStringLiteral("driver") }, QStringLiteral("the driver library to load"),
            QStringLiteral("PATH"), QStringLiteral("the library beside dvp"));
        add({ QStringLiteral("1"), QStringLiteral("once") },
            QStringLiteral("one complete scan, print it, exit"));
        add({ QStringLiteral("scans") }, QStringLiteral("stop after N scans"), QStringLiteral("N"),
            QStringLiteral("until stopped"));
        add({ QStringLiteral("write") },
            QStringLiteral("write ITEM=VALUE through the driver (repeatable): decimal, 0x hex, "
                           "negative for registers, 0/1 for bits"),
            QStringLiteral("ITEM=VALUE"));
        add({ QStringLiteral("read-once") },
            QStringLiteral("ask the driver for a one-shot read of ITEM (repeatable)"),
            QStringLiteral("ITEM"));
        add({ QStringLiteral("q"), QStringLiteral("quiet") },
            QStringLiteral("no settings line first"));
        add({ QStringLiteral("hex") }, QStringLiteral("registers in hex"));
        add({ QStringLiteral("signed") },
            QStringLiteral("16-bit registers and 32-bit counters (32CV) as signed numbers "
                           "(JSON and CSV included)"));
        add({ QStringLiteral("int32") },
            QStringLiteral("D registers in pairs as signed 32-bit numbers: D100:2 is one value "
                           "named D100 (D100 the low word, as the DVP's 32-bit instructions "
                           "keep it)"));
        add({ QStringLiteral("uint32") },
            QStringLiteral("D registers in pairs as unsigned 32-bit numbers"));
        add({ QStringLiteral("float") },
            QStringLiteral("D registers in pairs as 32-bit IEEE floats (the DVP's floating "
                           "point)"));
        add({ QStringLiteral("swap-words") },
            QStringLiteral("with --int32, --uint32 or --float: the high word in the lower "
                           "register (D100 high, D101 low)"));
        add({ QStringLiteral("csv") },
            QStringLiteral("a header row of element names, then a row per scan"));
        add({ QStringLiteral("lang") },
            QStringLiteral("language of the driver's messages, en or zh"), QStringLiteral("LANG"),
            QStringLiteral("en"));
    }
    add({ QStringLiteral("seconds") }, QStringLiteral("stop after S seconds"), QStringLiteral("S"),
        demo ? QStringLiteral("10") : QStringLiteral("until stopped"));
    add({ QStringLiteral("v"), QStringLiteral("trace") },
        QStringLiteral("every request and answer, decoded, with timestamps in microseconds"));
    add({ QStringLiteral("json") },
        QStringLiteral("one JSON object a line per scan (and per event), a summary object last"));
}

namespace {

// --block-size N (1 to 100) or auto.
bool ReadBlockSize(const QCommandLineParser &parser, PollSettings *settings, QString *error)
{
    settings->autoBlockSize
        = parser.value(QStringLiteral("block-size")).compare(QLatin1String("auto")) == 0;
    if (settings->autoBlockSize)
        return true;
    if (ReadInt(parser, QStringLiteral("block-size"), 1, 100, &settings->blockSize, error))
        return true;
    *error += QStringLiteral(", or auto");
    return false;
}

} // namespace

bool ReadPollOptions(const QCommandLineParser &parser, PollOptions *o, QString *error, bool demo)
{
    const auto isSet = [&parser](const char *name) { return parser.isSet(QLatin1String(name)); };
    if (isSet("json") && !demo && isSet("csv")) {
        *error = QStringLiteral("--json and --csv exclude each other");
        return false;
    }
    o->output = isSet("json") ? OutputMode::Json : OutputMode::Auto;
    o->trace = isSet("trace");
    if (isSet("seconds")) {
        bool ok = false;
        o->seconds = parser.value(QStringLiteral("seconds")).toDouble(&ok);
        if (!ok || o->seconds <= 0) {
            *error = QStringLiteral("--seconds %1: expected a positive number")
                         .arg(parser.value(QStringLiteral("seconds")));
            return false;
        }
    }
    if (demo)
        return true;

    if (isSet("csv"))
        o->output = OutputMode::Csv;
    if (!ReadValueView(parser, o, error))
        return false;
    o->quiet = isSet("quiet");
    o->everyScan = isSet("scan-delay") || o->output != OutputMode::Auto;
    LineSettings &line = o->settings.line;
    line.port = parser.value(QStringLiteral("port"));
    if (line.port.isEmpty()) {
        *error = QStringLiteral("--port DEVICE is required (a serial device or tcp://HOST:PORT)");
        return false;
    }
    line.localEcho = isSet("local-echo");
    if (!ReadInt(parser, QStringLiteral("baud"), 50, 4000000, &line.baud, error)
        || !ReadInt(parser, QStringLiteral("data-bits"), 7, 8, &line.dataBits, error)
        || !ReadInt(parser, QStringLiteral("stop-bits"), 1, 2, &line.stopBits, error)
        || !ReadInt(parser, QStringLiteral("station"), 0, 255, &o->settings.station, error)
        || !ReadBlockSize(parser, &o->settings, error)
        || !ReadInt(parser, QStringLiteral("retries"), 0, 100, &o->settings.retries, error)
        || !ReadInt(parser, QStringLiteral("timeout-ms"), 1, 600000, &o->settings.timeoutMs, error)
        || !ReadInt(parser, QStringLiteral("scan-delay"), 0, 3600000, &o->settings.scanDelayMs,
                    error)
        || !ReadInt(parser, QStringLiteral("stale-age-ms"), 1, 86400000, &o->settings.staleAgeMs,
                    error)
        || !ReadInt(parser, QStringLiteral("write-deadline-ms"), 1, 3600000,
                    &o->settings.writeDeadlineMs, error)
        || !ReadInt(parser, QStringLiteral("station-probe-ms"), 1, 3600000,
                    &o->settings.stationProbe.probeMs, error)
        || !ReadInt(parser, QStringLiteral("station-probe-max-ms"), 1, 3600000,
                    &o->settings.stationProbe.probeMaxMs, error))
        return false;
    if (o->settings.stationProbe.probeMaxMs < o->settings.stationProbe.probeMs) {
        *error = QStringLiteral("--station-probe-max-ms %1 is below --station-probe-ms %2")
                     .arg(o->settings.stationProbe.probeMaxMs)
                     .arg(o->settings.stationProbe.probeMs);
        return false;
    }
    if (isSet("parity") && !ReadParity(parser.value(QStringLiteral("parity")), &line.parity)) {
        *error = QStringLiteral("--parity %1: expected N, E, O or none, even, odd")
                     .arg(parser.value(QStringLiteral("parity")));
        return false;
    }
    if (isSet("o")) {
        if (isSet("timeout-ms")) {
            *error = QStringLiteral("-o and --timeout-ms both set the timeout: give one");
            return false;
        }
        bool ok = false;
        const double s = parser.value(QStringLiteral("o")).toDouble(&ok);
        // The range is the one of --timeout-ms, checked on the value given, not on its rounding.
        if (!ok || s < 0.001 || s > 600) {
            *error = QStringLiteral("-o %1: expected seconds from 0.001 to 600, e.g. 0.5")
                         .arg(parser.value(QStringLiteral("o")));
            return false;
        }
        o->settings.timeoutMs = static_cast<int>(s * 1000 + 0.5);
    }
    o->settings.multiStation = isSet("multi-station");
    if (isSet("once") && (isSet("scans") || isSet("seconds"))) {
        *error = QStringLiteral("--once excludes --scans and --seconds");
        return false;
    }
    if (isSet("once"))
        o->scans = 1;
    if (isSet("scans")) {
        bool ok = false;
        o->scans = parser.value(QStringLiteral("scans")).toLongLong(&ok);
        if (!ok || o->scans < 1) {
            *error = QStringLiteral("--scans %1: expected 1 or more")
                         .arg(parser.value(QStringLiteral("scans")));
            return false;
        }
    }
    if (isSet("lang")) {
        const QString lang = parser.value(QStringLiteral("lang"));
        if (lang == QLatin1String("en"))
            o->language = 1;
        else if (lang == QLatin1String("zh"))
            o->language = 0;
        else {
            *error = QStringLiteral("--lang %1: expected en or zh").arg(lang);
            return false;
        }
    }
    o->driverPath = parser.value(QStringLiteral("driver"));
    o->itemTexts = parser.positionalArguments();
    o->writeTexts = parser.values(QStringLiteral("write"));
    o->readOnceTexts = parser.values(QStringLiteral("read-once"));
    if (!o->workOptional && o->itemTexts.isEmpty() && o->writeTexts.isEmpty()
        && o->readOnceTexts.isEmpty()) {
        *error = QStringLiteral("nothing to do: name items to poll (D100 X17:8 ...), --write or "
                                "--read-once");
        return false;
    }
    return true;
}

namespace {

// Polled items and one-shot reads need a PLC that answers.
bool Readable(const Item &item, QString *error)
{
    const QString refusal = BroadcastReadRefusal(item);
    if (refusal.isEmpty())
        return true;
    *error = QStringLiteral("cannot read %1: %2 (writes to station 0 are sent as broadcasts)")
                 .arg(item.text, refusal);
    return false;
}

} // namespace

bool ResolveItems(const DriverApi &api, PollOptions *o, QString *error)
{
    ItemOptions options;
    options.multiStation = o->settings.multiStation;
    options.defaultStation = o->settings.station;
    options.language = o->language;
    o->items.clear();
    for (const QString &text : qAsConst(o->itemTexts)) {
        Item item;
        if (!ParseItem(api, text, options, &item, error) || !Readable(item, error))
            return false;
        o->items.append(item);
    }
    if (!CheckPairs(o->items, o->View(), error))
        return false;
    for (const QString &text : qAsConst(o->writeTexts)) {
        TimedRequest r;
        r.isWrite = true;
        if (!ParseWrite(api, text, options, &r.write, error))
            return false;
        r.item = r.write.item;
        o->requests.append(r);
    }
    for (const QString &text : qAsConst(o->readOnceTexts)) {
        TimedRequest r;
        r.isWrite = false;
        if (!ParseItem(api, text, options, &r.item, error) || !Readable(r.item, error))
            return false;
        o->requests.append(r);
    }
    return true;
}
