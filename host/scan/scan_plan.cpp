#include "host/scan/scan_plan.h"

#include <QRegularExpression>
#include <QStringList>

namespace {

constexpr int kAsciiRequestChars = 17; // ":" 01 03 1000 0001 LRC CR LF
constexpr int kAsciiAnswerChars = 15; // ":" 01 03 02 XXXX LRC CR LF
constexpr int kRtuRequestBytes = 8;
constexpr int kRtuAnswerBytes = 7;
constexpr int kUnknownFormatBits = 11;

QStringList Items(const QString &text)
{
    QStringList items;
    for (const QString &part : text.split(QLatin1Char(','), Qt::SkipEmptyParts))
        items.append(part.trimmed());
    return items;
}

} // namespace

QString SerialFormat::Text() const
{
    return QStringLiteral("%1%2%3").arg(dataBits).arg(QLatin1Char(parity)).arg(stopBits);
}

std::optional<SerialFormat> ParseFormat(const QString &text)
{
    static const QRegularExpression form(QStringLiteral("^([78])([NEO])([12])$"));
    const QRegularExpressionMatch m = form.match(text.trimmed().toUpper());
    if (!m.hasMatch())
        return std::nullopt;
    SerialFormat f;
    f.dataBits = m.captured(1).toInt();
    f.parity = m.captured(2).at(0).toLatin1();
    f.stopBits = m.captured(3).toInt();
    return f;
}

QList<int> DefaultBauds()
{
    return { 9600, 19200, 38400, 57600, 115200 };
}

QList<SerialFormat> DefaultFormats()
{
    QList<SerialFormat> formats;
    for (const char *text : { "7E1", "8E1", "8N1", "7O1", "8O1", "7N2", "8N2" })
        formats.append(*ParseFormat(QLatin1String(text)));
    return formats;
}

QList<int> DefaultStations()
{
    QList<int> stations;
    for (int s = 1; s <= 16; ++s)
        stations.append(s);
    return stations;
}

bool ParseBauds(const QString &text, QList<int> *bauds, QString *error)
{
    QList<int> parsed;
    for (const QString &item : Items(text)) {
        bool ok = false;
        const int baud = item.toInt(&ok);
        if (!ok || baud < 50 || baud > 4000000) {
            *error = QStringLiteral("--bauds: '%1' is not a baud rate").arg(item);
            return false;
        }
        if (!parsed.contains(baud))
            parsed.append(baud);
    }
    if (parsed.isEmpty()) {
        *error = QStringLiteral("--bauds: no baud rate given");
        return false;
    }
    *bauds = parsed;
    return true;
}

bool ParseFormats(const QString &text, QList<SerialFormat> *formats, QString *error)
{
    QList<SerialFormat> parsed;
    for (const QString &item : Items(text)) {
        const std::optional<SerialFormat> f = ParseFormat(item);
        if (!f) {
            *error = QStringLiteral("--formats: '%1' is not a format such as 7E1 or 8N2 (7 or 8 "
                                    "data bits, parity N E O, 1 or 2 stop bits)")
                         .arg(item);
            return false;
        }
        if (!parsed.contains(*f))
            parsed.append(*f);
    }
    if (parsed.isEmpty()) {
        *error = QStringLiteral("--formats: no format given");
        return false;
    }
    *formats = parsed;
    return true;
}

bool ParseStations(const QString &text, QList<int> *stations, QString *error)
{
    static const QRegularExpression range(QStringLiteral("^([0-9]+)(?:-([0-9]+))?$"));
    QList<int> parsed;
    for (const QString &item : Items(text)) {
        const QRegularExpressionMatch m = range.match(item);
        const int first = m.hasMatch() ? m.captured(1).toInt() : -1;
        const int last = m.hasMatch() && !m.captured(2).isEmpty() ? m.captured(2).toInt() : first;
        if (!m.hasMatch() || first < 1 || last > 247 || last < first) {
            *error = QStringLiteral("--stations: '%1' is not a station or range within 1-247 (0 "
                                    "is the broadcast, which no PLC answers)")
                         .arg(item);
            return false;
        }
        for (int s = first; s <= last; ++s)
            if (!parsed.contains(s))
                parsed.append(s);
    }
    if (parsed.isEmpty()) {
        *error = QStringLiteral("--stations: no station given");
        return false;
    }
    *stations = parsed;
    return true;
}

