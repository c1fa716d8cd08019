#include "host/serve/connection_gate.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <utility>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

// The few socket calls that differ between the systems, under one name each.
#ifdef _WIN32
// Sockets here are non-blocking, and Windows has no SIGPIPE: neither flag is needed.
constexpr int kSendFlags = 0;
constexpr int kPeekFlags = MSG_PEEK;

void SetNonBlocking(socket_t fd)
{
    u_long on = 1;
    ioctlsocket(fd, FIONBIO, &on);
}

// The last call failed only for now: nothing to read or no room to write yet.
bool OnlyForNow()
{
    const int error = WSAGetLastError();
    return error == WSAEWOULDBLOCK || error == WSAEINTR;
}

int PollSockets(pollfd *fds, size_t count, int ms)
{
    return WSAPoll(fds, static_cast<ULONG>(count), ms);
}

bool PollInterrupted()
{
    return false;
}

void CloseSocket(socket_t fd)
{
    ::shutdown(fd, SD_BOTH);
    closesocket(fd);
}

ssize_t Receive(socket_t fd, char *into, size_t size, int flags)
{
    return recv(fd, into, static_cast<int>(std::min<size_t>(size, INT32_MAX)), flags);
}

ssize_t SendTo(socket_t fd, const char *from, size_t size, int flags)
{
    return send(fd, from, static_cast<int>(std::min<size_t>(size, INT32_MAX)), flags);
}

// The gate's wake-up: Windows polls sockets only, so a loopback datagram socket connected to
// itself stands for the eventfd.
socket_t OpenWake()
{
    socket_t s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET)
        return s;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (bind(s, reinterpret_cast<sockaddr *>(&address), length) != 0
        || getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) != 0
        || connect(s, reinterpret_cast<sockaddr *>(&address), length) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    SetNonBlocking(s);
    return s;
}

void SignalWake(socket_t wake)
{
    const char one = 1;
    // A full buffer already holds a wake-up.
    if (send(wake, &one, 1, 0) < 0) { }
}

void DrainWake(socket_t wake)
{
    char bytes[64];
    while (recv(wake, bytes, sizeof bytes, 0) > 0) { }
}

void CloseWake(socket_t wake)
{
    closesocket(wake);
}
#else
constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
constexpr int kPeekFlags = MSG_PEEK | MSG_DONTWAIT;

void SetNonBlocking(socket_t fd)
{
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool OnlyForNow()
{
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

int PollSockets(pollfd *fds, size_t count, int ms)
{
    return poll(fds, count, ms);
}

bool PollInterrupted()
{
    return errno == EINTR;
}

void CloseSocket(socket_t fd)
{
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

ssize_t Receive(socket_t fd, char *into, size_t size, int flags)
{
    return recv(fd, into, size, flags);
}

ssize_t SendTo(socket_t fd, const char *from, size_t size, int flags)
{
    return send(fd, from, size, flags);
}

socket_t OpenWake()
{
    return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

void SignalWake(socket_t wake)
{
    const std::uint64_t one = 1;
    // The counter is full only when the gate has a wake-up pending anyway.
    if (::write(wake, &one, sizeof one) < 0) { }
}

void DrainWake(socket_t wake)
{
    std::uint64_t count;
    while (::read(wake, &count, sizeof count) > 0) { }
}

void CloseWake(socket_t wake)
{
    ::close(wake);
}
#endif

using Clock = std::chrono::steady_clock;

const char kHeaderEnd[] = "\r\n\r\n";

// The address and port at either end of a socket, numeric.
void SocketEnd(socket_t fd, bool peer, std::string *address, int *port)
{
    sockaddr_storage storage {};
    socklen_t length = sizeof storage;
    auto *sa = reinterpret_cast<sockaddr *>(&storage);
    const int rc = peer ? getpeername(fd, sa, &length) : getsockname(fd, sa, &length);
    address->clear();
    *port = -1;
    if (rc != 0)
        return;
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&storage);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        *port = ntohs(in->sin_port);
    } else if (storage.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&storage);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        *port = ntohs(in6->sin6_port);
    }
    *address = text;
}

// Milliseconds from now to `until`, at least 0 and at most `cap`.
int MillisecondsLeft(Clock::time_point until, int cap)
{
    const auto left
        = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, std::min<long long>(left, cap)));
}

// Waits for `events` on the socket for at most `ms`; true when they came.
bool WaitFor(socket_t fd, short events, int ms)
{
    pollfd p { fd, events, 0 };
    int rc;
    do {
        rc = PollSockets(&p, 1, ms);
    } while (rc < 0 && PollInterrupted());
    return rc > 0 && (p.revents & (events | POLLHUP | POLLERR));
}

