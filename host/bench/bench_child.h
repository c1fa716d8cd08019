#ifndef DVP_HOST_BENCH_BENCH_CHILD_H
#define DVP_HOST_BENCH_BENCH_CHILD_H

// What the benches share: the steady clock in nanoseconds, and a child process (the simulator,
// dvp serve, a broker, another server) started and waited for until it prints the line that
// says it is ready.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <cstdint>

// Nanoseconds on the steady clock.
std::int64_t SteadyNs();

class BenchChild
{
public:
    BenchChild() = default;
    BenchChild(const BenchChild &) = delete;
    BenchChild &operator=(const BenchChild &) = delete;
    // Terminates the child if it still runs (killed after 5 s).
    ~BenchChild();

    // Starts `program args` and reads its standard output line by line until a line matches
    // `pattern` (within 20 s); *match is the pattern's first capture. false with *error when
    // it does not start, ends or prints no such line.
    bool Start(const QString &program, const QStringList &args, const QString &pattern,
               QString *match, QString *error);

private:
    QProcess m_process;
};

#endif // DVP_HOST_BENCH_BENCH_CHILD_H
