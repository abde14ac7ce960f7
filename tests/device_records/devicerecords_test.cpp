/*
 * Qt Test cases that check how device records turn characteristic values into stored copies and
 * back, and how the GATT map builds and names UUIDs. Each slot ending in _data adds rows that
 * QtTest feeds to the slot of the same name without the suffix, one run per row. StoreFn lambdas
 * let one test body cover many record types. Records built through storePlain always give a byte
 * image, and their raw struct bytes are compared. Records built through storeOptional can refuse a
 * value, giving a null array, and are compared through their toBle image.
 */
#include "devicerecords.h"
#include "gattmap.h"

#include <QBluetoothUuid>
#include <QTest>
#include <QVariant>

#include <cstring>
#include <functional>
#include <vector>

using namespace zyr::device;

namespace {

using Range = std::pair<int, int>; // [first, end)
using Ranges = std::vector<Range>;
// Makes the stored copy of a value and returns its byte image, or a null array when refused.
using StoreFn = std::function<QByteArray(QByteArrayView)>;

// Copies sizeof(record) bytes straight from the object, so the image holds every byte of the
// struct. The tests compare it with the characteristic value's length, for example 336 bytes for
// device information.
template <class Record>
QByteArray rawImage(const Record& record)
{
    return QByteArray(reinterpret_cast<const char*>(&record), static_cast<qsizetype>(sizeof record));
}

template <class Record>
StoreFn storeOptional()
{
    // A refused value gives a default QByteArray, which is null. wrongSizeValues tells a refusal
    // from an empty image by isNull.
    return [](QByteArrayView value) {
        const auto stored = Record::fromBle(value);
        return stored ? stored->toBle() : QByteArray();
    };
}

template <class Record>
StoreFn storePlain()
{
    // Used for records whose fromBle always returns a record. The comparison then covers the raw
    // struct bytes rather than a toBle image.
    return [](QByteArrayView value) { return rawImage(Record::fromBle(value)); };
}

// 1, 2, ... 255, 1, 2, ...: no zero byte, and every byte tells where it came from.
QByteArray ramp(int size)
{
    // Each byte is i % 255 + 1, so ramp(3) is 01 02 03 and index 255 wraps to 01 again. A zero in
    // a stored copy can then only come from the record clearing that byte.
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i % 255 + 1);
    return bytes;
}

// Ranges are half-open, so {0, 55} copies bytes 0 to 54 of value and leaves every other byte zero.
// Each range must lie within value.size().
QByteArray keepOnly(const QByteArray& value, const Ranges& kept)
{
    QByteArray expected(value.size(), '\0');
    for (const auto& [first, end] : kept)
        std::memcpy(expected.data() + first, value.constData() + first, static_cast<std::size_t>(end - first));
    return expected;
}

// Writes the value little-endian and returns the changed copy, so callers reassign. Writing 0x0102
// at offset 62 gives byte 62 = 02 and byte 63 = 01.
QByteArray withU16(QByteArray bytes, int offset, std::uint16_t value)
{
    bytes[offset] = static_cast<char>(value & 0xFF);
    bytes[offset + 1] = static_cast<char>(value >> 8);
    return bytes;
}

QString uuidText(const QBluetoothUuid& uuid)
{
    // Uppercase with no braces, so the result matches the literal UUID strings in the tests.
    return uuid.toString(QUuid::WithoutBraces).toUpper();
}

} // namespace

// These declarations let QTest::addColumn and QFETCH carry the types in data rows.
Q_DECLARE_METATYPE(StoreFn)
Q_DECLARE_METATYPE(Ranges)
Q_DECLARE_METATYPE(gatt::VendorBase)

class DeviceRecordsTest : public QObject {
    Q_OBJECT

private slots:
    void storedCopy_data();
    void storedCopy();
    void wrongSizeValues_data();
    void wrongSizeValues();
    void fieldsSitAtTheirOffsets();
    void limitSetNameStopsAtFirstZero();
    void motorDriveFlagsSurviveReadThenSave_data();
    void motorDriveFlagsSurviveReadThenSave();
    void textFields_data();
    void textFields();
    void textReadNeverPassesTheField();
    void passwordValue_data();
    void passwordValue();
    void limitSetIndex();
    void commandRecords();
    void logReadRequests();
    void derivedValues();
    void metaTypes();

    void vendorUuids_data();
    void vendorUuids();
    void gattMap();
};

