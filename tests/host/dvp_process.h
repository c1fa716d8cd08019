#ifndef DVP_TESTS_HOST_DVP_PROCESS_H
#define DVP_TESTS_HOST_DVP_PROCESS_H

// The dvp command as a user runs it: `dvp sim --pty` in one process, `dvp poll` against its
// pseudo-terminal in another, and what they print.

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>

// What a finished dvp run left.
struct DvpRun
{
    int exitCode = -1;
    bool finished = false; // false: it hung and was killed
    QString out;
    QString err;

    QList<QJsonObject> JsonLines() const; // every stdout line that is a JSON object
    QList<QJsonObject> Scans() const; // the lines with "scan"
    QList<QJsonObject> Events(const QString &kind) const; // "event": kind
    QJsonObject Summary() const; // the "summary" object
    QJsonObject LastValues() const; // "values" of the last scan
    QStringList ErrLines() const; // non-empty stderr lines
};

// Runs dvp with the arguments and waits for it (generously: CI machines are slow).
DvpRun RunDvp(const QStringList &args, int timeoutMs = 60000);

// A running `dvp sim --pty ARGS...`: Device() is the path its first line names.
class SimProcess
{
public:
    // `dvp sim --pty ARGS`, or with ARGS naming --tcp, `dvp sim ARGS`.
    explicit SimProcess(const QStringList &args);
    ~SimProcess(); // SIGTERM, then SIGKILL if it does not end
    bool Started() const { return !m_device.isEmpty(); }
    QString Device() const { return m_device; }
    QString Error() const { return m_error; }
    void Stop();

private:
    std::unique_ptr<QProcess> m_process;
    QString m_device;
    QString m_error;
};

// A started dvp process to signal and wait for.
class DvpProcess
{
public:
    explicit DvpProcess(const QStringList &args);
    ~DvpProcess();
    // Waits until stdout holds a line containing `text`.
    bool WaitForOutput(const QString &text, int timeoutMs = 30000);
    void Interrupt(); // SIGINT, as Ctrl-C
    qint64 Pid() const { return m_process->processId(); }
    DvpRun Finish(int timeoutMs = 30000);

private:
    std::unique_ptr<QProcess> m_process;
    QByteArray m_out;
};

QString DvpPath();
QString DriverPath();

#endif // DVP_TESTS_HOST_DVP_PROCESS_H
