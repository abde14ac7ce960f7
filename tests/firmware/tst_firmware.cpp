/*
 * Checks that a Firmware built from a file path reads a ZIP package. It finds manifest.json and
 * picks the "application" entry, or the "bootloader" entry when there is no application. It then
 * loads the init (.dat) and image (.bin) bytes that entry names, and reports each outcome through
 * a fixed status text. Each case writes its archive with writeArchive into one temporary directory
 * checked in initTestCase, then builds a Firmware from that path. The rest of the file covers an
 * absent path, a relative path, files that are not archives, and entries over the size caps.
 */
#include "firmware.h"

#include "platform/zip/ziparchive.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <string>
#include <utility>
#include <vector>

using Entries = std::vector<std::pair<std::string, std::string>>;
// Registering the vector of name/content pairs lets QTest::addColumn<Entries> and QFETCH carry a
// whole archive layout as one test-data column.
Q_DECLARE_METATYPE(Entries)

namespace {

// A manifest whose application names app.dat and app.bin at the archive root, for rows that vary
// the entries rather than the manifest.
const std::string kApplicationManifest =
    R"({"manifest":{"application":{"dat_file":"app.dat","bin_file":"app.bin"}}})";

// Wraps member text inside the application object. For example,
// manifestWith(R"("bin_file":"app.bin")") gives
// {"manifest":{"application":{"bin_file":"app.bin"}}}, so rows change only the dat_file/bin_file
// members.
std::string manifestWith(const std::string& member)
{
    return R"({"manifest":{"application":{)" + member + "}}}";
}

} // namespace

class TestFirmware : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void loadsPackages_data();
    void loadsPackages();
    void missingPathIsReported();
    void relativePathIsTakenFromCurrentDirectory();
    void nonArchiveNeverLoads_data();
    void nonArchiveNeverLoads();
    void oversizedEntriesAreRefused_data();
    void oversizedEntriesAreRefused();

private:
    QString writeArchive(const QString& name, const Entries& entries);
    // Every archive and bad file of the run is written here, named after its test or data tag so
    // rows do not overwrite each other.
    QTemporaryDir m_dir;
};

void TestFirmware::initTestCase()
{
    // Test mode makes QStandardPaths return test-only locations, so nothing Firmware stores
    // through it lands in the user's real folders.
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_dir.isValid());
}

// Returns the full path inside m_dir. Entries are added in the order given, so manifest.json comes
// first wherever the caller puts it first.
QString TestFirmware::writeArchive(const QString& name, const Entries& entries)
{
    const QString path = m_dir.filePath(name);
    zyr::platform::ZipArchive zip;
    zip.create(path.toStdString());
    for (const auto& [entryName, data] : entries)
        zip.addEntry(entryName, data);
    zip.save();
    return path;
}

