#include "host/record/recording_writer.h"

#include "host/record/recording_format.h"

bool RecordingWriter::Open(const QString &path, const QJsonObject &session, qint64 maxBytes,
                           int keepParts, QString *error)
{
    Close();
    m_path = path;
    m_maxBytes = maxBytes;
    m_keepParts = keepParts;
    m_error.clear();
    if (!OpenPart(0, session)) {
        *error = m_error;
        return false;
    }
    return true;
}

bool RecordingWriter::Write(const QJsonObject &line)
{
    return m_file.isOpen() && WriteBytes(RecordLine(line));
}

bool RecordingWriter::PartFull() const
{
    // The session line is not counted, so a long list of items still leaves room for lines.
    return m_maxBytes > 0 && m_file.isOpen() && m_file.size() - m_sessionBytes >= m_maxBytes;
}

bool RecordingWriter::StartPart(QJsonObject session)
{
    if (!OpenPart(m_part + 1, std::move(session)))
        return false;
    if (m_keepParts > 0 && m_part >= m_keepParts)
        QFile::remove(PartPath(m_path, m_part - m_keepParts));
    return true;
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

bool RecordingWriter::OpenPart(int part, QJsonObject session)
{
    Close();
    m_part = part;
    m_file.setFileName(PartPath(m_path, part));
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        m_error = QStringLiteral("cannot write the recording %1: %2")
                      .arg(m_file.fileName(), m_file.errorString());
        return false;
    }
    session.insert(QStringLiteral("part"), part);
    const QByteArray line = RecordLine(session);
    m_sessionBytes = line.size();
    return WriteBytes(line);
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
