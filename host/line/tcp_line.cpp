#include "host/line/tcp_line.h"

#include <QUrl>

namespace {

constexpr int kConnectTimeoutMs = 3000;

} // namespace

TcpLine::TcpLine(const LineSettings &settings)
    : Line(settings)
{
}

bool TcpLine::ParseAddress(const QString &port, QString *host, quint16 *number)
{
    const QUrl url(port, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("tcp") || url.host().isEmpty()
        || url.port() <= 0 || (!url.path().isEmpty() && url.path() != QLatin1String("/")))
        return false;
    *host = url.host();
    *number = static_cast<quint16>(url.port());
    return true;
}

bool TcpLine::Open()
{
    QString host;
    quint16 number = 0;
    if (!ParseAddress(m_settings.port, &host, &number)) {
        SetError(QStringLiteral("%1: not tcp://HOST:PORT").arg(m_settings.port));
        return false;
    }
    m_socket = std::make_unique<QTcpSocket>();
    m_socket->connectToHost(host, number);
    if (!m_socket->waitForConnected(kConnectTimeoutMs)) {
        SetError(
            QStringLiteral("%1: cannot connect: %2").arg(m_settings.port, m_socket->errorString()));
        m_socket.reset();
        return false;
    }
    // Requests are short and wait for their answer: send each at once.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return true;
}

void TcpLine::FlushOut()
{
    if (m_socket)
        m_socket->flush();
}

QIODevice *TcpLine::Device() const
{
    return m_socket.get();
}

bool TcpLine::DeviceFailed() const
{
    if (!m_socket)
        return true;
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return true;
    return m_socket->error() != QAbstractSocket::UnknownSocketError
        && m_socket->error() != QAbstractSocket::SocketTimeoutError;
}

QString TcpLine::DeviceError() const
{
    if (!m_socket)
        return QStringLiteral("%1: closed").arg(m_settings.port);
    return QStringLiteral("%1: %2").arg(m_settings.port, m_socket->errorString());
}
