#ifndef DVP_HOST_RECORD_RECORDING_WRITER_H
#define DVP_HOST_RECORD_RECORDING_WRITER_H

// Writes a recording (host/record/recording_format.h) line by line, each flushed as it is
// written. With a size limit the recording is cut into parts: when a part has reached the limit,
// the next line starts FILE.1, then FILE.2, ..., each opened by the session line again (with its
// part number and the transaction it starts at), and replay follows the parts in order.

#include <QFile>
#include <QJsonObject>
#include <QString>

class RecordingWriter
{
public:
    // Creates `path` (replacing it) and writes the session line. maxBytes 0: one part.
    bool Open(const QString &path, const QJsonObject &session, qint64 maxBytes, QString *error);
    // Writes one line; `transactions` is how many transactions the recording holds so far (a
    // new part notes where it starts). false once writing failed; Error() says why.
    bool Write(const QJsonObject &line, qint64 transactions);
    void Close();
    bool IsOpen() const { return m_file.isOpen(); }
    QString Error() const { return m_error; }
    int Parts() const { return m_part + 1; }

    // The file of part `part` of the recording at `path`: the path itself for part 0.
    static QString PartPath(const QString &path, int part);

private:
    bool OpenPart(int part, qint64 transactions);
    bool WriteBytes(const QByteArray &bytes);

    QString m_path;
    QJsonObject m_session;
    qint64 m_maxBytes = 0;
    int m_part = 0;
    QFile m_file;
    QString m_error;
};

#endif // DVP_HOST_RECORD_RECORDING_WRITER_H