void DeviceRecordsTest::storedCopy_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<StoreFn>("store");
    QTest::addColumn<Ranges>("kept");

    // Each row gives the value length, the store function and the byte ranges the stored copy must
    // keep. For motor drive, {0, 62} and {64, 68} mean bytes 62 and 63 always come back as zero.
    QTest::newRow("device information") << 336 << storePlain<s_DeviceInfoBle>()
                                        << Ranges{{0, 68}, {100, 168}, {200, 268}, {300, 336}};
    QTest::newRow("telemetry") << 104 << storePlain<s_RtmDataBle>() << Ranges{{0, 104}};
    QTest::newRow("common settings") << 112 << storeOptional<s_CommonUserSettBle>()
                                     << Ranges{{0, 32}, {60, 63}, {64, 92}};
    QTest::newRow("limit set") << 68 << storeOptional<s_LimitSettBle>() << Ranges{{0, 55}};
    QTest::newRow("motor head") << 40 << storeOptional<s_MotorSettHeadBle>() << Ranges{{0, 38}};
    QTest::newRow("motor drive") << 68 << storeOptional<s_MotorDriveSettBle>() << Ranges{{0, 62}, {64, 68}};
    QTest::newRow("timing table half") << 256 << storePlain<s_TimingTableBle>() << Ranges{{0, 256}};
    QTest::newRow("session range") << 8 << storePlain<s_LogSessionNum>() << Ranges{{0, 8}};
    QTest::newRow("read status") << 24 << storePlain<s_LogReadStatus>() << Ranges{{0, 24}};
}

// Every byte the record keeps comes back as sent; every other byte is zero, even when the
// device sent 0xFF there, so a save sends those zeros.
void DeviceRecordsTest::storedCopy()
{
    QFETCH(int, size);
    QFETCH(StoreFn, store);
    QFETCH(Ranges, kept);

    // The all-0xFF value shows that every byte outside the kept ranges is cleared. In the ramp,
    // every byte differs from its neighbours, so a kept byte copied from the wrong offset would
    // show. Hex with spaces gives a readable diff when a row fails.
    for (const QByteArray& value : {QByteArray(size, '\xFF'), ramp(size)}) {
        const QByteArray stored = store(value);
        QCOMPARE(stored.size(), size);
        QCOMPARE(stored.toHex(' '), keepOnly(value, kept).toHex(' '));
    }
}

void DeviceRecordsTest::wrongSizeValues_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<StoreFn>("store");
    QTest::addColumn<bool>("shortRefused");

    // shortRefused is false for records read with storePlain and true for those read with
    // storeOptional, which are the ones that can be saved.
    QTest::newRow("device information") << 336 << storePlain<s_DeviceInfoBle>() << false;
    QTest::newRow("telemetry") << 104 << storePlain<s_RtmDataBle>() << false;
    QTest::newRow("timing table half") << 256 << storePlain<s_TimingTableBle>() << false;
    QTest::newRow("read status") << 24 << storePlain<s_LogReadStatus>() << false;
    QTest::newRow("common settings") << 112 << storeOptional<s_CommonUserSettBle>() << true;
    QTest::newRow("limit set") << 68 << storeOptional<s_LimitSettBle>() << true;
    QTest::newRow("motor head") << 40 << storeOptional<s_MotorSettHeadBle>() << true;
    QTest::newRow("motor drive") << 68 << storeOptional<s_MotorDriveSettBle>() << true;
}

// A short value is never read past its end (the sanitizer build watches the heap copy):
// a writable record refuses it, so no save can send bytes the device never sent; a read-only
// record takes the missing bytes as zero. A long value's extra bytes are ignored.
void DeviceRecordsTest::wrongSizeValues()
{
    QFETCH(int, size);
    QFETCH(StoreFn, store);
    QFETCH(bool, shortRefused);

    // The full-length result is the reference for both the prefix check and the check for an
    // over-long value.
    const QByteArray full = store(ramp(size));
    // For a 68-byte record the lengths tried are 0, 1, 34 and 67.
    for (const int length : {0, 1, size / 2, size - 1}) {
        const QByteArray prefix = ramp(length);
        // The copy into a vector of exactly length bytes leaves no spare byte after the value. A
        // read past its end then lands outside the heap block.
        const std::vector<char> exact(prefix.begin(), prefix.end());
        const QByteArray stored = store(QByteArrayView(exact.data(), length));
        if (shortRefused) {
            QVERIFY2(stored.isNull(), qPrintable(QStringLiteral("length %1 was accepted").arg(length)));
        } else {
            QCOMPARE(stored.size(), size);
            // A read-only record keeps the prefix exactly as the full value would give it and
            // zeroes everything after it.
            QCOMPARE(stored.left(length), full.left(length));
            QCOMPARE(stored.mid(length), QByteArray(size - length, '\0'));
        }
    }
    // Twenty 0x55 bytes appended after a full value must not change the result.
    QCOMPARE(store(ramp(size) + QByteArray(20, '\x55')), full);
}

