// libFuzzer target for the firmware package loader. Input: one selector byte, then the data.
//   0: the data is the package file itself (any bytes: a ZIP archive or not)
//   1: the data is "manifest.json" of an archive built here, beside entries that a manifest
//      may name ("app.dat", "app.bin", "fw/app.dat", "fw/app.bin", "boot.dat", "boot.bin",
//      and an empty "empty.bin")
// Whatever the input, the loader must not crash, must report a status with a text, and a
// loaded package must hold both parts within their caps, exactly as the archive stores them.
#include "firmware.h"

#include "platform/zip/ziparchive.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string g_path;

struct Entry {
    const char* name;
    const char* data;
};

constexpr Entry kEntries[] = {
    {"app.dat", "init packet of the application"},
    {"app.bin", "application image bytes"},
    {"fw/app.dat", "init packet in a folder"},
    {"fw/app.bin", "image in a folder"},
    {"boot.dat", "bootloader init packet"},
    {"boot.bin", "bootloader image"},
    {"empty.bin", ""},
};

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "package fuzzer: %s\n", what);
        std::abort();
    }
}

bool writeFile(const std::uint8_t* data, std::size_t size)
{
    FILE* file = std::fopen(g_path.c_str(), "wb");
    if (!file)
        return false;
    const bool ok = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && ok;
}

bool buildArchive(const std::uint8_t* data, std::size_t size)
{
    zyr::platform::ZipArchive zip;
    zip.create(g_path);
    zip.addEntry("manifest.json", std::string(reinterpret_cast<const char*>(data), size));
    for (const Entry& entry : kEntries)
        zip.addEntry(entry.name, entry.data);
    zip.save();
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/zyr-package-fuzz-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0)
        std::abort();
    close(fd);
    g_path = pattern;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::uint8_t mode = data[0] % 2;
    ++data;
    --size;
    if (!(mode == 0 ? writeFile(data, size) : buildArchive(data, size)))
        std::abort();

    const Firmware firmware(QString::fromStdString(g_path));
    check(!firmware.statusText().isEmpty(), "a status without a text");
    if (!firmware.isLoaded())
        return 0;
    check(firmware.kind() == 0 || firmware.kind() == 1, "kind neither application nor bootloader");
    check(!firmware.initData().isEmpty() && !firmware.image().isEmpty(), "a loaded package with an empty part");
    check(static_cast<std::size_t>(firmware.initData().size()) <= Firmware::kMaxInitSize, "init packet beyond its cap");
    check(static_cast<std::size_t>(firmware.image().size()) <= Firmware::kMaxImageSize, "image beyond its cap");
    if (mode == 1) {
        // The parts are entries the harness wrote, byte for byte.
        bool initFound = false;
        bool imageFound = false;
        for (const Entry& entry : kEntries) {
            initFound = initFound || firmware.initData() == QByteArray(entry.data);
            imageFound = imageFound || firmware.image() == QByteArray(entry.data);
        }
        check(initFound && imageFound, "a part that is no entry of the archive");
    }
    return 0;
}