void TestFirmware::loadsPackages_data()
{
    QTest::addColumn<Entries>("entries");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("init");
    QTest::addColumn<QByteArray>("image");

    // These texts are compared exactly with Firmware's statusText(), so their spelling must match
    // Firmware's own strings letter for letter.
    const QString loaded = QStringLiteral("File successully loaded");
    const QString broken = QStringLiteral("Manifest.json is broken");
    const QString noInit = QStringLiteral("No init file (*.dat) in the archive");
    const QString noImage = QStringLiteral("No firmware file (*.bin) in the archive");
    const QString noManifest = QStringLiteral("No manifest file (manifest.json) in the archive");
    // A manifest listing both a bootloader and an application, to show which one is chosen.
    const std::string both =
        R"({"manifest":{"bootloader":{"dat_file":"bl.dat","bin_file":"bl.bin"},)"
        R"("application":{"dat_file":"app.dat","bin_file":"app.bin"}}})";
    // All four payloads are present in every "with" archive, so whichever pair a manifest names
    // can be found.
    const Entries files = {{"app.dat", "INIT"}, {"app.bin", "IMAGE"}, {"bl.dat", "BLINIT"}, {"bl.bin", "BLIMAGE"}};
    // Builds an archive layout with manifest.json first, followed by all four payload files. The
    // manifest text is taken by value and moved into the entry.
    auto with = [&files](std::string manifest) {
        Entries e;
        e.reserve(files.size() + 1);
        e.emplace_back("manifest.json", std::move(manifest));
        e.insert(e.end(), files.begin(), files.end());
        return e;
    };

    // In loading rows, kind is 1 when the application entry was used and 0 for the bootloader.
    QTest::newRow("application") << with(kApplicationManifest) << loaded << 1 << QByteArray("INIT") << QByteArray("IMAGE");
    QTest::newRow("bootloader only")
        << with(R"({"manifest":{"bootloader":{"dat_file":"bl.dat","bin_file":"bl.bin"}}})") << loaded << 0
        << QByteArray("BLINIT") << QByteArray("BLIMAGE");
    QTest::newRow("both: application wins") << with(both) << loaded << 1 << QByteArray("INIT") << QByteArray("IMAGE");
    QTest::newRow("extra members ignored")
        << with(R"({"x":1,"manifest":{"dfu_version":0.5,"application":{"dat_file":"app.dat","bin_file":"app.bin","init_packet_data":{}}}})")
        << loaded << 1 << QByteArray("INIT") << QByteArray("IMAGE");
    QTest::newRow("entry in a folder")
        << Entries{{"manifest.json", R"({"manifest":{"application":{"dat_file":"fw/app.dat","bin_file":"fw/app.bin"}}})"},
                   {"fw/app.dat", "I"}, {"fw/app.bin", "B"}}
        << loaded << 1 << QByteArray("I") << QByteArray("B");

    // In failure rows, the kind column stays 0 until an application object is found. It is
    // expected as 1 from then on, even when a later step fails.
    QTest::newRow("no manifest") << files << noManifest << 0 << QByteArray() << QByteArray();
    // An empty manifest.json is reported as a missing manifest, not a broken one.
    QTest::newRow("empty manifest") << with("") << noManifest << 0 << QByteArray() << QByteArray();
    QTest::newRow("manifest not JSON") << with("manifest") << broken << 0 << QByteArray() << QByteArray();
    QTest::newRow("manifest is an array") << with("[1,2]") << broken << 0 << QByteArray() << QByteArray();
    QTest::newRow("no manifest member") << with(R"({"application":{}})") << broken << 0 << QByteArray() << QByteArray();
    QTest::newRow("manifest member not an object") << with(R"({"manifest":"x"})") << broken << 0 << QByteArray() << QByteArray();
    QTest::newRow("neither application nor bootloader")
        << with(R"({"manifest":{"softdevice":{"dat_file":"app.dat","bin_file":"app.bin"}}})") << broken << 0
        << QByteArray() << QByteArray();
    // A null or absent dat_file/bin_file makes the manifest "broken", while a number for dat_file
    // is expected to give the "No init file" text instead.
    QTest::newRow("dat_file null") << with(manifestWith(R"("dat_file":null,"bin_file":"app.bin")")) << broken << 1
                                   << QByteArray() << QByteArray();
    QTest::newRow("dat_file missing") << with(manifestWith(R"("bin_file":"app.bin")")) << broken << 1 << QByteArray()
                                      << QByteArray();
    QTest::newRow("bin_file null") << with(manifestWith(R"("dat_file":"app.dat","bin_file":null)")) << broken << 1
                                   << QByteArray() << QByteArray();
    QTest::newRow("dat_file a number") << with(manifestWith(R"("dat_file":5,"bin_file":"app.bin")")) << noInit << 1
                                       << QByteArray() << QByteArray();
    // Entry names are matched case-sensitively, so "App.dat" does not find app.dat.
    QTest::newRow("dat_file differs in case") << with(manifestWith(R"("dat_file":"App.dat","bin_file":"app.bin")"))
                                              << noInit << 1 << QByteArray() << QByteArray();
    // Here the init entry was already read when the image lookup fails, and the init bytes are
    // expected to stay available.
    QTest::newRow("bin_file differs in case") << with(manifestWith(R"("dat_file":"app.dat","bin_file":"APP.BIN")"))
                                              << noImage << 1 << QByteArray("INIT") << QByteArray();
    // Names are matched as full archive paths: "app.dat" does not find "fw/app.dat".
    QTest::newRow("folder part missing from name")
        << Entries{{"manifest.json", kApplicationManifest}, {"fw/app.dat", "I"}, {"fw/app.bin", "B"}} << noInit << 1
        << QByteArray() << QByteArray();
    // A zero-length entry is treated the same as an absent one.
    QTest::newRow("empty init entry")
        << Entries{{"manifest.json", kApplicationManifest}, {"app.dat", ""}, {"app.bin", "B"}} << noInit << 1
        << QByteArray() << QByteArray();
    QTest::newRow("empty image entry keeps init")
        << Entries{{"manifest.json", kApplicationManifest}, {"app.dat", "I"}, {"app.bin", ""}} << noImage << 1
        << QByteArray("I") << QByteArray();
}

void TestFirmware::loadsPackages()
{
    QFETCH(Entries, entries);
    QFETCH(QString, text);
    QFETCH(int, kind);
    QFETCH(QByteArray, init);
    QFETCH(QByteArray, image);

    // Naming the archive after the data tag gives each row its own file in m_dir.
    const Firmware firmware(writeArchive(QString::fromLatin1(QTest::currentDataTag()) + ".zip", entries));
    QCOMPARE(firmware.statusText(), text);
    // isLoaded() is expected true exactly when the status is the success text.
    QCOMPARE(firmware.isLoaded(), text == QStringLiteral("File successully loaded"));
    QCOMPARE(firmware.kind(), kind);
    QCOMPARE(firmware.initData(), init);
    QCOMPARE(firmware.image(), image);
}