// The byte image is little-endian with every field at its offset.
void DeviceRecordsTest::fieldsSitAtTheirOffsets()
{
    QByteArray info(336, '\0');
    info = withU16(info, 60, 0x0300);          // bootloader module word
    info = withU16(info, 62, 0x0102);          // bootloader version word
    info = withU16(info, 262, 0x0A0B);         // ESC version word
    std::memcpy(info.data() + 104, "Limiter X", 9); // firmware module name
    // Byte 309 set to 1 and byte 310 set to 0 is the pair that needsAuthorization treats as asking
    // for a password.
    info[309] = 1;
    info[310] = 0;
    const auto device = s_DeviceInfoBle::fromBle(info);
    QCOMPARE(device.bootloader.moduleWord, std::uint16_t{0x0300});
    QCOMPARE(device.bootloader.versionWord, std::uint16_t{0x0102});
    // 0x0A0B gives major 10 and minor 11, so the high byte is the major number and the low byte
    // the minor.
    QCOMPARE(versionMajor(device.esc.versionWord), 10);
    QCOMPARE(versionMinor(device.esc.versionWord), 11);
    QCOMPARE(device.firmware.nameText(), QStringLiteral("Limiter X"));
    QVERIFY(device.needsAuthorization());

    QByteArray common(112, '\0');
    // Common settings are read at offsets 68 (u16), 70 (u8), 74, 88 and 90 (u16 each).
    common = withU16(common, 68, 4242);
    common[70] = 13;
    common = withU16(common, 74, 500);
    common = withU16(common, 88, 14);
    common = withU16(common, 90, 3);
    const auto settings = s_CommonUserSettBle::fromBle(common);
    QVERIFY(settings);
    QCOMPARE(settings->registrationNumber, std::uint16_t{4242});
    QCOMPARE(settings->limitSetIndex, std::uint8_t{13});
    QCOMPARE(settings->loggerFrequency, std::uint16_t{500});
    QCOMPARE(settings->motorPoles, std::uint16_t{14});
    QCOMPARE(settings->loggerCapacity, std::uint16_t{3});

    QByteArray status(24, '\0');
    // The two little-endian words make crc32 0xDEADBEEF: 0xBEEF at 16 is the low half, 0xDEAD at
    // 18 the high half.
    status = withU16(status, 16, 0xBEEF);
    status = withU16(status, 18, 0xDEAD);
    // Byte 20 = 3 is read as LogReadPhase::Done.
    status[20] = 3;
    const auto read = s_LogReadStatus::fromBle(status);
    QCOMPARE(read.crc32, 0xDEADBEEFu);
    QCOMPARE(static_cast<LogReadPhase>(read.phase), LogReadPhase::Done);

    // The 552-byte image is a 40-byte head and 16 by 16 two-byte cells. Cell (r, c) sits at 40 +
    // (r * 16 + c) * 2, so (1, 2) is at 76 and stored as 78 56. Cell (15, 15) is the last two
    // bytes.
    s_MotorSettBle motor;
    motor.timingTable.setCell(15, 15, 0x1234);
    motor.timingTable.setCell(1, 2, 0x5678);
    const QByteArray image = rawImage(motor);
    QCOMPARE(image.size(), 552);
    QCOMPARE(image.mid(40 + (1 * 16 + 2) * 2, 2), QByteArray("\x78\x56", 2));
    QCOMPARE(image.right(2), QByteArray("\x34\x12", 2));

    // A 256-byte half holds 128 cells, that is eight rows. setHalf(1, ...) fills rows 8 to 15, so
    // cells[0] becomes cell(8, 0), and row 1 of the first half stays as it was.
    s_TimingTableBle second;
    second.cells[0] = 7; // row 8, column 0 of the whole table
    motor.timingTable.setHalf(1, second);
    QCOMPARE(motor.timingTable.cell(8, 0), std::uint16_t{7});
    QCOMPARE(motor.timingTable.cell(1, 2), std::uint16_t{0x5678});
}

void DeviceRecordsTest::limitSetNameStopsAtFirstZero()
{
    // The 0xFF filler after the copied text checks that bytes past the first zero of the name are
    // not kept, and that bytes from 55 on are cleared on save.
    QByteArray value(68, '\xFF');
    std::memcpy(value.data(), "Club\0junk after the name", 25);
    const auto limits = s_LimitSettBle::fromBle(value);
    QVERIFY(limits);
    QCOMPARE(fieldText(limits->name), QStringLiteral("Club"));
    // The stored name is the text up to the first zero, padded with 28 zeros to its 32 bytes. The
    // junk after the zero is dropped.
    QCOMPARE(limits->toBle().left(32), QByteArray("Club") + QByteArray(28, '\0'));
    // The energy limit still comes from the 0xFF bytes, since it lies within the kept bytes 0 to
    // 54.
    QCOMPARE(limits->energyLimit, 0xFFFFFFFFu);
    QCOMPARE(limits->toBle().mid(55), QByteArray(13, '\0'));
}

