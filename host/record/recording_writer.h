#ifndef DVP_HOST_RECORD_RECORDING_WRITER_H
#define DVP_HOST_RECORD_RECORDING_WRITER_H

// Writes a recording (host/record/recording_format.h) line by line, each flushed as it is
// written. A recording may be cut into parts, FILE, FILE.1, FILE.2, ..., each opened by a session
// line of its own; the oldest parts may be deleted so that only the last few stay on disk.

#include <QFile>
#include <QJsonObject>
#include <QString>

class RecordingWriter
{
public:
    // Creates `path` (replacing it) and writes the session line of part 0. maxBytes 0: one
    // part. keepParts 0: every part stays; else only the last keepParts.
    bool Open(const QString &path, const QJsonObject &session, qint64 maxBytes, int keepParts,
              QString *error);
    // Writes one line. false once writing failed; Error() says why.
    bool Write(const QJsonObject &line);
    // The lines after the current part's session line have reached the size limit: time for
    // the next part.
    bool PartFull() const;
    // Opens the next part with its session line (the writer adds "part") and deletes the part
    // that falls out of keepParts.
    bool StartPart(QJsonObject session);
    void Close();
    bool IsOpen() const { return m_file.isOpen(); }
    QString Error() const { return m_error; }
    int Parts() const { return m_part + 1; }

    // The file of part `part` of the recording at `path`: the path itself for part 0.
    static QString PartPath(const QString &path, int part);

private:
    bool OpenPart(int part, QJsonObject session);
    bool WriteBytes(const QByteArray &bytes);

    QString m_path;
    qint64 m_maxBytes = 0;
    int m_keepParts = 0;
    int m_part = 0;
    qint64 m_sessionBytes = 0; // the current part's session line
    QFile m_file;
    QString m_error;
};

#endif // DVP_HOST_RECORD_RECORDING_WRITER_H
