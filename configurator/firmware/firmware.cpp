/*
 * Reads a ZIP firmware package into an init packet and an image, and records any failure as a
 * status code instead of throwing. The constructor calls load once. load clears earlier results
 * and then checks, in order: the file exists, the archive opens, manifest.json is read and parsed,
 * the application or bootloader section is chosen, and its dat and bin entries are read, each with
 * a size cap from the header. Each failed check stops with its own status and closes the archive.
 * Exceptions from the zip code become ZipFailure, which keeps their text. statusText turns the
 * status into a message, and isLoaded is true only once both entries were read and found
 * non-empty.
 */
#include "firmware.h"

#include "platform/zip/ziparchive.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <exception>
#include <string>

namespace {

// Values kept in m_status, in the order load checks them. m_status is a plain int, so statusText
// needs its default branch for any other value.
enum Status : int {
    NotLoaded = 0,
    NoFile = 1,
    Broken = 2,
    ZipFailure = 3,
    NoManifest = 4,
    BadManifest = 5,
    NoInit = 6,
    NoImage = 7,
    Loaded = 8,
};

} // namespace

Firmware::Firmware(const QString& path)
{
    load(path);
}

void Firmware::load(const QString& path)
{
    // The data and error outputs are reset first, so an early return leaves only what this attempt
    // read.
    m_initData.clear();
    m_image.clear();
    m_errorText.clear();
    m_status = NotLoaded;

    // A missing path is caught before any zip call, so NoFile never carries exception text.
    if (!QFileInfo::exists(path)) {
        m_status = NoFile;
        return;
    }

    zyr::platform::ZipArchive zip;
    try {
        zip.open(path.toLocal8Bit().toStdString());
        if (!zip.isOpen()) {
            m_status = Broken;
            return;
        }

        // A missing manifest entry and an empty one both give an empty text, so both end as
        // NoManifest.
        const std::string manifestText = zip.hasEntry("manifest.json")
            ? zip.readEntry("manifest.json", kMaxManifestSize)
            : std::string();
        if (manifestText.empty()) {
            m_status = NoManifest;
            zip.close();
            return;
        }

        // Invalid JSON yields a document whose object() is empty, so a parse error ends up in the
        // BadManifest check below instead of having its own status.
        const QJsonObject top = QJsonDocument::fromJson(
            QByteArray(manifestText.data(), static_cast<qsizetype>(manifestText.size()))).object();
        const QJsonObject manifest = top.value(QLatin1String("manifest")).toObject();
        const QJsonObject application = manifest.value(QLatin1String("application")).toObject();
        const QJsonObject bootloader = manifest.value(QLatin1String("bootloader")).toObject();
        // The manifest passes only if it has a non-empty "manifest" object with at least one
        // non-empty section. For example, {"manifest":{"bootloader":{...}}} passes, and
        // {"manifest":{}} fails.
        if (top.isEmpty() || manifest.isEmpty() || (application.isEmpty() && bootloader.isEmpty())) {
            m_status = BadManifest;
            zip.close();
            return;
        }
        // When both sections are present, the application section wins. m_kind is 1 for
        // application and 0 for bootloader.
        m_kind = application.isEmpty() ? 0 : 1;
        const QJsonObject& chosen = application.isEmpty() ? bootloader : application;

        const QJsonValue datValue = chosen.value(QLatin1String("dat_file"));
        const QJsonValue binValue = chosen.value(QLatin1String("bin_file"));
        // A missing or null key is BadManifest, while any other non-string value falls through to
        // an empty name.
        if (datValue.isUndefined() || datValue.isNull() || binValue.isUndefined() || binValue.isNull()) {
            m_status = BadManifest;
            zip.close();
            return;
        }
        // A value that is not a string yields an empty name, which no entry has.
        const std::string datName = datValue.toString().toStdString();
        const std::string binName = binValue.toString().toStdString();

        // Returns an empty array for an empty name, an absent entry or an empty entry, so one
        // isEmpty check per caller covers all three.
        const auto readNamed = [&zip](const std::string& name, std::size_t cap) {
            if (name.empty() || !zip.hasEntry(name))
                return QByteArray();
            const std::string bytes = zip.readEntry(name, cap);
            return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
        };

        // The init entry is read before the image, so NoInit is reported when both are missing.
        m_initData = readNamed(datName, kMaxInitSize);
        if (m_initData.isEmpty()) {
            m_status = NoInit;
            zip.close();
            return;
        }
        m_image = readNamed(binName, kMaxImageSize);
        if (m_image.isEmpty()) {
            m_status = NoImage;
            zip.close();
            return;
        }
        zip.close();
        m_status = Loaded;
    } catch (const std::exception& e) {
        m_errorText = QString::fromLocal8Bit(e.what());
        m_status = ZipFailure;
        try {
            zip.close();
        } catch (...) {
        }
    }
}

// ZipFailure returns the stored exception text as it is. Any value outside the enum is shown as
// its raw number.
QString Firmware::statusText() const
{
    switch (m_status) {
    case NotLoaded:
        return QStringLiteral("File is not loaded");
    case NoFile:
        return QStringLiteral("File does not exist");
    case Broken:
        return QStringLiteral("File is broken");
    case ZipFailure:
        return m_errorText;
    case NoManifest:
        return QStringLiteral("No manifest file (manifest.json) in the archive");
    case BadManifest:
        return QStringLiteral("Manifest.json is broken");
    case NoInit:
        return QStringLiteral("No init file (*.dat) in the archive");
    case NoImage:
        return QStringLiteral("No firmware file (*.bin) in the archive");
    case Loaded:
        return QStringLiteral("File successully loaded");
    default:
        return QStringLiteral("Unknown error: %1").arg(m_status);
    }
}

bool Firmware::isLoaded() const
{
    return m_status == Loaded;
}

// Until a manifest is accepted, this keeps its initial 0, the bootloader value.
int Firmware::kind() const
{
    return m_kind;
}

QByteArray Firmware::initData() const
{
    return m_initData;
}

QByteArray Firmware::image() const
{
    return m_image;
}