void DeviceRecordsTest::motorDriveFlagsSurviveReadThenSave_data()
{
    QTest::addColumn<std::uint16_t>("antiCarrot");
    QTest::addColumn<std::uint16_t>("rescueLed");

    QTest::newRow("both off") << std::uint16_t{0} << std::uint16_t{0};
    QTest::newRow("anti-carrot only") << std::uint16_t{1} << std::uint16_t{0};
    QTest::newRow("rescue LED only") << std::uint16_t{0} << std::uint16_t{1};
    QTest::newRow("both on") << std::uint16_t{1} << std::uint16_t{1};
}

// The flags are read from the offsets they are written at (64 and 66), so reading a value
// and saving it unchanged sends them back as they came; reading them at 62 and 64 would move
// anti-carrot into the rescue LED flag on every save.
void DeviceRecordsTest::motorDriveFlagsSurviveReadThenSave()
{
    QFETCH(std::uint16_t, antiCarrot);
    QFETCH(std::uint16_t, rescueLed);

    // The ramp fills every other byte with a nonzero value. Bytes 62 and 63 are set to 0xFFFF so
    // that dropping them on save is visible.
    QByteArray value = ramp(68);
    value = withU16(value, 62, 0xFFFF);
    value = withU16(value, 64, antiCarrot);
    value = withU16(value, 66, rescueLed);

    const auto drive = s_MotorDriveSettBle::fromBle(value);
    QVERIFY(drive);
    QCOMPARE(drive->antiCarrot, antiCarrot);
    QCOMPARE(drive->rescueLedFlash, rescueLed);

    const QByteArray saved = drive->toBle();
    // The saved image keeps bytes 0 to 61, zeroes 62 and 63, and sends 64 to 67, the two flags,
    // exactly as read.
    QCOMPARE(saved.left(62), value.left(62));
    QCOMPARE(saved.mid(62, 2), QByteArray(2, '\0'));
    QCOMPARE(saved.mid(64), value.mid(64));

    // A second round trip changes nothing.
    const auto again = s_MotorDriveSettBle::fromBle(saved);
    QVERIFY(again);
    QCOMPARE(again->toBle(), saved);
}

void DeviceRecordsTest::textFields_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("field"); // the 8-byte field written
    QTest::addColumn<QString>("readBack");

    // Each row writes the text into an 8-byte field, then reads it back.
    QTest::newRow("short") << QStringLiteral("abc") << QByteArray("abc\0\0\0\0\0", 8) << QStringLiteral("abc");
    QTest::newRow("empty") << QString() << QByteArray(8, '\0') << QString();
    // Text as wide as the field leaves no zero, and the reader stops at the field's end.
    QTest::newRow("exactly the width, no zero") << QStringLiteral("abcdefgh") << QByteArray("abcdefgh")
                                                << QStringLiteral("abcdefgh");
    QTest::newRow("longer, cut") << QStringLiteral("abcdefghij") << QByteArray("abcdefgh")
                                 << QStringLiteral("abcdefgh");
    // "Zürich" is 7 bytes in UTF-8, since ü takes two, leaving one zero.
    QTest::newRow("UTF-8 fits") << QStringLiteral("Zürich") << QByteArray("Z\xC3\xBCrich\0", 8)
                                << QStringLiteral("Zürich");
    QTest::newRow("cut never splits a character")
        << QStringLiteral("aaaaaaaä") << QByteArray("aaaaaaa\0", 8) << QStringLiteral("aaaaaaa");
}

void DeviceRecordsTest::textFields()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, field);
    QFETCH(QString, readBack);

    std::array<char, 8> bytes;
    // The '#' filler shows any byte the setter leaves unwritten. Every expected field has zeros
    // after its text.
    bytes.fill('#'); // whatever was there before is overwritten
    setFieldText(bytes, text);
    QCOMPARE(QByteArray(bytes.data(), 8).toHex(' '), field.toHex(' '));
    QCOMPARE(fieldText(bytes), readBack);
}

// A full field is followed by other fields' bytes; the reader stops at the field's end.
void DeviceRecordsTest::textReadNeverPassesTheField()
{
    s_DeviceInfoBle info;
    // The name fills all 32 bytes of its field. A reader that ran past it would pick up the XYZ
    // written after it.
    setFieldText(info.bootloader.name, QString(32, QLatin1Char('N')));
    setFieldText(info.bootloader.buildText1, QStringLiteral("XYZ"));
    QCOMPARE(info.bootloader.nameText(), QString(32, QLatin1Char('N')));

    s_CommonUserSettBle common;
    setFieldText(common.countryCode, QStringLiteral("GBRX"));
    // 0x4141 is the bytes 'A' 'A', so a reader that passed the 4-byte field would return "GBRXAA".
    common.registrationNumber = 0x4141; // "AA" right after the field
    QCOMPARE(fieldText(common.countryCode), QStringLiteral("GBRX"));

    // The same holds for a field at the very end of a heap buffer.
    const std::vector<char> heap(8, 'q');
    QCOMPARE(textFromField(heap.data(), heap.size()), QStringLiteral("qqqqqqqq"));
}

