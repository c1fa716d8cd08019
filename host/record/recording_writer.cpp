#include "host/record/recording_writer.h"

#include "host/record/recording_format.h"

bool RecordingWriter::Open(const QString &path, const QJsonObject &session, qint64 maxBytes,
                           QString *error)
{
    Close();
    m_path = path;
    m_session = session;
    m_maxBytes = maxBytes;
    m_error.clear();
    if (!OpenPart(0, 0)) {
        *error = m_error;
        return false;
    }
    return true;
}

bool RecordingWriter::Write(const QJsonObject &line, qint64 transactions)
{
    if (!m_file.isOpen())
        return false;
    if (m_maxBytes > 0 && m_file.size() >= m_maxBytes && !OpenPart(m_part + 1, transactions))
        return false;
    return WriteBytes(RecordLine(line));
}

void RecordingWriter::Close()
{
    if (m_file.isOpen())
        m_file.close();
}

QString RecordingWriter::PartPath(const QString &path, int part)
{
    return part == 0 ? path : QStringLiteral("%1.%2").arg(path).arg(part);
}

bool RecordingWriter::OpenPart(int part, qint64 transactions)
{
    Close();
    m_part = part;
    m_file.setFileName(PartPath(m_path, part));
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        m_error = QStringLiteral("cannot write the recording %1: %2")
                      .arg(m_file.fileName(), m_file.errorString());
        return false;
    }
    QJsonObject session = m_session;
    session.insert(QStringLiteral("part"), part);
    session.insert(QStringLiteral("firstTx"), transactions + 1);
    return WriteBytes(RecordLine(session));
}

bool RecordingWriter::WriteBytes(const QByteArray &bytes)
{
    // Unbuffered: every line reaches the file at once, so a crash loses nothing before it.
    if (m_file.write(bytes) != bytes.size() || !m_file.flush()) {
        m_error = QStringLiteral("writing the recording %1 failed: %2")
                      .arg(m_file.fileName(), m_file.errorString());
        m_file.close();
        return false;
    }
    return true;
}
