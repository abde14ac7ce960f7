/*
 * Unit tests for AdvertisedState, which decodes 12-byte manufacturer-data packets and keeps the
 * fields each packet type carries, and for deviceKind, which classifies a scanned device from its
 * manufacturer data. AdvPayload places values at payload offsets and builds the air packet for a
 * given type byte. Tests parse packets one after another into a single AdvertisedState, so a later
 * packet overwrites only the fields its own type carries. They check the raw fields and the
 * derived texts (registration number, race, wiring, AEC and self-test status, settings set name),
 * along with short, long, unknown and out-of-range input.
 */
#include "advertisedstate.h"
#include "advtestutil.h"

#include <QBluetoothAddress>
#include <QBluetoothDeviceInfo>
#include <QRandomGenerator>
#include <QTest>

#include <cmath>
#include <limits>

class TestAdvertisedState : public QObject
{
    Q_OBJECT

private slots:
    void descrambleMatchesFormula();
    void shortOrUnknownPacketsChangeNothing();
    void longerDataUsesFirstTwelveBytes();

    void userName_data();
    void userName();
    void laterNameOverwritesItsPart();

    void regNumber_data();
    void regNumber();

    void limiterStatusAndTexts_data();
    void limiterStatusAndTexts();
    void statusBitfieldKeepsBitOne();

    void selfTest_data();
    void selfTest();

    void settingsSetName_data();
    void settingsSetName();

    void versions();
    void batteryState_data();
    void batteryState();

    void limiterMeasurements();
    void fsrLoggerFields();
    void packetsOverwriteOnlyTheirFields();

    void deviceKind_data();
    void deviceKind();
};

void TestAdvertisedState::descrambleMatchesFormula()
{
    // The decoder keeps a running XOR; compare with the plain O(n^2) formula.
    auto *rng = QRandomGenerator::global();
    for (int round = 0; round < 500; ++round) {
        QByteArray raw(12, '\0');
        for (auto &c : raw)
            c = static_cast<char>(rng->bounded(256));
        // bounded(15) keeps the type within 0..14, the range parse accepts; types 15 and 0xFF are
        // refused in the next test.
        const auto type = static_cast<std::uint8_t>(rng->bounded(15));
        raw[0] = static_cast<char>(type);
        const auto o = descrambleAdvertisement(raw);
        QVERIFY(o);
        // The type byte passes through unscrambled.
        QCOMPARE((*o)[0], type);
        // Payload byte i is the table byte of the type XOR air byte i XOR every air byte from i +
        // 2 on; air byte i + 1 never takes part. For i = 10 that is table ^ raw[10], and for i = 9
        // it is table ^ raw[9] ^ raw[11].
        for (int i = 1; i <= 11; ++i) {
            auto expected = static_cast<std::uint8_t>(advTypeTable[type] ^ static_cast<std::uint8_t>(raw[i]));
            for (int j = i + 2; j <= 11; ++j)
                expected ^= static_cast<std::uint8_t>(raw[j]);
            QCOMPARE((*o)[static_cast<std::size_t>(i)], expected);
        }
    }
}

void TestAdvertisedState::shortOrUnknownPacketsChangeNothing()
{
    AdvertisedState s;
    // A valid type 1 packet sets the four fields checked at the end, and every rejected packet
    // that follows must leave them as they are.
    const QByteArray good = AdvPayload{}.u16(1, 0x1234).u16(3, 0x1A05).f32(6, 77.5F).u8(10, 3).packet(1);
    QVERIFY(s.parse(good));

    // Fewer than 12 bytes must never be read, whatever their type byte says.
    for (int length = 0; length < 12; ++length)
        QVERIFY(!s.parse(AdvPayload{}.u16(1, 0xFFFF).packet(1).left(length)));
    // A full-length packet whose type byte is outside 0..14 is refused as well.
    QByteArray unknown = good;
    unknown[0] = 15;
    QVERIFY(!s.parse(unknown));
    unknown[0] = char(0xFF);
    QVERIFY(!s.parse(unknown));

    QCOMPARE(s.hardwareWord(), quint16(0x1234));
    QCOMPARE(s.firmwareWord(), quint16(0x1A05));
    // 77.5 reads back as 77 because the battery float is cut toward zero.
    QCOMPARE(s.batteryState(), 77);
    QCOMPARE(s.limitSetIndex(), std::uint8_t(3));
}

