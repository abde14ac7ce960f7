#pragma once

#include <QByteArrayView>
#include <QSaveFile>
#include <QString>

namespace zyr::platform {

// A file written beside its target and put in the target's place only when every byte reached
// the disk; otherwise the target keeps what it held. QSaveFile alone does not do this: a write
// cut short (a full disk, a file-size limit) sets no error that QSaveFile::commit() looks at, so
// commit() moves the cut file over the target and returns true.
class WholeFileWriter {
public:
    explicit WholeFileWriter(const QString& path);
    // Without a successful commit(), nothing of what was written stays.
    ~WholeFileWriter();
    WholeFileWriter(const WholeFileWriter&) = delete;
    WholeFileWriter& operator=(const WholeFileWriter&) = delete;

    bool open();
    // Writes all of bytes; false once anything did not reach the file, and every later write
    // and the commit are refused.
    bool write(QByteArrayView bytes);
    // Puts the file in place of the target; false, with the target as it was, after any failure.
    bool commit();

    bool failed() const { return m_failed; }
    // Why opening, a write or the commit failed, as the system says it ("No space left on device").
    QString errorString() const { return m_error; }
    // The target.
    QString fileName() const { return m_file.fileName(); }

private:
    bool fail(const QString& reason);
    QString reasonOfLastError() const;

    QSaveFile m_file;
    QString m_error;
    bool m_failed = false;
};

} // namespace zyr::platform