// One request's reading and its answer on a worker thread: first the bytes the gate read, then
// the socket, every read done by the request's deadline.
class RequestStream : public httplib::Stream
{
public:
    RequestStream(socket_t fd, std::string prefix, Clock::time_point deadline, int writeTimeoutMs,
                  std::string peerAddress, int peerPort)
        : m_fd(fd)
        , m_prefix(std::move(prefix))
        , m_deadline(deadline)
        , m_writeTimeoutMs(writeTimeoutMs)
        , m_peerAddress(std::move(peerAddress))
        , m_peerPort(peerPort)
    {
    }

    // The bytes read at the gate that this request did not take: the next request's.
    std::string TakeLeftover() { return m_prefix.substr(m_offset); }

    bool is_readable() const override
    {
        return m_offset < m_prefix.size()
            || WaitFor(m_fd, POLLIN, MillisecondsLeft(m_deadline, 60000));
    }

    bool is_writable() const override
    {
        if (!WaitFor(m_fd, POLLOUT, m_writeTimeoutMs))
            return false;
        // A peer that closed reads as end of stream: stop writing to it (an event stream).
        char byte;
        const ssize_t n = Receive(m_fd, &byte, 1, kPeekFlags);
        return n != 0 && !(n < 0 && !OnlyForNow());
    }

    ssize_t read(char *ptr, size_t size) override
    {
        if (m_offset < m_prefix.size()) {
            const size_t n = std::min(size, m_prefix.size() - m_offset);
            std::copy_n(m_prefix.data() + m_offset, n, ptr);
            m_offset += n;
            return static_cast<ssize_t>(n);
        }
        for (;;) {
            if (!WaitFor(m_fd, POLLIN, MillisecondsLeft(m_deadline, 60000)))
                return -1;
            const ssize_t n = Receive(m_fd, ptr, size, 0);
            if (n >= 0 || !OnlyForNow())
                return n;
        }
    }

    ssize_t write(const char *ptr, size_t size) override
    {
        for (;;) {
            if (!WaitFor(m_fd, POLLOUT, m_writeTimeoutMs))
                return -1;
            const ssize_t n = SendTo(m_fd, ptr, size, kSendFlags);
            if (n >= 0 || !OnlyForNow())
                return n;
        }
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override
    {
        ip = m_peerAddress;
        port = m_peerPort;
    }

    void get_local_ip_and_port(std::string &ip, int &port) const override
    {
        SocketEnd(m_fd, false, &ip, &port);
    }

    socket_t socket() const override { return m_fd; }

private:
    socket_t m_fd;
    std::string m_prefix;
    size_t m_offset = 0;
    Clock::time_point m_deadline;
    int m_writeTimeoutMs;
    std::string m_peerAddress;
    int m_peerPort;
};

// cpp-httplib hands each accepted socket to its task queue; this one runs the hand-over at once
// on the accepting thread, as the gate takes it from there without waiting.
class AtOnceQueue : public httplib::TaskQueue
{
    // Whether the task was queued: bool in cpp-httplib 0.18 (Debian 13), void in 0.11 (Debian 12).
    using Queued = decltype(std::declval<httplib::TaskQueue &>().enqueue(std::function<void()>()));

public:
    Queued enqueue(std::function<void()> fn) override
    {
        fn();
        return static_cast<Queued>(true);
    }
    void shutdown() override { }
};

// The calls of a set of lambdas as one overload set.
template<typename... Calls> struct Overloaded : Calls...
{
    using Calls::operator()...;
};
template<typename... Calls> Overloaded(Calls...) -> Overloaded<Calls...>;

// The Content-Length a request's headers announce; 0 without one (or an unreadable one, which
// the library refuses on its own).
size_t ContentLength(const std::string &headers)
{
    static const char name[] = "\r\ncontent-length:";
    std::string lower(headers);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const size_t at = lower.find(name);
    if (at == std::string::npos)
        return 0;
    size_t pos = at + sizeof name - 1;
    while (pos < lower.size() && lower[pos] == ' ')
        ++pos;
    size_t value = 0;
    for (; pos < lower.size() && std::isdigit(static_cast<unsigned char>(lower[pos])); ++pos) {
        if (value > SIZE_MAX / 20)
            return SIZE_MAX;
        value = value * 10 + static_cast<size_t>(lower[pos] - '0');
    }
    return value;
}

const char *StatusText(int status)
{
    switch (status) {
    case 408:
        return "Request Timeout";
    case 431:
        return "Request Header Fields Too Large";
    default:
        return "Service Unavailable";
    }
}

} // namespace

struct GatedServer::Connection
{
    socket_t fd = INVALID_SOCKET;
    std::string address;
    int port = -1;
    std::string buffer; // read at the gate, not yet taken by a request
    Clock::time_point deadline; // for the headers now awaited
    int requests = 0; // answered on this connection
    bool counted = false; // in m_perSource