void TestAdvertisedState::longerDataUsesFirstTwelveBytes()
{
    AdvertisedState s;
    // Fifteen bytes: the three extra bytes after the packet are ignored, and the type 0 fields
    // still decode.
    QVERIFY(s.parse(AdvPayload{}.text(5, "RUS", 4).u16(9, 12).packet(0) + QByteArray("\x01\x02\x03", 3)));
    QCOMPARE(s.regNumber(), QStringLiteral("RUS-12"));
}

void TestAdvertisedState::userName_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QList<int>>("order");  // piece indices as sent; 3,4,5 = FSR logger types
    QTest::addColumn<QString>("expected");

    // 32 bytes fill all three pieces, with no room left for a terminator.
    const QByteArray full32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
    QTest::newRow("in order") << QByteArray("Jane Racer") << QList<int>{0, 1, 2} << "Jane Racer";
    QTest::newRow("reverse order") << QByteArray("Jane Racer") << QList<int>{2, 1, 0} << "Jane Racer";
    // A piece that arrives twice does no harm.
    QTest::newRow("same piece twice") << QByteArray("Jane Racer") << QList<int>{0, 0, 2, 1} << "Jane Racer";
    QTest::newRow("exactly 32 bytes") << full32 << QList<int>{1, 2, 0} << QString::fromLatin1(full32);
    QTest::newRow("spans all pieces") << QByteArray("0123456789abcdefghijklmnopq") << QList<int>{0, 2, 1}
                                      << "0123456789abcdefghijklmnopq";
    QTest::newRow("utf8") << QByteArray("J\xc3\xbcrgen \xc3\x96") << QList<int>{0, 1, 2}
                          << QString::fromUtf8("J\xc3\xbcrgen \xc3\x96");
    QTest::newRow("fsr logger pieces") << QByteArray("Logger Lou") << QList<int>{5, 3, 4} << "Logger Lou";
    // Piece 2 never arrives, so the name is never completed and stays empty, even though pieces 0
    // and 1 together hold all of "Jane".
    QTest::newRow("incomplete set") << QByteArray("Jane") << QList<int>{0, 1, 1} << "";
}

void TestAdvertisedState::userName()
{
    QFETCH(QByteArray, name);
    QFETCH(QList<int>, order);
    QFETCH(QString, expected);

    // namePieces splits the name into the three packets of a limiter or, when passed true, of an
    // FSR logger; the order list then picks which packets are parsed and in what order.
    const auto limiter = namePieces(name);
    const auto fsr = namePieces(name, true);
    AdvertisedState s;
    for (int piece : order)
        QVERIFY(s.parse(piece < 3 ? limiter[static_cast<std::size_t>(piece)] : fsr[static_cast<std::size_t>(piece - 3)]));
    QCOMPARE(s.userName(), expected);
}

void TestAdvertisedState::laterNameOverwritesItsPart()
{
    // Each name fills its pieces exactly: 11, 11 and 10 bytes.
    const auto first = namePieces("AAAAAAAAAAABBBBBBBBBBBCCCCCCCCCC");
    const auto second = namePieces("xxxxxxxxxxxyyyyyyyyyyyzzzzzzzzzz");
    AdvertisedState s;
    QVERIFY(s.parse(first[0]));
    QVERIFY(s.parse(first[1]));
    QVERIFY(s.parse(second[1]));  // a piece of the next name before the first set completes
    QVERIFY(s.parse(first[2]));
    // Completion takes whatever each slot holds at that moment, so the middle third comes from the
    // second name.
    QCOMPARE(s.userName(), QStringLiteral("AAAAAAAAAAAyyyyyyyyyyyCCCCCCCCCC"));

    // The buffer was cleared: the next name is assembled from its own pieces only, and the
    // previous name stays until all three have arrived.
    QVERIFY(s.parse(second[0]));
    QVERIFY(s.parse(second[1]));
    QCOMPARE(s.userName(), QStringLiteral("AAAAAAAAAAAyyyyyyyyyyyCCCCCCCCCC"));
    // The third piece of a five-byte name carries no text, so the completed name ends after the 22
    // bytes of the first two pieces; no C's remain from before.
    QVERIFY(s.parse(namePieces("short")[2]));
    QCOMPARE(s.userName(), QStringLiteral("xxxxxxxxxxxyyyyyyyyyyy"));
}