QString ProbeSetting::Text() const
{
    return format ? QStringLiteral("%1-%2").arg(baud).arg(format->Text()) : QString::number(baud);
}

int ProbeTimeoutMs(const ProbeSetting &setting, bool rtu, int turnaroundMs)
{
    const int characters
        = rtu ? kRtuRequestBytes + kRtuAnswerBytes : kAsciiRequestChars + kAsciiAnswerChars;
    const int bits = setting.format ? setting.format->BitsPerCharacter() : kUnknownFormatBits;
    const qint64 wireMs = (qint64(characters) * bits * 1000 + setting.baud - 1) / setting.baud;
    return int(wireMs) + turnaroundMs;
}

ScanPlan::ScanPlan(const QList<int> &bauds, const QList<SerialFormat> &formats,
                   const QList<int> &stations, int turnaroundMs)
    : m_stations(stations)
    , m_turnaroundMs(turnaroundMs)
{
    for (const int baud : bauds) {
        if (formats.isEmpty()) {
            m_ascii.append(ProbeSetting { baud, std::nullopt });
            m_rtu.append(ProbeSetting { baud, std::nullopt });
            continue;
        }
        for (const SerialFormat &f : formats) {
            m_ascii.append(ProbeSetting { baud, f });
            if (f.dataBits == 8)
                m_rtu.append(ProbeSetting { baud, f });
        }
    }
}

const QList<ProbeSetting> &ScanPlan::SettingsOf(int stationIndex) const
{
    return stationIndex == 0 || m_answered.isEmpty() ? StageSettings() : m_answered;
}

bool ScanPlan::Next(Probe *probe)
{
    while (!m_done) {
        if (m_stationIndex >= m_stations.size()) {
            if (m_rtuStage || !m_answered.isEmpty() || m_rtu.isEmpty()) {
                m_done = true;
                break;
            }
            m_rtuStage = true;
            m_stationIndex = 0;
            m_settingIndex = 0;
            m_stationAnswered = false;
            continue;
        }
        const QList<ProbeSetting> &settings = SettingsOf(m_stationIndex);
        if (m_stationAnswered || m_settingIndex >= settings.size()) {
            ++m_stationIndex;
            m_settingIndex = 0;
            m_stationAnswered = false;
            continue;
        }
        const ProbeSetting setting = settings.at(m_settingIndex++);
        *probe = Probe { setting, m_stations.at(m_stationIndex), m_rtuStage,
                         ProbeTimeoutMs(setting, m_rtuStage, m_turnaroundMs) };
        return true;
    }
    return false;
}

void ScanPlan::Report(const Probe &probe, bool answered)
{
    if (!answered)
        return;
    m_stationAnswered = true;
    if (!m_answered.contains(probe.setting))
        m_answered.append(probe.setting);
    // One RTU answer says all there is to say: the port is set to RTU.
    if (m_rtuStage)
        m_done = true;
}

int ScanPlan::MostLeft() const
{
    if (m_done)
        return 0;
    int left = 0;
    for (int i = m_stationIndex; i < m_stations.size(); ++i) {
        const int settings = SettingsOf(i).size();
        left
            += i == m_stationIndex ? (m_stationAnswered ? 0 : settings - m_settingIndex) : settings;
    }
    if (!m_rtuStage && m_answered.isEmpty())
        left += int(m_stations.size()) * int(m_rtu.size());
    return left;
}