void DeviceRecordsTest::passwordValue_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QByteArray>("value");

    // Sixteen ä are exactly 32 bytes in UTF-8.
    const QString umlauts16 = QString(16, QChar(0x00E4));
    QTest::newRow("empty") << QString() << QByteArray(32, '\0');
    QTest::newRow("short") << QStringLiteral("secret") << QByteArray("secret") + QByteArray(26, '\0');
    QTest::newRow("32 bytes, no terminating zero") << QString(32, QLatin1Char('p')) << QByteArray(32, 'p');
    QTest::newRow("longer, first 32 bytes") << QStringLiteral("0123456789abcdefghijklmnopqrstuvwxyz")
                                            << QByteArray("0123456789abcdefghijklmnopqrstuv");
    QTest::newRow("UTF-8 exactly 32 bytes") << umlauts16 << umlauts16.toUtf8();
    // "x" plus sixteen ä is 33 bytes. Unlike setFieldText, the password is cut by bytes, so its
    // 32nd byte is the first half of the last ä.
    QTest::newRow("UTF-8 cut by bytes") << QStringLiteral("x") + umlauts16
                                        << (QStringLiteral("x") + umlauts16).toUtf8().left(32);
}

void DeviceRecordsTest::passwordValue()
{
    QFETCH(QString, password);
    QFETCH(QByteArray, value);

    // The value is always 32 bytes, zero-padded when the text is shorter.
    const QByteArray sent = zyr::device::passwordValue(password);
    QCOMPARE(sent.size(), 32);
    QCOMPARE(sent.toHex(' '), value.toHex(' '));
}

void DeviceRecordsTest::limitSetIndex()
{
    // Indexes 0 to 5 are the default sets and 6 to 13 the user sets, with user set n at index n +
    // 6 (user set 7 is index 13). Every mapping gives -1 out of range.
    QCOMPARE(kLimitSetCount, 14);
    QVERIFY(isDefaultLimitSetIndex(0) && isDefaultLimitSetIndex(5) && !isDefaultLimitSetIndex(6));
    QCOMPARE(userSetOfLimitSetIndex(6), 0);
    QCOMPARE(userSetOfLimitSetIndex(13), 7);
    QCOMPARE(userSetOfLimitSetIndex(5), -1);
    QCOMPARE(userSetOfLimitSetIndex(14), -1);
    QCOMPARE(defaultSetOfLimitSetIndex(5), 5);
    QCOMPARE(defaultSetOfLimitSetIndex(6), -1);
    QCOMPARE(defaultSetOfLimitSetIndex(-1), -1);
    QCOMPARE(limitSetIndexOfUserSet(0), 6);
    QCOMPARE(limitSetIndexOfUserSet(7), 13);
    QCOMPARE(limitSetIndexOfUserSet(8), -1);
    QCOMPARE(limitSetIndexOfDefaultSet(6), -1);
    // Each index goes to its default or user set number and back to itself.
    for (int index = 0; index < kLimitSetCount; ++index) {
        const int back = isUserLimitSetIndex(index) ? limitSetIndexOfUserSet(userSetOfLimitSetIndex(index))
                                                    : limitSetIndexOfDefaultSet(defaultSetOfLimitSetIndex(index));
        QCOMPARE(back, index);
    }
}

void DeviceRecordsTest::commandRecords()
{
    // resetLimitSet puts index + 1 into byte 1 of an 11-byte record, so index 13 gives 14. Indexes
    // outside 0 to 13 are refused.
    const struct {
        int index;
        char byte1;
    } resets[] = {{0, 1}, {5, 6}, {6, 7}, {13, 14}};
    for (const auto& reset : resets) {
        const auto flags = s_FlagsWrBle::resetLimitSet(reset.index);
        QVERIFY(flags);
        QByteArray expected(11, '\0');
        expected[1] = reset.byte1;
        QCOMPARE(flags->toBle().toHex(' '), expected.toHex(' '));
    }
    QVERIFY(!s_FlagsWrBle::resetLimitSet(14));
    QVERIFY(!s_FlagsWrBle::resetLimitSet(-1));
    QVERIFY(!s_FlagsWrBle::resetLimitSet(255));

    // Each command sets just its own byte to 1 and leaves the other ten bytes zero.
    const struct {
        FlagsCommand command;
        int byte;
    } commands[] = {{FlagsCommand::ResetCommonSettings, 2}, {FlagsCommand::ResetEscSettings, 4},
                    {FlagsCommand::SetFullThrottle, 6},     {FlagsCommand::SetStopPosition, 7},
                    {FlagsCommand::SetFailsafePosition, 8}, {FlagsCommand::SetMaxTimingPosition, 9},
                    {FlagsCommand::SetMinTimingPosition, 10}};
    for (const auto& command : commands) {
        QByteArray expected(11, '\0');
        expected[command.byte] = 1;
        QCOMPARE(s_FlagsWrBle::command(command.command).toBle().toHex(' '), expected.toHex(' '));
    }
}