void TestAdvertisedState::regNumber_data()
{
    QTest::addColumn<quint8>("type");
    QTest::addColumn<QByteArray>("country");
    QTest::addColumn<quint16>("number");
    QTest::addColumn<QString>("expected");

    // A registration number of 0 shows the same placeholder as a state that has never seen a type
    // 0 or 8 packet.
    QTest::newRow("number 0 reads") << quint8(0) << QByteArray("RUS") << quint16(0) << "Reading...";
    QTest::newRow("RUS-12") << quint8(0) << QByteArray("RUS") << quint16(12) << "RUS-12";
    // The country field is four bytes wide: a four-letter code fills it and is read whole, and
    // 65535 shows that the number is unsigned.
    QTest::newRow("four letters, no terminator") << quint8(0) << QByteArray("ABCD") << quint16(65535) << "ABCD-65535";
    QTest::newRow("empty country") << quint8(0) << QByteArray() << quint16(7) << "-7";
    // Type 8 uses the same offsets as type 0.
    QTest::newRow("fsr logger type") << quint8(8) << QByteArray("DE") << quint16(501) << "DE-501";
}

void TestAdvertisedState::regNumber()
{
    QFETCH(quint8, type);
    QFETCH(QByteArray, country);
    QFETCH(quint16, number);
    QFETCH(QString, expected);

    AdvertisedState s;
    QCOMPARE(s.regNumber(), QStringLiteral("Reading..."));
    // The country text goes at payload offset 5, four bytes wide, and the number as a 16-bit word
    // at offset 9.
    QVERIFY(s.parse(AdvPayload{}.text(5, country, 4).u16(9, number).packet(type)));
    QCOMPARE(s.regNumber(), expected);
}

void TestAdvertisedState::limiterStatusAndTexts_data()
{
    QTest::addColumn<quint8>("raceFlags");
    QTest::addColumn<QString>("race");
    QTest::addColumn<QString>("wiring");
    QTest::addColumn<QString>("aec");

    // Race flags are payload byte 11 of type 1. Bits 0 and 1 give the race status (0 Ready, 1
    // Race, 2 Error, 3 Limited), and bits 4 and 5 give the AEC status (0 Not supported, 1
    // Disabled, 2 Enabled, 3 Active). The rows below pin down the wiring text from bits 2, 3, 6
    // and 7.
    QTest::newRow("idle") << quint8(0x00) << "Ready" << "Ok" << "Not supported";
    QTest::newRow("error") << quint8(0x02) << "Error" << "Ok" << "Not supported";
    QTest::newRow("race") << quint8(0x01) << "Race" << "Ok" << "Not supported";
    QTest::newRow("limited") << quint8(0x03) << "Limited" << "Ok" << "Not supported";
    // 0xCC contains the bits of every other wiring row, and the overvoltage text is the one shown.
    QTest::newRow("start overvoltage wins") << quint8(0xCC) << "Ready" << "Start overvoltage!" << "Not supported";
    QTest::newRow("end undervoltage") << quint8(0xC8) << "Ready" << "End undervoltage!" << "Not supported";
    QTest::newRow("esc wire") << quint8(0xC0) << "Ready" << "ESC SIGNAL WIRE CONNECT WRONG!" << "Not supported";
    QTest::newRow("red wire") << quint8(0x80) << "Ready" << "RED WIRE BROKEN!" << "Not supported";
    QTest::newRow("aec disabled") << quint8(0x10) << "Ready" << "Ok" << "Disabled";
    QTest::newRow("aec enabled") << quint8(0x21) << "Race" << "Ok" << "Enabled";
    QTest::newRow("aec active") << quint8(0x33) << "Limited" << "Ok" << "Active";
}

