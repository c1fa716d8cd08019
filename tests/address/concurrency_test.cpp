// The editor calls the address services from its own threads while the driver's poll loop runs
// on the communication thread: with no shared state, every editor thread must see exactly the
// single-threaded results, and the poll loop must go on undisturbed.

#include "address_cases.h"
#include "tests/system/host_library.h"
#include "tests/system/poll_loop.h"
#include "tests/test_values.h"

#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#if !defined(_WIN32)
#include <thread>
#endif

namespace {

#if defined(_WIN32)
// QThread::create needs std::future, which the win32 thread model lacks as well.
template<typename Fn> class FnThread : public QThread
{
public:
    explicit FnThread(Fn fn)
        : m_fn(std::move(fn))
    {
    }

protected:
    void run() override { m_fn(); }

private:
    Fn m_fn;
};
#endif

// A thread running fn, joined at the latest on destruction. MinGW's win32 thread model has no
// std::thread, so Windows builds use Qt's; elsewhere std::thread, whose start and join
// ThreadSanitizer sees (QThread::wait synchronises inside Qt, out of its sight).
class Worker
{
public:
    template<typename Fn>
    explicit Worker(Fn fn)
#if defined(_WIN32)
        : m_thread(new FnThread<Fn>(std::move(fn)))
    {
        m_thread->start();
    }
    void Join()
    {
        m_thread->wait();
    }
#else
        : m_thread(std::move(fn))
    {
    }
    void Join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
#endif
    ~Worker()
    {
        Join();
    }

private:
#if defined(_WIN32)
    std::unique_ptr<QThread> m_thread;
#else
    std::thread m_thread;
#endif
};

// Runs every case once; returns the names of the rows that came out wrong.
std::vector<std::string> RunAllCases(HostLibrary &lib)
{
    std::vector<std::string> wrong;
    for (const ParseCase &c : kParseCases) {
        if (lib.AddrStringToInt(QString::fromUtf8(c.regType), QString::fromUtf8(c.text))
            != c.element)
            wrong.push_back(c.name);
    }
    for (const CheckCase &c : kCheckCases) {
        int addr = kUntouched;
        const QString message
            = lib.CheckAddrCorrect(QString::fromUtf8(c.regType), QString::fromUtf8(c.text), addr,
                                   c.count, c.language, c.addrType);
        if (message != Text(c.message) || addr != c.addr)
            wrong.push_back(c.name);
    }
    for (const CopyCase &c : kCopyCases) {
        QStringList texts;
        QVector<int> addrs;
        const QString question = lib.AddrMutilCopy(QString::fromUtf8(c.regType), c.start, c.copies,
                                                   c.step, texts, addrs, c.language);
        bool same = question == Text(c.message) && addrs.size() == int(c.addrs.size())
            && texts.size() == int(c.texts.size());
        for (int i = 0; same && i < addrs.size(); ++i)
            same = addrs[i] == c.addrs[i] && texts[i] == QString::fromUtf8(c.texts[i]);
        if (!same)
            wrong.push_back(c.name);
    }
    return wrong;
}

// The communication thread: cyclic reads of D100..D101 and M8..M15 from a simulated PLC, until
// told to stop. Counts the answered requests and keeps the first step the driver did not accept.
class CommunicationThread
{
public:
    explicit CommunicationThread(HostLibrary &lib)
        : m_lib(lib)
    {
        m_memory.SetWord(QStringLiteral("D"), 100, 0x1234);
        m_memory.SetBit(QStringLiteral("M"), 10, true);
        s_info = ComInfo();
        s_info.blockSize = 16;
        s_info.stationNo = kStation;
        s_info.retryLimit = 2;
        m_lib.SetComInfo(&s_info);
        QList<ReadItem> items { PolledItem("D", 100, 2), PolledItem("M", 8, 8) };
        m_lib.ReCreatReadVarList(&items);
        m_thread = std::make_unique<Worker>([this] { Run(); });
    }

