#ifndef DVP_TESTS_SIMCMD_SIM_LINE_H
#define DVP_TESTS_SIMCMD_SIM_LINE_H

// A `dvp sim` child process and the test's end of its line. Every wait has a generous deadline
// and ends as soon as its condition is met; the child is stopped and reaped by the destructor.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

// A QCoreApplication for QProcess, made once per test program.
void EnsureApplication();

class SimChild
{
public:
    SimChild();
    ~SimChild();

    // Starts `dvp sim ARGS` and reads its first line (the device to open); false if it did not
    // come within the deadline.
    bool Start(const QStringList &args);
    QString FirstLine() const { return m_firstLine; }
    qint64 Pid() const { return m_process.processId(); }

    // Sends the signal and waits for the exit; the exit code, or -1 if it did not end normally.
    int Stop(int signal);
    // Waits for the child to end by itself; its exit code, or -1.
    int WaitForExit();
    // Runs `dvp sim ARGS` to its end; the exit code, with standard error in `stderrText`.
    static int RunToEnd(const QStringList &args, QString *stderrText);

private:
    QProcess m_process;
    QString m_firstLine;
};

// The poller's end of a pty: the slave device opened raw, as a serial port.
class PtyEnd
{
public:
    explicit PtyEnd(const QString &device);
    // The master of a new pty of the test's own, whose slave is `SlavePath`.
    static PtyEnd NewPair();
    PtyEnd(PtyEnd &&other) noexcept;
    ~PtyEnd();

    bool IsOpen() const { return m_fd >= 0; }
    QString SlavePath() const { return m_slavePath; }
    void Send(const QByteArray &bytes);
    // Characters up to and including the `lines`-th LF, or what came before the deadline.
    QByteArray ReadLines(int lines = 1, int timeoutMs = 10000);
    // The first `count` characters, or what came before the deadline.
    QByteArray ReadChars(int count, int timeoutMs = 10000);
    // Whatever arrives within `ms`.
    QByteArray ReadFor(int ms);
    void Close();

private:
    PtyEnd() = default;
    int m_fd = -1;
    QString m_slavePath;
};

#endif // DVP_TESTS_SIMCMD_SIM_LINE_H