void DeviceRecordsTest::logReadRequests()
{
    // The request is 12 bytes. readSession writes the session number little-endian into bytes 0 to
    // 3 (0x01020304 gives 04 03 02 01). clearAll sets byte 8 to 1.
    QCOMPARE(s_LogReadRequestBle::sessionRange().toBle(), QByteArray(12, '\0'));
    QCOMPARE(s_LogReadRequestBle::readSession(0x01020304).toBle().toHex(),
             QByteArray("040302010000000000000000"));
    QCOMPARE(s_LogReadRequestBle::clearAll().toBle().toHex(), QByteArray("000000000000000001000000"));
}

void DeviceRecordsTest::derivedValues()
{
    // Race state: the first of limiting complete, limiting engaged, ramp-down, race, else ready.
    s_RtmDataBle frame;
    // A zeroed frame is Ready.
    QCOMPARE(frame.raceState(), RaceState::Ready);
    frame.raceRunning = 1;
    QCOMPARE(frame.raceState(), RaceState::Race);
    // Any nonzero value counts as set: rampDownActive = 2 still gives RampDown.
    frame.rampDownActive = 2;
    QCOMPARE(frame.raceState(), RaceState::RampDown);
    frame.limitingEngaged = 1;
    QCOMPARE(frame.raceState(), RaceState::LimitingEngaged);
    frame.limitingComplete = 1;
    QCOMPARE(frame.raceState(), RaceState::LimitingComplete);
    // After clearing every field, limitingComplete alone still wins, so the order holds without
    // the lower states set.
    frame = {};
    frame.limitingComplete = 1;
    QCOMPARE(frame.raceState(), RaceState::LimitingComplete);

    // Authorization: asked for only when byte 309 is 1 and byte 310 is not 1.
    s_DeviceInfoBle info;
    QVERIFY(!info.needsAuthorization());
    // Any value of authorized other than 1, here 2, still leaves authorization needed.
    info.passwordRequired = 1;
    info.authorized = 2;
    QVERIFY(info.needsAuthorization());
    info.authorized = 1;
    QVERIFY(!info.needsAuthorization());
    info.passwordRequired = 2;
    info.authorized = 0;
    QVERIFY(!info.needsAuthorization());

    // Active Energy Control from the bootloader's module word; bootloader version from its
    // group only with a build text of at least 7 characters.
    info.bootloader.moduleWord = 0x02FF;
    QVERIFY(!info.aecSupported());
    info.bootloader.moduleWord = 0x0300;
    QVERIFY(info.aecSupported());
    info.bootloader.versionWord = 0x0203;
    setFieldText(info.bootloader.buildText1, QStringLiteral("123456"));
    // "123456" has only six characters, so the fallback 0x0105 comes back. With seven characters
    // the stored 0x0203 is used.
    QCOMPARE(info.bootloaderVersionWord(0x0105), std::uint16_t{0x0105});
    setFieldText(info.bootloader.buildText1, QStringLiteral("1234567"));
    QCOMPARE(info.bootloaderVersionWord(0x0105), std::uint16_t{0x0203});

    setFieldText(info.calibration1, QStringLiteral("CAL-0001"));
    setFieldText(info.calibration2, QStringLiteral("B7"));
    // The two calibration texts are joined with two spaces between them.
    QCOMPARE(info.calibrationText(), QStringLiteral("CAL-0001  B7"));

    // Byte 61 of the common settings: each setter keeps the other bits.
    s_CommonUserSettBle common;
    // From 0xFF, setServoMode(2) gives 0xF2, so servo mode fills bits 0 to 3. The slowdown
    // direction is bit 4 (0xF2 to 0xE2). setRpmComparatorLevel(1) clears bits 5 to 7 and sets bit
    // 5, giving 0x22.
    common.modeBits = 0xFF;
    common.setServoMode(2);
    QCOMPARE(common.modeBits, std::uint8_t{0xF2});
    common.setSlowdownDirection(false);
    QCOMPARE(common.modeBits, std::uint8_t{0xE2});
    common.setRpmComparatorLevel(1);
    QCOMPARE(common.modeBits, std::uint8_t{0x22});
    QCOMPARE(common.servoMode(), 2);
    QVERIFY(!common.slowdownDirection());
    QCOMPARE(common.rpmComparatorLevel(), 1);

    common.loggerCapacity = 10;
    common.loggerFrequency = 0;
    // A frequency of 0 gives 0.0 rather than a division by zero. Capacity 10 at 64 gives 20.0
    // seconds.
    QCOMPARE(common.longestLogSeconds(), 0.0);
    common.loggerFrequency = 64;
    QCOMPARE(common.longestLogSeconds(), 20.0);
}

