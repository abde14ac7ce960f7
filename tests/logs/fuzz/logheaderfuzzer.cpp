// The log archive header reader.
//
// Input: one selector byte, then the data.
//   0: the data is a whole archive file, read with loadLogArchiveHeader
//   1: the data is the text of "metadata.json", parsed and read as a header
//   2: as 1, stored as "metadata.json" in a real archive and read with loadLogArchiveHeader
// Whatever the data, the reader returns a header or raises LogFileError; a header it returns
// has at most 32 parameters and, written again, reads back as itself.
#include "logfiles.h"
#include "logfuzzcheck.h"
#include "platform/zip/ziparchive.h"

#include <QDir>
#include <QFile>
#include <QtGlobal>

#include <unistd.h>

#include <cstdint>
#include <string>

namespace {

QString g_path;

void check(const LogSession& session)
{
    const LogHeader h = session.header();
    if (h.parametersCount > kLogMaxParameters)
        logfuzz::fail("more parameters than the header holds");
    if (!session.records().isEmpty())
        logfuzz::fail("records from a header");
    logfuzz::expectRoundTrip(h);
}

void readArchive()
{
    try {
        check(loadLogArchiveHeader(g_path));
    } catch (const LogFileError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const QString dir = qEnvironmentVariable("TMPDIR", QStringLiteral("/tmp"));
    g_path = QDir(dir).filePath(QStringLiteral("zyr-logheader-fuzz-%1.zyrlog").arg(::getpid()));
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0: {
        QFile file(g_path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            logfuzz::fail("cannot write the fuzz file");
        file.write(input.data(), static_cast<qint64>(input.size()));
        file.close();
        readArchive();
        break;
    }
    case 1: {
        nlohmann::json metadata;
        try {
            metadata = nlohmann::json::parse(input, nullptr, true, false);
        } catch (const nlohmann::json::exception&) {
            return 0;
        }
        try {
            LogSession session;
            session.setHeader(logHeaderFromJson(metadata));
            check(session);
        } catch (const LogFileError&) {
        }
        break;
    }
    default: {
        zyr::platform::ZipArchive zip;
        zip.create(g_path.toStdString());
        zip.addEntry("metadata.json", input);
        zip.addEntry("data.json", "[]");
        zip.save();
        readArchive();
        break;
    }
    }
    QFile::remove(g_path);
    return 0;
}