    // Stops the loop and leaves the driver idle for whatever runs next in this process.
    ~CommunicationThread()
    {
        Stop();
        QList<ReadItem> none;
        m_lib.ReCreatReadVarList(&none);
        for (int i = 0; i < 100 && !m_loop.Step().request.isEmpty(); ++i) { }
    }

    void WaitForAnswers(int answers) const
    {
        while (m_answered.load() < answers && !m_failed.load())
            QThread::yieldCurrentThread();
    }

    void Stop()
    {
        m_stop = true;
        m_thread->Join();
    }

    int Answered() const { return m_answered.load(); }
    // Valid after Stop.
    const PollStep &FirstRefused() const { return m_refused; }
    bool Failed() const { return m_failed.load(); }

private:
    static constexpr int kStation = 1;

    void Run()
    {
        while (!m_stop.load()) {
            const PollStep step = m_loop.Step();
            if (step.request.isEmpty() || step.result != 1) {
                m_refused = step;
                m_failed = true;
                return;
            }
            ++m_answered;
        }
    }

    static ComInfo s_info; // the driver keeps a pointer to it, as to the host's record
    HostLibrary &m_lib;
    DvpMemory m_memory;
    ModbusAsciiSlave m_slave { kStation, m_memory };
    PollLoop m_loop { m_lib, { &m_slave } };
    std::unique_ptr<Worker> m_thread;
    std::atomic<bool> m_stop { false };
    std::atomic<bool> m_failed { false };
    std::atomic<int> m_answered { 0 };
    PollStep m_refused;
};

ComInfo CommunicationThread::s_info;

TEST(AddressServicesConcurrency, EditorThreadsDuringPollLoopSeeSingleThreadedResults)
{
    HostLibrary &lib = HostLibrary::Get();
    ASSERT_EQ(RunAllCases(lib), std::vector<std::string>()) << "wrong on one thread already";

    CommunicationThread communication(lib);
    communication.WaitForAnswers(4);

    constexpr int kThreads = 8;
    constexpr int kRounds = 100;
    const int answeredBefore = communication.Answered();
    // Each editor thread goes on until the loop has answered a few more requests, so the two
    // overlap however the threads are scheduled.
    const auto overlapped = [&communication, answeredBefore] {
        return communication.Answered() >= answeredBefore + 8 || communication.Failed();
    };
    std::atomic<bool> go { false };
    std::vector<std::vector<std::string>> wrong(kThreads);
    std::vector<std::unique_ptr<Worker>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(std::make_unique<Worker>([&lib, &go, &wrong, &overlapped, t] {
            while (!go.load())
                QThread::yieldCurrentThread();
            for (int round = 0; (round < kRounds || !overlapped()) && wrong[t].empty(); ++round)
                wrong[t] = RunAllCases(lib);
        }));
    }
    go = true;
    for (const std::unique_ptr<Worker> &thread : threads)
        thread->Join();
    const int answeredDuring = communication.Answered() - answeredBefore;
    communication.Stop();

    for (int t = 0; t < kThreads; ++t)
        EXPECT_TRUE(wrong[t].empty())
            << "thread " << t << ", first wrong row " << (wrong[t].empty() ? "" : wrong[t].front());
    EXPECT_FALSE(communication.Failed())
        << "request " << communication.FirstRefused().request.constData() << " answer "
        << communication.FirstRefused().answer.constData() << " result "
        << communication.FirstRefused().result;
    EXPECT_GT(answeredDuring, 0) << "the poll loop did not run alongside the editor threads";

    // The mirror holds what the loop read while the editor threads ran.
    QByteArray word, bit;
    EXPECT_EQ(lib.GetRegisterData(QStringLiteral("D"), 100, 1, word, 1), 1);
    EXPECT_EQ(word, QByteArray::fromHex("3412"));
    EXPECT_EQ(lib.GetRegisterData(QStringLiteral("M"), 10, 1, bit, 1), 1);
    EXPECT_EQ(bit, QByteArray::fromHex("01"));
}

} // namespace
