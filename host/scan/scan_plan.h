#ifndef DVP_HOST_SCAN_SCAN_PLAN_H
#define DVP_HOST_SCAN_SCAN_PLAN_H

// host/scan/ holds dvp scan: the probe plan and the command.

// What `dvp scan` tries, in which order, and how long it waits for each answer. Pure: the port
// and the clock are the command's.
//
// Order (the fastest useful one): the first station at every setting (baud rate x format, in
// the order given; the DVP's factory 9600-7E1 first by default), then each other station only
// at the settings that answered; where none answered, each other station at every setting
// until one answers, and the stations after it at that setting alone. A station stops being
// tried once it answered. Only where nothing at all answered in ASCII come the RTU probes, at the
// settings with 8 data bits (RTU has no 7-bit form), in the same order, ending at the first
// answer. On a pseudo-terminal, which carries characters at any format, each rate is one setting.

#include <QList>
#include <QString>
#include <optional>

struct SerialFormat
{
    int dataBits = 7;
    char parity = 'E'; // 'N', 'E' or 'O'
    int stopBits = 1;

    QString Text() const; // "7E1"
    // Start bit, data bits, parity bit and stop bits: the line time of one character.
    int BitsPerCharacter() const { return 1 + dataBits + (parity == 'N' ? 0 : 1) + stopBits; }
    bool operator==(const SerialFormat &o) const
    {
        return dataBits == o.dataBits && parity == o.parity && stopBits == o.stopBits;
    }
};

// "7E1", "8N2": data bits 7 or 8, parity N E O, stop bits 1 or 2.
std::optional<SerialFormat> ParseFormat(const QString &text);

// The defaults: the DVP's own baud rates and formats, stations 1 to 16.
QList<int> DefaultBauds();
QList<SerialFormat> DefaultFormats();
QList<int> DefaultStations();

// Comma-separated lists; false with one line in *error naming what is wrong.
bool ParseBauds(const QString &text, QList<int> *bauds, QString *error);
bool ParseFormats(const QString &text, QList<SerialFormat> *formats, QString *error);
// "1-16", "3", "1,2,10-12"; stations 1 to 247 (0 is the broadcast, which no PLC answers).
bool ParseStations(const QString &text, QList<int> *stations, QString *error);

struct ProbeSetting
{
    int baud = 9600;
    std::optional<SerialFormat> format; // none on a pseudo-terminal

    QString Text() const; // "9600-7E1", or "9600" without a format
    bool operator==(const ProbeSetting &o) const { return baud == o.baud && format == o.format; }
};

struct Probe
{
    ProbeSetting setting;
    int station = 1;
    bool rtu = false;
    int timeoutMs = 0;
};

// How long a probe waits: the request's and the answer's characters at the setting's rate
// (a read of one register: 17 and 15 characters in ASCII, 8 and 7 bytes in RTU; a format not
// known counts 11 bits a character), and the PLC's turnaround.
int ProbeTimeoutMs(const ProbeSetting &setting, bool rtu, int turnaroundMs);

class ScanPlan
{
public:
    // `formats` empty: a pseudo-terminal, one setting per rate.
    ScanPlan(const QList<int> &bauds, const QList<SerialFormat> &formats,
             const QList<int> &stations, int turnaroundMs);

    // The next probe; false when the scan is over.
    bool Next(Probe *probe);
    // What came of the probe Next gave last.
    void Report(const Probe &probe, bool answered);
    // Probes still to come, at most (fewer once something answers).
    int MostLeft() const;
    bool AnsweredInAscii() const { return !m_rtuStage && !m_answered.isEmpty(); }

private:
    const QList<ProbeSetting> &StageSettings() const { return m_rtuStage ? m_rtu : m_ascii; }
    const QList<ProbeSetting> &SettingsOf(int stationIndex) const;

    QList<ProbeSetting> m_ascii;
    QList<ProbeSetting> m_rtu;
    QList<int> m_stations;
    int m_turnaroundMs;
    bool m_rtuStage = false;
    bool m_done = false;
    int m_stationIndex = 0;
    int m_settingIndex = 0;
    bool m_stationAnswered = false;
    QList<ProbeSetting> m_answered; // in this stage, in the order found
};

#endif // DVP_HOST_SCAN_SCAN_PLAN_H