    std::string Source() const { return address + ':' + std::to_string(port); }
    bool HeaderComplete() const { return buffer.find(kHeaderEnd) != std::string::npos; }
    // Bytes still to come before the request is all there: the headers and a body of the
    // Content-Length they announce, up to `maxBody` (a larger one is the library's to refuse
    // unread). SIZE_MAX while the headers are not complete.
    size_t Missing(size_t maxBody) const
    {
        const size_t end = buffer.find(kHeaderEnd);
        if (end == std::string::npos)
            return SIZE_MAX;
        const size_t body = ContentLength(buffer.substr(0, end));
        const size_t whole = end + sizeof kHeaderEnd - 1 + (body > maxBody ? 0 : body);
        return whole > buffer.size() ? whole - buffer.size() : 0;
    }
};

GatedServer::GatedServer(const ConnectionLimits &limits, RefusalLog log)
    : m_limits(limits)
    , m_log(std::move(log))
    , m_wake(OpenWake())
    , m_workers(new httplib::ThreadPool(static_cast<size_t>(limits.workers)))
{
    new_task_queue = [] { return new AtOnceQueue; };
    m_gateThread = std::thread([this] { GateLoop(); });
}

GatedServer::~GatedServer()
{
    StopGate();
    if (m_wake != INVALID_SOCKET)
        CloseWake(m_wake);
}

void GatedServer::StopGate()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping)
            return;
        m_stopping = true;
    }
    Wake();
    if (m_gateThread.joinable())
        m_gateThread.join();
    m_workers->shutdown();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const ConnectionPtr &c : m_arrivals)
        if (c->fd != INVALID_SOCKET)
            CloseSocket(c->fd);
    m_arrivals.clear();
}

std::string GatedServer::CurrentSource() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_serving.find(std::this_thread::get_id());
    return it == m_serving.end() ? std::string() : it->second;
}

void GatedServer::Wake()
{
    SignalWake(m_wake);
}

bool GatedServer::process_and_close_socket(socket_t sock)
{
    auto connection = std::make_shared<Connection>();
    connection->fd = sock;
    SetNonBlocking(sock);
    SocketEnd(sock, true, &connection->address, &connection->port);
    connection->deadline = Clock::now() + std::chrono::seconds(m_limits.headerSeconds);
    bool stopping = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        stopping = m_stopping;
        int &open = m_perSource[connection->address];
        if (!stopping && open < m_limits.perSource) {
            ++open;
            connection->counted = true;
            m_arrivals.push_back(connection);
            lock.unlock();
            Wake();
            return true;
        }
        if (open == 0)
            m_perSource.erase(connection->address);
    }
    Refuse(*connection, 503,
           stopping ? std::string("the server is stopping")
                    : "too many connections from this address (at most "
                   + std::to_string(m_limits.perSource) + ")");
    return false;
}

void GatedServer::Admit(const ConnectionPtr &connection)
{
    connection->deadline = Clock::now() + std::chrono::seconds(m_limits.headerSeconds);
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_stopping) {
            m_arrivals.push_back(connection);
            lock.unlock();
            Wake();
            return;
        }
    }
    Close(*connection);
}

void GatedServer::GateLoop()
{
    std::vector<ConnectionPtr> waiting;
    std::vector<pollfd> fds;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping)
                break;
            waiting.insert(waiting.end(), m_arrivals.begin(), m_arrivals.end());
            m_arrivals.clear();
        }
        // Newcomers past the bound push out the connections that waited longest.
        const auto over = static_cast<long>(waiting.size()) - m_limits.pending;
        for (long i = 0; i < over; ++i)
            Refuse(*waiting[static_cast<size_t>(i)], 503,
                   "too many connections waiting for their headers (at most "
                       + std::to_string(m_limits.pending) + ")");
        if (over > 0)
            waiting.erase(waiting.begin(), waiting.begin() + over);

        // A kept-alive connection may bring its next request with it.
        std::vector<ConnectionPtr> still;
        Clock::time_point next = Clock::now() + std::chrono::seconds(1);
        for (const ConnectionPtr &c : waiting) {
            if (c->Missing(payload_max_length_) == 0) {
                Dispatch(c);
                continue;
            }
            if (Clock::now() >= c->deadline) {
                // Idle: a kept-alive connection whose time is up, or one a browser opened
                // ahead of time and never used. Nothing is lost by closing it.
                if (c->buffer.empty())
                    Close(*c);
                else
                    Refuse(*c, 408,
                           std::string(c->HeaderComplete() ? "request body" : "request headers")
                               + " not complete within " + std::to_string(m_limits.headerSeconds)
                               + " s");
                continue;
            }
            next = std::min(next, c->deadline);
            still.push_back(c);
        }
        waiting.swap(still);

        fds.assign(1, pollfd { m_wake, POLLIN, 0 });
        for (const ConnectionPtr &c : waiting)
            fds.push_back(pollfd { c->fd, POLLIN, 0 });
        const int rc = PollSockets(fds.data(), fds.size(), MillisecondsLeft(next, 1000) + 1);
        if (rc < 0 && !PollInterrupted())
            break;
        if (fds[0].revents)
            DrainWake(m_wake);
        still.clear();
        for (size_t i = 0; i < waiting.size(); ++i) {
            const ConnectionPtr &c = waiting[i];
            if (fds[i + 1].revents && !ReadSome(*c))
                continue; // closed or refused
            still.push_back(c);
        }
        waiting.swap(still);
    }
    for (const ConnectionPtr &c : waiting)
        Close(*c);
}

