#ifndef DVP_TESTS_SOAK_SIM_CHILD_H
#define DVP_TESTS_SOAK_SIM_CHILD_H

// `dvp sim ARGS` as a child process: the simulated PLC the soak and the line tests poll. Its
// first line names the device; its standard error goes to ours, so a sanitizer's report or a
// failure of the simulator shows in the test's output.

#include <QProcess>
#include <QString>
#include <QStringList>

class SimChild
{
public:
    SimChild() = default;
    ~SimChild(); // SIGTERM, then SIGKILL if it does not end
    SimChild(const SimChild &) = delete;
    SimChild &operator=(const SimChild &) = delete;

    // Starts `dvp sim ARGS` and waits for its first line. false with *error when it did not
    // start or printed no device.
    bool Start(const QString &dvp, const QStringList &args, QString *error);
    QString Device() const { return m_device; }
    qint64 Pid() const { return m_process.processId(); }
    bool Running() const { return m_process.state() != QProcess::NotRunning; }
    // SIGTERM and wait: the simulator closes its line and removes its link.
    void Terminate();
    // SIGKILL and wait: gone at once, as an unplugged adapter; nothing is cleaned up.
    void Kill();

private:
    QProcess m_process;
    QString m_device;
};

#endif // DVP_TESTS_SOAK_SIM_CHILD_H