void TestAdvertisedState::limiterStatusAndTexts()
{
    QFETCH(quint8, raceFlags);
    QFETCH(QString, race);
    QFETCH(QString, wiring);
    QFETCH(QString, aec);

    AdvertisedState s;
    QVERIFY(s.parse(AdvPayload{}.u8(11, raceFlags).packet(1)));
    QCOMPARE(s.raceFlags(), raceFlags);
    QCOMPARE(s.raceStatus(), race);
    QCOMPARE(s.wiringCheck(), wiring);
    QCOMPARE(s.aecStatus(), aec);
}

void TestAdvertisedState::statusBitfieldKeepsBitOne()
{
    // bits 0, 2, 3, 4 come straight across, bit 1 of the air goes to bit 5, 5..7 are dropped.
    AdvertisedState s;
    QVERIFY(s.parse(AdvPayload{}.u8(5, 0xFF).packet(1)));
    // 0xFF keeps 0x1D and gains 0x20 from air bit 1, giving 0x3D.
    QCOMPARE(s.statusBits(), std::uint8_t(0x3D));
    // Type 9 carries the status byte at the same offset; only air bit 1 is set here, so only bit 5
    // comes out.
    QVERIFY(s.parse(AdvPayload{}.u8(5, 0x02).packet(9)));
    QCOMPARE(s.statusBits(), std::uint8_t(0x20));
    // versionWords holds the hardware word and the firmware word, both little-endian, then the
    // status bits and a zero byte; the type 9 packet also zeroed both words.
    QCOMPARE(s.versionWords(), QByteArray("\x00\x00\x00\x00\x20\x00", 6));
}

void TestAdvertisedState::selfTest_data()
{
    QTest::addColumn<quint8>("statusByte");
    QTest::addColumn<quint16>("calNumber");
    QTest::addColumn<quint8>("calSub");
    QTest::addColumn<QString>("expected");

    // The self-test text is chosen by status bit in priority order: bit 2 voltage reverse, then
    // bit 0 calibrate error, then bit 3 current reverse, then bit 4 self test error. With none of
    // these set, a non-zero calibration number gives the calibrated text and 0 gives Ok.
    QTest::newRow("voltage reverse first") << quint8(0x1D) << quint16(2024) << quint8(3) << "Voltage reverse!";
    QTest::newRow("calibrate error") << quint8(0x19) << quint16(2024) << quint8(3) << "Calibrate error";
    QTest::newRow("current reverse") << quint8(0x18) << quint16(0) << quint8(0) << "Current reverse!";
    QTest::newRow("self test error") << quint8(0x10) << quint16(0) << quint8(0) << "Self test error";
    QTest::newRow("air bit 1 is not an error") << quint8(0x02) << quint16(0) << quint8(0) << "Ok";
    // The sub-number is padded to two digits before the dot: 3 and 2024 give 03.2024, while 255
    // and 1 give 255.1.
    QTest::newRow("calibrated") << quint8(0) << quint16(2024) << quint8(3) << "Calibrated: 03.2024";
    QTest::newRow("calibrated wide sub") << quint8(0) << quint16(1) << quint8(255) << "Calibrated: 255.1";
    // A calibration number of 0 means Ok, whatever the sub-number.
    QTest::newRow("not calibrated") << quint8(0) << quint16(0) << quint8(9) << "Ok";
}

void TestAdvertisedState::selfTest()
{
    QFETCH(quint8, statusByte);
    QFETCH(quint16, calNumber);
    QFETCH(quint8, calSub);
    QFETCH(QString, expected);

    AdvertisedState s;
    QVERIFY(s.parse(AdvPayload{}.u8(5, statusByte).packet(1)));
    // Type 3 carries the calibration number and sub-number at offsets 9 and 11; the floats are
    // filler.
    QVERIFY(s.parse(AdvPayload{}.f32(1, 12.5F).f32(5, -1.25F).u16(9, calNumber).u8(11, calSub).packet(3)));
    QCOMPARE(s.selfTest(), expected);
}