void DeviceRecordsTest::metaTypes()
{
    // After registration the types can be found by name through QMetaType::fromName and carried
    // inside a QVariant.
    registerDeviceRecordMetaTypes();
    for (const char* name : {"s_LogReadStatus", "s_LogSessionNum", "LimiterConnectionStatus", "s_LimitSettBle"})
        QVERIFY2(QMetaType::fromName(name).isValid(), name);

    s_LogReadStatus status;
    status.sessionNumber = 17;
    const QVariant carried = QVariant::fromValue(status);
    QCOMPARE(carried.value<s_LogReadStatus>().sessionNumber, 17u);
    QCOMPARE(QVariant::fromValue(LimiterConnectionStatus::ServicesDiscovered).value<LimiterConnectionStatus>(),
             LimiterConnectionStatus::ServicesDiscovered);
    // ConnectionError must keep the value 1.
    QCOMPARE(static_cast<int>(LimiterConnectionStatus::ConnectionError), 1);
}

void DeviceRecordsTest::vendorUuids_data()
{
    QTest::addColumn<gatt::VendorBase>("base");
    QTest::addColumn<int>("alias");
    QTest::addColumn<QString>("expected");

    // The alias fills the last four hex digits of the first group, that is UUID bytes 2 and 3, and
    // the rest of the base stays.
    QTest::newRow("settings 0x001B") << gatt::kSettingsBase << 0x001B
                                     << QStringLiteral("0492001B-645D-51BC-4C47-68EF788D24FB");
    QTest::newRow("log 0x0003") << gatt::kLogBase << 0x0003 << QStringLiteral("04920003-645D-51BC-4C47-68EF788D22FB");
    QTest::newRow("Nordic UART 0x0003") << gatt::kNordicUartBase << 0x0003
                                        << QStringLiteral("6E400003-B5A3-F393-E0A9-E50E24DCCA9E");
    QTest::newRow("log service 0x22B1") << gatt::kLogBase << 0x22B1
                                        << QStringLiteral("049222B1-645D-51BC-4C47-68EF788D22FB");
    QTest::newRow("buttonless DFU") << gatt::kSecureDfuBase << 0x0003
                                    << QStringLiteral("8EC90003-F315-4F60-9FB8-838830DAEA50");

    // A base that holds something in bytes 2 and 3: alias 0 clears them, another replaces them.
    gatt::VendorBase dirty = gatt::kTelemetryBase;
    // VendorBase is stored in reverse byte order, so UUID byte 2 is array index 13 and byte 3 is
    // index 12. Any old content there is overwritten.
    dirty[12] = 0xAB; // little-endian order: bytes 12 and 13 are the UUID's bytes 3 and 2
    dirty[13] = 0xCD;
    QTest::newRow("alias 0 clears bytes 2 and 3") << dirty << 0x0000
                                                  << QStringLiteral("04920000-645D-51BC-4C47-68EF788D23FB");
    QTest::newRow("alias replaces bytes 2 and 3") << dirty << 0x22B2
                                                  << QStringLiteral("049222B2-645D-51BC-4C47-68EF788D23FB");
}

void DeviceRecordsTest::vendorUuids()
{
    QFETCH(gatt::VendorBase, base);
    QFETCH(int, alias);
    QFETCH(QString, expected);

    QCOMPARE(uuidText(makeVendorUuid(base, static_cast<std::uint16_t>(alias))), expected);
}