bool GatedServer::ReadSome(Connection &connection)
{
    const size_t missing = connection.Missing(payload_max_length_);
    const size_t room = missing == SIZE_MAX
        ? static_cast<size_t>(m_limits.maxHeaderBytes) - connection.buffer.size()
        : missing;
    char chunk[4096];
    const ssize_t n = Receive(connection.fd, chunk, std::min(room, sizeof chunk), 0);
    if (n < 0 && OnlyForNow())
        return true;
    if (n <= 0) {
        Close(connection); // the client went away
        return false;
    }
    connection.buffer.append(chunk, static_cast<size_t>(n));
    if (!connection.HeaderComplete()
        && connection.buffer.size() >= static_cast<size_t>(m_limits.maxHeaderBytes)) {
        Refuse(connection, 431,
               "request headers larger than " + std::to_string(m_limits.maxHeaderBytes) + " bytes");
        return false;
    }
    return true;
}

void GatedServer::Dispatch(const ConnectionPtr &connection)
{
    m_workers->enqueue([this, connection] { Serve(connection); });
}

void GatedServer::Serve(const ConnectionPtr &connection)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_serving[std::this_thread::get_id()] = connection->Source();
    }
    const auto deadline = Clock::now() + std::chrono::seconds(m_limits.headerSeconds);
    const int writeMs = static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000);
    RequestStream stream(connection->fd, std::move(connection->buffer), deadline, writeMs,
                         connection->address, connection->port);
    connection->buffer.clear();
    const bool last = ++connection->requests >= static_cast<int>(keep_alive_max_count_);
    bool closed = false;
    // cpp-httplib 0.18 (Debian 13) is given the two ends' addresses, 0.11 (Debian 12) asks the
    // stream for them: the form this cpp-httplib has is the one that compiles, the first if both.
    const auto processRequest = Overloaded {
        [&](auto &server,
            int) -> decltype(server.process_request(stream, std::string(), 0, std::string(), 0,
                                                    last, closed, nullptr)) {
            std::string peerAddress, localAddress;
            int peerPort = 0, localPort = 0;
            stream.get_remote_ip_and_port(peerAddress, peerPort);
            stream.get_local_ip_and_port(localAddress, localPort);
            return server.process_request(stream, peerAddress, peerPort, localAddress, localPort,
                                          last, closed, nullptr);
        },
        [&](auto &server, long) -> decltype(server.process_request(stream, last, closed, nullptr)) {
            return server.process_request(stream, last, closed, nullptr);
        },
    };
    const bool answered = processRequest(*this, 0);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_serving.erase(std::this_thread::get_id());
    }
    if (answered && !closed && !last) {
        connection->buffer = stream.TakeLeftover();
        Admit(connection);
    } else {
        Close(*connection);
    }
}

void GatedServer::Refuse(Connection &connection, int status, const std::string &reason)
{
    const std::string body = "{\"error\":\"" + reason + "\"}";
    const std::string response = "HTTP/1.1 " + std::to_string(status) + ' ' + StatusText(status)
        + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size())
        + "\r\nConnection: close\r\n\r\n" + body;
    // Best effort on a non-blocking socket: a peer that reads nothing gets nothing.
    if (SendTo(connection.fd, response.data(), response.size(), kSendFlags) < 0) { }
    // One line per source and kind of refusal every few seconds, with a count of the rest.
    const int suppressed
        = m_log ? m_logThrottle.TakeTurn(connection.address + ' ' + std::to_string(status)) : -1;
    if (suppressed >= 0)
        m_log(connection.Source(), status,
              LogThrottle::WithCount(reason, suppressed, connection.address));
    Close(connection);
}

void GatedServer::Close(Connection &connection)
{
    if (connection.fd == INVALID_SOCKET)
        return;
    CloseSocket(connection.fd);
    connection.fd = INVALID_SOCKET;
    if (!connection.counted)
        return;
    connection.counted = false;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_perSource.find(connection.address);
    if (it != m_perSource.end() && --it->second <= 0)
        m_perSource.erase(it);
}
