// The device record and notification parsers: what any device that connects may send.
//
// Input: one selector byte, then a characteristic value.
//   0 device information   1 telemetry frame     2 common settings    3 limit set
//   4 motor settings head  5 timing table half   6 motor drive        7 log session range
//   8 log read status      9 buttonless DFU indication
// Checked besides the sanitizers (which watch that no parser reads past the value):
//   - a writable record is taken exactly when the value is at least the record long, and
//     what it stores is stable: the bytes a save sends back are stored again unchanged;
//   - a read-only record never keeps a byte the value did not have (the rest is zero);
//   - the texts shown from a record stay within their fields.
#include "devicerecords.h"
#include "gattmap.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A broken property: said on standard error, then the fuzzer's crash.
void check(bool condition, const char* what)
{
    if (condition)
        return;
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

#define ZYR_FUZZ_CHECK(condition) check((condition), #condition)

template <class Record>
QByteArray image(const Record& record)
{
    return QByteArray(reinterpret_cast<const char*>(&record), static_cast<qsizetype>(sizeof record));
}

// A record that takes whatever it gets: the value's bytes where it has them, zero after.
template <class Record>
Record plain(QByteArrayView value)
{
    const Record record = Record::fromBle(value);
    const QByteArray bytes = image(record);
    const qsizetype kept = std::min<qsizetype>(value.size(), bytes.size());
    for (qsizetype i = kept; i < bytes.size(); ++i)
        ZYR_FUZZ_CHECK(bytes[i] == 0);
    return record;
}

// A record a page saves: taken only whole, and stable through a save and a read.
template <class Record>
std::optional<Record> writable(QByteArrayView value)
{
    const auto record = Record::fromBle(value);
    ZYR_FUZZ_CHECK(record.has_value() == (static_cast<std::size_t>(value.size()) >= sizeof(Record)));
    if (record) {
        const QByteArray sent = record->toBle();
        ZYR_FUZZ_CHECK(sent.size() == static_cast<qsizetype>(sizeof(Record)));
        const auto again = Record::fromBle(sent);
        ZYR_FUZZ_CHECK(again && again->toBle() == sent);
    }
    return record;
}

// A text is read from its field only: at most one UTF-16 unit per byte (an invalid byte reads
// as one U+FFFD).
template <std::size_t N>
void text(const std::array<char, N>& field)
{
    ZYR_FUZZ_CHECK(zyr::device::fieldText(field).size() <= static_cast<qsizetype>(N));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // A copy of exactly the value's length, so that a read past it is caught.
    const QByteArray value(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    const QByteArrayView view(value);
    switch (data[0] % 10) {
    case 0: {
        const auto info = plain<s_DeviceInfoBle>(view);
        for (const s_DeviceModuleBle* module : {&info.bootloader, &info.firmware, &info.esc}) {
            text(module->name);
            text(module->buildText1);
            text(module->buildText2);
            ZYR_FUZZ_CHECK(module->nameText().size() <= 32);
        }
        (void)info.needsAuthorization();
        (void)info.aecSupported();
        (void)info.bootloaderVersionWord(0x0102);
        ZYR_FUZZ_CHECK(info.calibrationText().size() <= 8 + 2 + 8);
        break;
    }
    case 1:
        (void)plain<s_RtmDataBle>(view).raceState();
        break;
    case 2:
        if (const auto common = writable<s_CommonUserSettBle>(view)) {
            text(common->userName);
            text(common->countryCode);
            (void)common->servoMode();
            (void)common->slowdownDirection();
            (void)common->rpmComparatorLevel();
            (void)common->longestLogSeconds();
        }
        break;
    case 3:
        if (const auto limits = writable<s_LimitSettBle>(view))
            text(limits->name);
        break;
    case 4:
        (void)writable<s_MotorSettHeadBle>(view);
        break;
    case 5: {
        s_TimingTable table;
        table.setHalf(1, plain<s_TimingTableBle>(view));
        (void)table.cell(15, 15);
        break;
    }
    case 6:
        (void)writable<s_MotorDriveSettBle>(view);
        break;
    case 7:
        (void)plain<s_LogSessionNum>(view);
        break;
    case 8:
        (void)plain<s_LogReadStatus>(view);
        break;
    case 9:
        (void)gatt::isBootloaderEntryConfirmed(view);
        break;
    }
    return 0;
}