void DeviceRecordsTest::gattMap()
{
    // The service UUIDs are aliases 0x22B1 to 0x22B3 on the log, telemetry and settings bases. A
    // 16-bit UUID such as 0x2902, the standard client characteristic configuration descriptor,
    // compares equal to QBluetoothUuid(quint16).
    QCOMPARE(uuidText(gatt::logServiceUuid()), QStringLiteral("049222B1-645D-51BC-4C47-68EF788D22FB"));
    QCOMPARE(uuidText(gatt::telemetryServiceUuid()), QStringLiteral("049222B2-645D-51BC-4C47-68EF788D23FB"));
    QCOMPARE(uuidText(gatt::settingsServiceUuid()), QStringLiteral("049222B3-645D-51BC-4C47-68EF788D24FB"));
    QCOMPARE(uuidText(gatt::terminalServiceUuid()), QStringLiteral("6E400001-B5A3-F393-E0A9-E50E24DCCA9E"));
    QCOMPARE(gatt::secureDfuServiceUuid(), QBluetoothUuid(quint16{0xFE59}));
    QCOMPARE(uuidText(gatt::terminalRxUuid()), QStringLiteral("6E400002-B5A3-F393-E0A9-E50E24DCCA9E"));
    QCOMPARE(uuidText(gatt::telemetryCharacteristicUuid()), QStringLiteral("04920000-645D-51BC-4C47-68EF788D23FB"));
    QCOMPARE(uuidText(gatt::logCharacteristicUuid(gatt::LogAlias::LogSessionNumber)),
             QStringLiteral("04920002-645D-51BC-4C47-68EF788D22FB"));
    QCOMPARE(gatt::clientConfigurationUuid(), QBluetoothUuid(quint16{0x2902}));

    // Limit sets by index: 0 to 5 the default sets (0x0002 to 0x0007), 6 to 13 the user sets.
    QCOMPARE(uuidText(gatt::limitSetUuid(0)), QStringLiteral("04920002-645D-51BC-4C47-68EF788D24FB"));
    QCOMPARE(uuidText(gatt::limitSetUuid(5)), QStringLiteral("04920007-645D-51BC-4C47-68EF788D24FB"));
    QCOMPARE(gatt::limitSetUuid(6), gatt::userLimitSetUuid(0));
    QCOMPARE(uuidText(gatt::limitSetUuid(6)), QStringLiteral("04920008-645D-51BC-4C47-68EF788D24FB"));
    QCOMPARE(uuidText(gatt::limitSetUuid(13)), QStringLiteral("0492000F-645D-51BC-4C47-68EF788D24FB"));
    QVERIFY(gatt::limitSetUuid(14).isNull());
    QVERIFY(gatt::limitSetUuid(-1).isNull());
    QVERIFY(gatt::defaultLimitSetUuid(6).isNull());
    QVERIFY(gatt::userLimitSetUuid(8).isNull());

    // gattName gives a name for each known UUID. An unknown one comes back as its uppercase UUID
    // text.
    QCOMPARE(gatt::gattName(gatt::settingsCharacteristicUuid(gatt::SettingsAlias::CommonSettings)),
             QStringLiteral("BLE_UUID_COMMUSERSETT_UUID"));
    QCOMPARE(gatt::gattName(gatt::userLimitSetUuid(0)), QStringLiteral("BLE_UUID_LIMITUSERSETT0_UUID"));
    QCOMPARE(gatt::gattName(gatt::defaultLimitSetUuid(0)), QStringLiteral("BLE_UUID_LIMITSETT_DEF0_UUID"));
    QCOMPARE(gatt::gattName(gatt::logCharacteristicUuid(gatt::LogAlias::LogReadStatus)),
             QStringLiteral("LOG READ STATUS"));
    QCOMPARE(gatt::gattName(gatt::telemetryCharacteristicUuid()), QStringLiteral("RTM"));
    QCOMPARE(gatt::gattName(gatt::terminalTxUuid()), QStringLiteral("BLE_UUID_NUS_TX_CHARACTERISTIC"));
    QCOMPARE(gatt::gattName(gatt::buttonlessDfuUuid()), QStringLiteral("DFU_BUTTONLESS_WO_BONDS_UUID"));
    // The same alias on another base is another characteristic.
    QCOMPARE(gatt::gattName(gatt::settingsCharacteristicUuid(gatt::SettingsAlias::DeviceInfo)),
             QStringLiteral("BLE_UUID_DEVICE_INFO_UUID"));
    QCOMPARE(gatt::gattName(gatt::logCharacteristicUuid(gatt::LogAlias::LogData)), QStringLiteral("LOG DATA"));
    QCOMPARE(gatt::gattName(QBluetoothUuid(QStringLiteral("12345678-1234-1234-1234-123456789ABC"))),
             QStringLiteral("12345678-1234-1234-1234-123456789ABC"));

    // The descriptor values are 0x0001 and 0x0002 little-endian.
    QCOMPARE(gatt::notificationsOn(), QByteArray("\x01\x00", 2));
    QCOMPARE(gatt::indicationsOn(), QByteArray("\x02\x00", 2));
    // Only 20 01 01 confirms entry: a different last byte, or a value two bytes long, does not.
    QVERIFY(gatt::isBootloaderEntryConfirmed(QByteArray("\x20\x01\x01", 3)));
    QVERIFY(!gatt::isBootloaderEntryConfirmed(QByteArray("\x20\x01\x02", 3)));
    QVERIFY(!gatt::isBootloaderEntryConfirmed(QByteArray("\x20\x01", 2)));
}

// QTEST_GUILESS_MAIN runs the slots under a QCoreApplication. The moc include is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(DeviceRecordsTest)
#include "devicerecords_test.moc"