void TestAdvertisedState::settingsSetName_data()
{
    QTest::addColumn<quint8>("index");
    QTest::addColumn<float>("energyRef");
    QTest::addColumn<quint16>("firmware");
    QTest::addColumn<QString>("expected");

    // The name follows the limit set index and, for some indices, the energy reference of type 2
    // or the firmware word of type 1.
    QTest::newRow("0") << quint8(0) << 0.0F << quint16(0) << "0 (No limits!)";
    QTest::newRow("1") << quint8(1) << 0.0F << quint16(0) << "1 (Mini Exp/Mono/Hydro)";
    QTest::newRow("2") << quint8(2) << 0.0F << quint16(0) << "2 (Exp/Mono1/Hydro)";
    QTest::newRow("3") << quint8(3) << 0.0F << quint16(0) << "3 (Mono2/Hydro2)";
    QTest::newRow("4") << quint8(4) << 42.0F << quint16(0) << "4 (FSR-E)";
    // Index 5 gives FSR-E mini at an energy reference of 42, but not at 41.9.
    QTest::newRow("5") << quint8(5) << 41.9F << quint16(0) << "5 (Test only!)";
    QTest::newRow("5 at 42 Wh") << quint8(5) << 42.0F << quint16(0) << "5 (FSR-E mini)";
    // For indices 6 and 7, firmware 0x1900 keeps the user mode names, while 0x1901 and 0xFFFF give
    // the Rev Evaz names.
    QTest::newRow("6 old firmware") << quint8(6) << 0.0F << quint16(0x1900) << "6 (User mode1)";
    QTest::newRow("6 new firmware") << quint8(6) << 0.0F << quint16(0x1901) << "6 (Rev Evaz Mini RUS)";
    QTest::newRow("7 old firmware") << quint8(7) << 0.0F << quint16(0x1900) << "7 (User mode2)";
    QTest::newRow("7 new firmware") << quint8(7) << 42.0F << quint16(0xFFFF) << "7 (Rev Evaz RUS)";
    QTest::newRow("8 new firmware") << quint8(8) << 0.0F << quint16(0x1901) << "8 (User mode3)";
    QTest::newRow("13") << quint8(13) << 0.0F << quint16(0) << "13 (User mode8)";
    // Indices above 13 are shown as 13.
    QTest::newRow("14 is 13") << quint8(14) << 0.0F << quint16(0) << "13 (User mode8)";
    QTest::newRow("200 is 13") << quint8(200) << 0.0F << quint16(0x1901) << "13 (User mode8)";
}

void TestAdvertisedState::settingsSetName()
{
    QFETCH(quint8, index);
    QFETCH(float, energyRef);
    QFETCH(quint16, firmware);
    QFETCH(QString, expected);

    AdvertisedState s;
    // The firmware word goes at offset 3 of type 1, next to the index at offset 10; the energy
    // reference goes at offset 5 of type 2.
    QVERIFY(s.parse(AdvPayload{}.u16(3, firmware).u8(10, index).packet(1)));
    QVERIFY(s.parse(AdvPayload{}.f32(1, 3.5F).f32(5, energyRef).packet(2)));
    QCOMPARE(s.settingsSetName(), expected);
}

void TestAdvertisedState::versions()
{
    AdvertisedState s;
    QVERIFY(s.parse(AdvPayload{}.u16(1, 0x1234).u16(3, 0x1A05).u8(5, 0x01).packet(1)));
    // 0x1234 splits into the high byte 0x12 = 18, then the two nibbles of the low byte, 3 and 4.
    QCOMPARE(s.hardwareVersion(), QVersionNumber(18, 3, 4));
    QCOMPARE(s.hardwareVersion().toString(), QStringLiteral("18.3.4"));
    // Firmware 0x1A05 is the high byte 26, then the low byte 5.
    QCOMPARE(s.firmwareVersion().toString(), QStringLiteral("26.5"));
    QCOMPARE(s.versionWords(), QByteArray("\x34\x12\x05\x1A\x01\x00", 6));

    // The first part is the whole high byte.
    QVERIFY(s.parse(AdvPayload{}.u16(1, 0x5100).packet(9)));
    QCOMPARE(s.hardwareVersion(), QVersionNumber(0x51, 0, 0));
}