void TestFirmware::missingPathIsReported()
{
    const Firmware firmware(m_dir.filePath(QStringLiteral("absent.zip")));
    QCOMPARE(firmware.statusText(), QStringLiteral("File does not exist"));
    QVERIFY(!firmware.isLoaded());
}

// The working directory is restored before the QCOMPARE. A failing QCOMPARE returns early, and
// restoring first keeps later tests in the original directory.
void TestFirmware::relativePathIsTakenFromCurrentDirectory()
{
    writeArchive(QStringLiteral("relative.zip"),
                 {{"manifest.json", kApplicationManifest}, {"app.dat", "I"}, {"app.bin", "B"}});
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_dir.path()));
    const Firmware firmware(QStringLiteral("relative.zip"));
    QVERIFY(QDir::setCurrent(before));
    QCOMPARE(firmware.statusText(), QStringLiteral("File successully loaded"));
}

void TestFirmware::nonArchiveNeverLoads_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("directory");
    QTest::newRow("text file") << QByteArray("this is not an archive\n") << false;
    QTest::newRow("empty file") << QByteArray() << false;
    // Six bytes that start like a ZIP header, as the row name says, and then stop.
    QTest::newRow("truncated zip header") << QByteArray("PK\x03\x04\x14\x00", 6) << false;
    // Here the path exists but is a directory, which Firmware must also refuse.
    QTest::newRow("directory") << QByteArray() << true;
}

void TestFirmware::nonArchiveNeverLoads()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, directory);
    // Prefixing "bad-" plus the tag keeps these paths apart from the .zip files other tests write.
    const QString path = m_dir.filePath(QStringLiteral("bad-") + QString::fromLatin1(QTest::currentDataTag()));
    if (directory) {
        QVERIFY(QDir().mkpath(path));
    } else {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    const Firmware firmware(path);
    QVERIFY(!firmware.isLoaded());
    // Either "File is broken" or the ZIP kit's own message; never empty, never a fixed text
    // of a later step.
    QVERIFY(!firmware.statusText().isEmpty());
    // Statuses beginning "No " come from the manifest and entry checks, which a non-archive must
    // never reach.
    QVERIFY(!firmware.statusText().startsWith(QStringLiteral("No ")));
    QVERIFY(firmware.statusText() != QStringLiteral("File does not exist"));
}

void TestFirmware::oversizedEntriesAreRefused_data()
{
    QTest::addColumn<int>("initSize");
    QTest::addColumn<int>("imageSize");
    QTest::addColumn<bool>("loads");
    // The caps are read from Firmware itself, so the rows follow any change to them. Both must fit
    // in int, the column type.
    constexpr int initCap = static_cast<int>(Firmware::kMaxInitSize);
    constexpr int imageCap = static_cast<int>(Firmware::kMaxImageSize);
    // Each cap is exactly allowed; one byte more is refused. The other entry uses 16 bytes, well
    // under its cap.
    QTest::newRow("both at their caps") << initCap << imageCap << true;
    QTest::newRow("init one byte over") << initCap + 1 << 16 << false;
    QTest::newRow("image one byte over") << 16 << imageCap + 1 << false;
}

void TestFirmware::oversizedEntriesAreRefused()
{
    QFETCH(int, initSize);
    QFETCH(int, imageSize);
    QFETCH(bool, loads);
    const QString path = writeArchive(
        QString::fromLatin1(QTest::currentDataTag()) + ".zip",
        {{"manifest.json", kApplicationManifest},
         {"app.dat", std::string(static_cast<std::size_t>(initSize), 'i')},
         {"app.bin", std::string(static_cast<std::size_t>(imageSize), 'b')}});
    const Firmware firmware(path);
    QCOMPARE(firmware.isLoaded(), loads);
    if (loads) {
        // Only the image size is compared, not its cap-sized content.
        QCOMPARE(firmware.image().size(), imageSize);
        return;
    }
    // The kit's message (status 3) names the entry it refused.
    QVERIFY2(firmware.statusText().contains(initSize > 16 ? "app.dat" : "app.bin"),
             qPrintable(firmware.statusText()));
    // A refused package leaves no image bytes behind.
    QVERIFY(firmware.image().isEmpty());
}

// Runs without a GUI application, so no display is needed.
QTEST_GUILESS_MAIN(TestFirmware)
#include "tst_firmware.moc"
