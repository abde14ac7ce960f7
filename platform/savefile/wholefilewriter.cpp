#include "wholefilewriter.h"

#include <cerrno>

#include <unistd.h>

namespace zyr::platform {

WholeFileWriter::WholeFileWriter(const QString& path)
    : m_file(path)
{
}

WholeFileWriter::~WholeFileWriter() = default;

bool WholeFileWriter::open()
{
    if (m_failed)
        return false;
    // Unbuffered: every write reaches the file at once, so its own result says whether it fit.
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return fail(reasonOfLastError());
    return true;
}

bool WholeFileWriter::write(QByteArrayView bytes)
{
    if (m_failed)
        return false;
    if (!m_file.isOpen())
        return fail(QStringLiteral("the file is not open"));
    qsizetype done = 0;
    while (done < bytes.size()) {
        // A write cut short returns what fit and no error; the next one meets the refusal and
        // carries the system's reason.
        const qint64 wrote = m_file.write(bytes.data() + done, bytes.size() - done);
        if (wrote <= 0)
            return fail(reasonOfLastError());
        done += static_cast<qsizetype>(wrote);
    }
    return true;
}

bool WholeFileWriter::commit()
{
    if (!m_failed && !m_file.isOpen())
        fail(QStringLiteral("the file is not open"));
    if (!m_failed && !m_file.flush())
        fail(reasonOfLastError());
    // QSaveFile syncs before its rename but ignores the result; a disk that takes the data into
    // its cache and then cannot store it says so only here.
    if (!m_failed && ::fsync(m_file.handle()) != 0 && errno != EINVAL)
        fail(qt_error_string(errno));
    if (m_failed) {
        // After cancelWriting() the commit removes the file beside the target and leaves the target.
        if (m_file.isOpen())
            m_file.commit();
        return false;
    }
    if (!m_file.commit())
        return fail(reasonOfLastError());
    return true;
}

bool WholeFileWriter::fail(const QString& reason)
{
    if (!m_failed) {
        m_failed = true;
        m_error = reason;
    }
    m_file.cancelWriting();
    return false;
}

QString WholeFileWriter::reasonOfLastError() const
{
    return m_file.error() == QFileDevice::NoError ? QStringLiteral("the file was cut short") : m_file.errorString();
}

} // namespace zyr::platform