void TestAdvertisedState::batteryState_data()
{
    QTest::addColumn<float>("air");
    QTest::addColumn<int>("expected");

    // Battery is the float at offset 6 of type 1, turned into an int toward zero; NaN gives 0 and
    // anything outside int range saturates.
    QTest::newRow("plain") << 87.9F << 87;
    QTest::newRow("toward zero") << -3.7F << -3;
    QTest::newRow("zero") << 0.0F << 0;
    QTest::newRow("nan") << std::numeric_limits<float>::quiet_NaN() << 0;
    QTest::newRow("+inf") << std::numeric_limits<float>::infinity() << std::numeric_limits<int>::max();
    QTest::newRow("-inf") << -std::numeric_limits<float>::infinity() << std::numeric_limits<int>::min();
    QTest::newRow("huge") << 3.0e38F << std::numeric_limits<int>::max();
    QTest::newRow("2^31") << 2147483648.0F << std::numeric_limits<int>::max();
    QTest::newRow("-huge") << -3.0e38F << std::numeric_limits<int>::min();
    // 2147483520 is the largest float below 2^31, so it converts exactly without saturating.
    QTest::newRow("largest below 2^31") << 2147483520.0F << 2147483520;
}

void TestAdvertisedState::batteryState()
{
    QFETCH(float, air);
    QFETCH(int, expected);

    AdvertisedState s;
    QVERIFY(s.parse(AdvPayload{}.f32(6, air).packet(1)));
    QCOMPARE(s.batteryState(), expected);
}

void TestAdvertisedState::limiterMeasurements()
{
    AdvertisedState s;
    // The bootloader word 0x0203 reads as version 2.3: high byte, then low byte.
    QVERIFY(s.parse(AdvPayload{}.f32(1, 12.25F).f32(5, 42.0F).u16(9, 0x0203).packet(2)));
    QVERIFY(s.parse(AdvPayload{}.f32(1, 16.8F).f32(5, 31.5F).u16(9, 2024).u8(11, 3).packet(3)));
    // Type 4 holds capacity used and energy consumption as floats at offsets 1 and 5.
    QVERIFY(s.parse(AdvPayload{}.f32(1, 2500.5F).f32(5, 0.75F).packet(4)));
    QCOMPARE(s.energyUsed(), 12.25F);
    QCOMPARE(s.energyRef(), 42.0F);
    QCOMPARE(s.bootloaderWord(), quint16(0x0203));
    QCOMPARE(s.advertisedBootloaderVersion(), QVersionNumber(2, 3));
    QCOMPARE(s.voltage(), 16.8F);
    QCOMPARE(s.currentAvg(), 31.5F);
    QCOMPARE(s.calibrationNumber(), quint16(2024));
    QCOMPARE(s.calibrationSubNumber(), std::uint8_t(3));
    QCOMPARE(s.capacityUsed(), 2500.5F);
    QCOMPARE(s.energyConsumption(), 0.75F);
}

void TestAdvertisedState::fsrLoggerFields()
{
    AdvertisedState s;
    // Type 9 holds hardware, firmware and status at the type 1 offsets, but puts the bootloader
    // word at offset 6, where type 1 has its battery.
    QVERIFY(s.parse(AdvPayload{}.u16(1, 0x1200).u16(3, 0x0107).u8(5, 0x08).u16(6, 0x0105).packet(9)));
    // Temperature is a signed 16-bit word, so -12 travels as 0xFFF4.
    QVERIFY(s.parse(AdvPayload{}.f32(1, 88.5F).f32(5, 61.25F).u16(9, static_cast<std::uint16_t>(-12)).u8(11, 14).packet(10)));
    // The RPM values are unsigned 32-bit words returned as floats; 4000000000 shows that the word
    // is not read as signed.
    QVERIFY(s.parse(AdvPayload{}.u32(1, 4000000000U).u32(5, 12345).packet(11)));
    QCOMPARE(s.hardwareVersion(), QVersionNumber(18, 0, 0));
    QCOMPARE(s.firmwareVersion(), QVersionNumber(1, 7));
    QCOMPARE(s.statusBits(), std::uint8_t(0x08));
    QCOMPARE(s.bootloaderWord(), quint16(0x0105));
    QCOMPARE(s.maxSpeed(), 88.5F);
    QCOMPARE(s.avgSpeed(), 61.25F);
    QCOMPARE(s.temperature(), qint16(-12));
    QCOMPARE(s.satellites(), std::uint8_t(14));
    QCOMPARE(s.maxRpm(), 4000000000.0F);
    QCOMPARE(s.avgRpm(), 12345.0F);
    // An FSR status packet carries no battery, limit set or race flags.
    QCOMPARE(s.batteryState(), 0);
    QCOMPARE(s.raceFlags(), std::uint8_t(0));
}

void TestAdvertisedState::packetsOverwriteOnlyTheirFields()
{
    AdvertisedState s;
    // Type 9 overwrites the hardware word and type 2's bootloader word, but it leaves type 1's
    // battery, limit set and race flags and type 2's energy reference.
    QVERIFY(s.parse(AdvPayload{}.u16(1, 0x1234).f32(6, 55.0F).u8(10, 4).u8(11, 0x01).packet(1)));
    QVERIFY(s.parse(AdvPayload{}.f32(1, 1.0F).f32(5, 2.0F).u16(9, 0x0101).packet(2)));
    QVERIFY(s.parse(AdvPayload{}.u16(1, 0x1100).u16(6, 0x0202).packet(9)));
    QCOMPARE(s.hardwareWord(), quint16(0x1100));
    QCOMPARE(s.bootloaderWord(), quint16(0x0202));
    QCOMPARE(s.batteryState(), 55);
    QCOMPARE(s.limitSetIndex(), std::uint8_t(4));
    QCOMPARE(s.raceStatus(), QStringLiteral("Race"));
    QCOMPARE(s.energyRef(), 2.0F);
}

void TestAdvertisedState::deviceKind_data()
{
    QTest::addColumn<int>("company");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("kind");

    // For company 0x59, the kind is 1 for types 0 to 7 and 2 for types 8 to 14. Any other type,
    // data shorter than 12 bytes, or no data gives 0.
    QTest::newRow("type 0") << 0x59 << QByteArray(12, '\x00') << 1;
    QTest::newRow("one byte of type 0 is no packet") << 0x59 << QByteArray(1, '\x00') << 0;
    QTest::newRow("two bytes of type 3 are no packet") << 0x59 << QByteArray("\x03\x01", 2) << 0;
    QTest::newRow("eleven bytes of type 9 are no packet") << 0x59 << QByteArray(11, '\x09') << 0;
    QTest::newRow("type 7") << 0x59 << QByteArray(12, '\x07') << 1;
    QTest::newRow("type 7 with trailing bytes") << 0x59 << QByteArray(20, '\x07') << 1;
    QTest::newRow("type 8") << 0x59 << QByteArray(12, '\x08') << 2;
    QTest::newRow("type 14") << 0x59 << QByteArray(12, '\x0E') << 2;
    QTest::newRow("type 15") << 0x59 << QByteArray(12, '\x0F') << 0;
    QTest::newRow("type 255") << 0x59 << QByteArray(12, '\xFF') << 0;
    QTest::newRow("empty data") << 0x59 << QByteArray() << 0;
    // Company 0x4C with a valid-looking packet is still kind 0.
    QTest::newRow("other company") << 0x4C << QByteArray(12, '\x01') << 0;
    QTest::newRow("no manufacturer data") << -1 << QByteArray() << 0;
}

void TestAdvertisedState::deviceKind()
{
    QFETCH(int, company);
    QFETCH(QByteArray, data);
    QFETCH(int, kind);

    // The address and name are the same in every row, so the differences in kind come from the
    // manufacturer data.
    QBluetoothDeviceInfo info(QBluetoothAddress(QStringLiteral("C0:FF:EE:00:00:01")), QStringLiteral("ZYR1"), 0);
    // A company of -1 leaves the info without any manufacturer data.
    if (company >= 0)
        info.setManufacturerData(static_cast<quint16>(company), data);
    QCOMPARE(::deviceKind(info), kind);
}

QTEST_GUILESS_MAIN(TestAdvertisedState)
#include "tst_advertisedstate.moc"
