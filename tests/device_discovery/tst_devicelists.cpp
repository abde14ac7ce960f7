/*
 * Tests the two advertised-device lists: the limiter list and the FSR-logger list. Each list is
 * fed scanner reports by hand, or through the scanner's signals, and the test then checks which
 * lists take a report, what each column shows, and how rows age. Aging runs on ticks: a row that
 * has been silent for 60 ticks turns stale, sinks below fresh rows and is greyed out, and a row
 * silent for 300 ticks is dropped. Devices are shared pointers, so a caller holding one keeps it
 * alive, and a later report for the same address brings back that same object.
 */
#include "advtestutil.h"
#include "bluetoothdevicemodel.h"
#include "bluetoothdiscovery.h"
#include "bluetoothfsrloggermodel.h"
#include "limiterdevice.h"

#include <QAbstractItemModelTester>
#include <QBluetoothAddress>
#include <QColor>
#include <QItemSelectionModel>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QTest>

#include <limits>
#include <memory>

namespace {

// Passed as the changed fields to onDeviceUpdated, so that every part of a report, manufacturer
// data included, counts as new.
constexpr auto kAll = QBluetoothDeviceInfo::Fields(QBluetoothDeviceInfo::Field::All);

QString addr(int n)
{
    // The byte is formatted as two hex digits and the whole string is upper-cased, so addr(10)
    // gives "C0:00:00:00:00:0A". findDevice matches this exact case.
    return QStringLiteral("C0:00:00:00:00:%1").arg(n, 2, 16, QLatin1Char('0')).toUpper();
}

// The address, name and class 0 form the report, and the packet is filed as manufacturer data
// under the given company ID. The acceptance rows show that the lists reject other company IDs.
QBluetoothDeviceInfo report(const QString &address, const QString &name, const QByteArray &packet,
                            qint16 rssi = -60, quint16 company = 0x0059)
{
    QBluetoothDeviceInfo info(QBluetoothAddress(address), name, 0);
    info.setRssi(rssi);
    info.setManufacturerData(company, packet);
    return info;
}

QByteArray limiterStatus(quint8 raceFlags = 0, quint8 limitSet = 1, float battery = 50.0F)
{
    // Going by the parameter names and the colour test, offset 6 holds the battery as a float,
    // byte 10 the limit set and byte 11 the race flags, in a type 1 packet.
    return AdvPayload{}.u16(1, 0x1234).u16(3, 0x1A05).f32(6, battery).u8(10, limitSet).u8(11, raceFlags).packet(1);
}

QString cell(const QAbstractItemModel &m, int row, int column, int role = Qt::DisplayRole)
{
    // An index outside the model reads as an invalid QVariant, which becomes an empty string here.
    return m.data(m.index(row, column), role).toString();
}

// Lists a device and hears it once more, so that it is decoded and ages.
void listAndHear(AdvertisedDeviceListModel &model, const QBluetoothDeviceInfo &info)
{
    // The first sighting lists the row but shows "Reading..." until the device is heard again, so
    // the second call is what decodes the packet and restarts the aging count.
    model.onDeviceDiscovered(info);
    model.onDeviceUpdated(info, kAll);
}

void ticks(AdvertisedDeviceListModel &model, int n)
{
    // Each tick stands for one second of silence in the aging table: 60 ticks make a row stale and
    // 300 remove it.
    for (int i = 0; i < n; ++i)
        model.onAgingTick();
}

QStringList addressesInRowOrder(const AdvertisedDeviceListModel &model, int addressColumn)
{
    QStringList out;
    // Column 18 is passed in by the limiter tests because it holds the address, which stays unique
    // when rows move.
    for (int row = 0; row < model.rowCount(); ++row)
        out.append(cell(model, row, addressColumn));
    return out;
}

} // namespace

class TestDeviceLists : public QObject
{
    Q_OBJECT

private slots:
    void acceptance_data();
    void acceptance();
    void reportsArriveThroughTheScanner();
    void firstSightingIsListedUndecoded();
    void aging_data();
    void aging();
    void heardAgainBeforeRemovalStays();
    void staleRowsSortBelowFresh();
    void staleMoveKeepsPersistentIndexesAndSelection();
    void staleMoveKeepsProxyMapping();
    void limiterColumns();
    void limiterColours_data();
    void limiterColours();
    void fsrLoggerColumns();
    void headers();
    void findDevice();
    void deviceOutlivesTheList();
};

void TestDeviceLists::acceptance_data()
{
    // The rows vary one property of a report at a time from an accepted one. By these rows, a name
    // must start with an upper-case "PXKD", "ZYR" or "ZIV". The company must be 0x59, and the
    // payload must be 12 bytes; 1 or 11 bytes is rejected. Types 0, 3 and 7 go to the limiters, 9
    // and 14 to the loggers, and 15 to neither.
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("company");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("limiterRows");
    QTest::addColumn<int>("fsrRows");

    QTest::newRow("PXKD limiter type 3") << "PXKD-77" << 0x59 << 3 << 12 << 1 << 0;
    QTest::newRow("PXKD logger type 9") << "PXKD-77" << 0x59 << 9 << 12 << 0 << 1;
    QTest::newRow("ZYR type 0") << "ZYR" << 0x59 << 0 << 12 << 1 << 0;
    QTest::newRow("ZIV type 14") << "ZIV_1" << 0x59 << 14 << 12 << 0 << 1;
    QTest::newRow("unreadable name fallback") << "ZYRRACING" << 0x59 << 7 << 12 << 1 << 0;
    QTest::newRow("lower-case zyr") << "zyr-1" << 0x59 << 3 << 12 << 0 << 0;
    QTest::newRow("prefix not at start") << "xZYR" << 0x59 << 3 << 12 << 0 << 0;
    QTest::newRow("empty name") << "" << 0x59 << 3 << 12 << 0 << 0;
    QTest::newRow("foreign company") << "ZYR-1" << 0x4C << 3 << 12 << 0 << 0;
    QTest::newRow("type 15") << "ZYR-1" << 0x59 << 15 << 12 << 0 << 0;
    QTest::newRow("one-byte payload of a ZYR name") << "ZYR-1" << 0x59 << 1 << 1 << 0 << 0;
    QTest::newRow("eleven-byte payload of a ZYR name") << "ZYR-1" << 0x59 << 9 << 11 << 0 << 0;
}

void TestDeviceLists::acceptance()
{
    QFETCH(QString, name);
    QFETCH(int, company);
    QFETCH(int, type);
    QFETCH(int, length);
    QFETCH(int, limiterRows);
    QFETCH(int, fsrRows);

    BluetoothDeviceModel limiters(nullptr);
    BluetoothFsrLoggerModel loggers(nullptr);
    // A default packet of the masked type is cut to the row's length, and byte 0 is then set to
    // the full type. With length 1, only the type byte is left.
    QByteArray packet = AdvPayload{}.packet(static_cast<std::uint8_t>(type & 0x0F)).left(length);
    packet[0] = static_cast<char>(type);
    const QBluetoothDeviceInfo info = report(addr(1), name, packet, -60, static_cast<quint16>(company));
    // Both lists get the same report, so each list must turn away the other kind by itself, and
    // the other list's row count stays 0.
    for (AdvertisedDeviceListModel *m : {static_cast<AdvertisedDeviceListModel *>(&limiters),
                                         static_cast<AdvertisedDeviceListModel *>(&loggers)}) {
        m->onDeviceDiscovered(info);
        m->onDeviceUpdated(info, kAll);
    }
    QCOMPARE(limiters.rowCount(), limiterRows);
    QCOMPARE(loggers.rowCount(), fsrRows);
}

void TestDeviceLists::reportsArriveThroughTheScanner()
{
    BluetoothDiscovery discovery;
    // Giving the scanner to the constructors connects both lists to its signals. The QTRY macros
    // then give any queued delivery time to arrive.
    BluetoothDeviceModel limiters(&discovery);
    BluetoothFsrLoggerModel loggers(&discovery);
    emit discovery.deviceDiscovered(report(addr(1), "ZYR-1", limiterStatus()));
    // A type 10 packet is a logger packet, so it ends up only in the logger list, even under a ZYR
    // name.
    emit discovery.deviceDiscovered(report(addr(2), "ZYR-2", AdvPayload{}.packet(10)));
    // Race flags 0x01 turn column 5 into "Race", which proves the update reached the limiter row
    // after the discovery did.
    emit discovery.deviceUpdated(report(addr(1), "ZYR-1", limiterStatus(0x01)), kAll);
    QTRY_COMPARE(limiters.rowCount(), 1);
    QTRY_COMPARE(cell(limiters, 0, 5), QStringLiteral("Race"));
    QCOMPARE(loggers.rowCount(), 1);
}

void TestDeviceLists::firstSightingIsListedUndecoded()
{
    BluetoothDeviceModel model(nullptr);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

    model.onDeviceDiscovered(report(addr(1), "ZYR-1", AdvPayload{}.text(5, "RUS", 4).u16(9, 12).packet(0), -51));
    // Exactly one insertion, with the name in column 0, the placeholder in column 1 and the RSSI
    // in column 3.
    QCOMPARE(inserted.size(), 1);
    QCOMPARE(model.rowCount(), 1);
    QCOMPARE(cell(model, 0, 0), QStringLiteral("ZYR-1"));
    QCOMPARE(cell(model, 0, 1), QStringLiteral("Reading..."));
    QCOMPARE(model.data(model.index(0, 3)).toInt(), -51);

    // Discovered again while listed: decoded, the whole row signalled.
    model.onDeviceDiscovered(report(addr(1), "ZYR-1", AdvPayload{}.text(5, "RUS", 4).u16(9, 12).packet(0), -52));
    QCOMPARE(inserted.size(), 1);
    QCOMPARE(cell(model, 0, 1), QStringLiteral("RUS-12"));
    QCOMPARE(changed.size(), 1);
    // The change signal covers columns 0 to 18 in one emission instead of one emission per column.
    QCOMPARE(changed.last().at(0).toModelIndex(), model.index(0, 0));
    QCOMPARE(changed.last().at(1).toModelIndex(), model.index(0, 18));

    // An update that does not carry the manufacturer data keeps the decoded state.
    model.onDeviceUpdated(report(addr(1), "ZYR-1", AdvPayload{}.u16(9, 99).packet(0), -53),
                          QBluetoothDeviceInfo::Field::RSSI);
    // Only RSSI was flagged as changed, so the packet with 99 at offset 9 is ignored, while the
    // RSSI in column 3 still moves to -53.
    QCOMPARE(cell(model, 0, 1), QStringLiteral("RUS-12"));
    QCOMPARE(model.data(model.index(0, 3)).toInt(), -53);
}

void TestDeviceLists::aging_data()
{
    QTest::addColumn<int>("silentTicks");
    QTest::addColumn<bool>("heardOnce");
    QTest::addColumn<bool>("stale");
    QTest::addColumn<bool>("listed");

    // The thresholds sit at 60 ticks for stale and 300 for removal. The "heard once" rows show
    // that an undecoded row ages by the same rule.
    QTest::newRow("59 s") << 59 << false << false << true;
    QTest::newRow("60 s") << 60 << false << true << true;
    QTest::newRow("299 s") << 299 << false << true << true;
    QTest::newRow("300 s") << 300 << false << false << false;
    // A device heard a single time falls silent like any other.
    QTest::newRow("heard once, 59 s") << 59 << true << false << true;
    QTest::newRow("heard once, 60 s") << 60 << true << true << true;
    QTest::newRow("heard once, 300 s") << 300 << true << false << false;
}

void TestDeviceLists::aging()
{
    QFETCH(int, silentTicks);
    QFETCH(bool, heardOnce);
    QFETCH(bool, stale);
    QFETCH(bool, listed);

    BluetoothDeviceModel model(nullptr);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    if (heardOnce)
        model.onDeviceDiscovered(report(addr(1), "ZYR-1", limiterStatus()));
    else
        listAndHear(model, report(addr(1), "ZYR-1", limiterStatus()));
    // Taken before the ticks, so the pointer stays usable after the row is dropped.
    const std::shared_ptr<LimiterDevice> held = model.findDevice(addr(1));
    ticks(model, silentTicks);

    QCOMPARE(model.rowCount(), listed ? 1 : 0);
    if (!listed) {
        QVERIFY(!model.findDevice(addr(1)));
        return;
    }
    QCOMPARE(held->isStale(), stale);
    const QModelIndex i = model.index(0, 2);
    // A stale row gets a gray background and loses ItemIsEnabled, but stays selectable. A fresh
    // row has no background colour.
    QCOMPARE(model.data(i, Qt::BackgroundRole).value<QColor>(), stale ? QColor(Qt::gray) : QColor());
    QCOMPARE(model.flags(i).testFlag(Qt::ItemIsEnabled), !stale);
    QCOMPARE(model.flags(i).testFlag(Qt::ItemIsSelectable), true);
    // The invalid root index has no flags.
    QCOMPARE(model.flags(QModelIndex()), Qt::NoItemFlags);
}

void TestDeviceLists::heardAgainBeforeRemovalStays()
{
    BluetoothFsrLoggerModel model(nullptr);
    listAndHear(model, report(addr(1), "ZYR-F", AdvPayload{}.packet(9)));
    // At 299 ticks the row is stale but still listed, one tick short of removal.
    ticks(model, 299);
    QVERIFY(model.findDevice(addr(1))->isStale());

    // A fresh report clears the stale state and its gray background, and restarts the silence
    // count from zero.
    model.onDeviceUpdated(report(addr(1), "ZYR-F", AdvPayload{}.packet(10)), kAll);
    QVERIFY(!model.findDevice(addr(1))->isStale());
    QVERIFY(!model.data(model.index(0, 0), Qt::BackgroundRole).isValid());
    // 300 ticks again from here.
    ticks(model, 299);
    QCOMPARE(model.rowCount(), 1);
    ticks(model, 1);
    // The 300th silent tick after that report removes the row.
    QCOMPARE(model.rowCount(), 0);
}

void TestDeviceLists::staleRowsSortBelowFresh()
{
    BluetoothDeviceModel model(nullptr);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // Rows 0 and 1 will fall silent; 2, 3, 4 keep advertising.
    for (int n = 1; n <= 5; ++n)
        listAndHear(model, report(addr(n), QStringLiteral("ZYR-%1").arg(n), limiterStatus()));
    // After 59 ticks, devices 3 to 5 are heard again, so only devices 1 and 2 reach 60 on the next
    // tick.
    ticks(model, 59);
    for (int n = 3; n <= 5; ++n)
        model.onDeviceUpdated(report(addr(n), QStringLiteral("ZYR-%1").arg(n), limiterStatus()), kAll);
    QCOMPARE(addressesInRowOrder(model, 18), (QStringList{addr(1), addr(2), addr(3), addr(4), addr(5)}));

    QSignalSpy layout(&model, &QAbstractItemModel::layoutChanged);
    ticks(model, 1);
    const QStringList order = addressesInRowOrder(model, 18);
    // Sets are used because only the grouping is fixed: fresh rows come first, stale rows last,
    // and the order inside each group is not checked.
    QCOMPARE(QSet<QString>(order.begin(), order.begin() + 3), (QSet<QString>{addr(3), addr(4), addr(5)}));
    QCOMPARE(QSet<QString>(order.begin() + 3, order.end()), (QSet<QString>{addr(1), addr(2)}));
    for (int row = 0; row < 5; ++row)
        QCOMPARE(model.flags(model.index(row, 0)).testFlag(Qt::ItemIsEnabled), row < 3);
    QVERIFY(!layout.isEmpty());

    // Already in order: later ticks move nothing.
    layout.clear();
    // The five extra ticks take devices 1 and 2 to 65 silent ticks, still stale, and devices 3 to
    // 5 to 6, still fresh. No row changes group, so no layout signal fires.
    ticks(model, 5);
    QCOMPARE(layout.size(), 0);
    QCOMPARE(addressesInRowOrder(model, 18), order);
}

void TestDeviceLists::staleMoveKeepsPersistentIndexesAndSelection()
{
    BluetoothDeviceModel model(nullptr);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    for (int n = 1; n <= 3; ++n)
        listAndHear(model, report(addr(n), QStringLiteral("ZYR-%1").arg(n), limiterStatus()));
    QItemSelectionModel selection(&model);
    // Row 2 holds device 3, which stays fresh, so the selection must follow it through the move.
    selection.select(model.index(2, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    const QPersistentModelIndex first(model.index(0, 18));
    const QPersistentModelIndex last(model.index(2, 18));
    QSignalSpy aboutToChange(&model, &QAbstractItemModel::layoutAboutToBeChanged);

    ticks(model, 59);
    model.onDeviceUpdated(report(addr(2), "ZYR-2", limiterStatus()), kAll);
    model.onDeviceUpdated(report(addr(3), "ZYR-3", limiterStatus()), kAll);
    ticks(model, 1);

    // The move is done as one layout change, which is why persistent indexes and selections are
    // remapped instead of lost.
    QCOMPARE(aboutToChange.size(), 1);
    QCOMPARE(model.rowCount(), 3);
    // Device 1 was at row 0 and was the only one silent for 60 ticks, so it moves to row 2.
    QCOMPARE(first.row(), 2);  // the silent device went to the bottom
    QCOMPARE(first.data().toString(), addr(1));
    QCOMPARE(last.data().toString(), addr(3));
    const QModelIndexList selected = selection.selectedRows(18);
    QCOMPARE(selected.size(), 1);
    QCOMPARE(selected.first().data().toString(), addr(3));
}

void TestDeviceLists::staleMoveKeepsProxyMapping()
{
    // The main window shows the list through a sorting proxy and looks the device up by the
    // address it reads through the proxy.
    BluetoothDeviceModel model(nullptr);
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&model);
    for (int n = 1; n <= 4; ++n)
        listAndHear(model, report(addr(n), QStringLiteral("ZYR-%1").arg(n), limiterStatus()));
    // Sorting by name in descending order puts ZYR-4 on top, and the persistent proxy index holds
    // onto it.
    proxy.sort(0, Qt::DescendingOrder);
    const QPersistentModelIndex shown(proxy.index(0, 18));
    QCOMPARE(shown.data().toString(), addr(4));

    ticks(model, 59);
    for (int n = 2; n <= 4; ++n)
        model.onDeviceUpdated(report(addr(n), QStringLiteral("ZYR-%1").arg(n), limiterStatus()), kAll);
    ticks(model, 1);

    for (int row = 0; row < proxy.rowCount(); ++row) {
        const QModelIndex p = proxy.index(row, 18);
        // Each proxy row must map to the source row of the same device. The name's last digit
        // matches the address's last hex digit, since addr(n) ends in n for n up to 9.
        QCOMPARE(p.data().toString(), model.data(proxy.mapToSource(p)).toString());
        QCOMPARE(proxy.index(row, 0).data().toString(),
                 QStringLiteral("ZYR-%1").arg(QStringView(p.data().toString()).right(1).toInt()));
    }
    // Device 4 stays fresh, so the persistent proxy index still points at its row after the source
    // rows move.
    QCOMPARE(shown.data().toString(), addr(4));
}

void TestDeviceLists::limiterColumns()
{
    BluetoothDeviceModel model(nullptr);
    const QString a = addr(7);
    model.onDeviceDiscovered(report(a, "ZYR-7", limiterStatus()));
    // Types 0 to 4 each fill their own set of columns. All of them follow a first sighting, so
    // each one is decoded at once.
    const QList<QByteArray> packets = {
        AdvPayload{}.text(5, "RUS", 4).u16(9, 12).packet(0),
        AdvPayload{}.u16(1, 0x5234).u16(3, 0x1A05).u8(5, 0).f32(6, 87.9F).u8(10, 5).u8(11, 0x23).packet(1),
        AdvPayload{}.f32(1, 12.25F).f32(5, 42.0F).packet(2),
        AdvPayload{}.f32(1, 16.8F).f32(5, 31.5F).u16(9, 2024).u8(11, 3).packet(3),
        AdvPayload{}.f32(1, 2500.5F).f32(5, 0.75F).packet(4),
    };
    for (const QByteArray &p : packets)
        model.onDeviceUpdated(report(a, "ZYR-7", p, -47), kAll);
    // The name pieces are fed in turn as further updates, and together they fill column 2.
    for (const QByteArray &p : namePieces("Jane Racer"))
        model.onDeviceUpdated(report(a, "ZYR-7", p, -47), kAll);

    const QStringList expected = {
        "ZYR-7", "RUS-12", "Jane Racer", "-47", "87", "Limited", "Ok", "Calibrated: 03.2024", "5 (FSR-E mini)",
        "Enabled", "0.750", "31.500", "16.800", "12.250", "42.000", "2500.500", "82.3.4", "26.5", a,
    };
    // There are 19 columns, checked one by one. A battery of 87.9 shows as "87" because column 4
    // holds an int, as the next check confirms.
    QCOMPARE(model.columnCount(), 19);
    for (int c = 0; c < model.columnCount(); ++c)
        QCOMPARE(cell(model, 0, c), expected[c]);
    QCOMPARE(model.data(model.index(0, 4)).metaType(), QMetaType::fromType<int>());
    // Column 19 and row 1 lie outside the model and read as invalid, and so do roles with no
    // meaning here, such as the tool tip.
    QVERIFY(!model.data(model.index(0, 19)).isValid());
    QVERIFY(!model.data(model.index(1, 0)).isValid());
    QVERIFY(!model.data(model.index(0, 0), Qt::ToolTipRole).isValid());

    // A battery value that is no number shows as 0 rather than an undefined conversion.
    model.onDeviceUpdated(report(a, "ZYR-7", limiterStatus(0, 1, std::numeric_limits<float>::quiet_NaN())), kAll);
    QCOMPARE(model.data(model.index(0, 4)).toInt(), 0);
    model.onDeviceUpdated(report(a, "ZYR-7", limiterStatus(0, 1, 1.0e30F)), kAll);
    // A battery above the int range is clamped to INT_MAX.
    QCOMPARE(model.data(model.index(0, 4)).toInt(), std::numeric_limits<int>::max());
}

void TestDeviceLists::limiterColours_data()
{
    QTest::addColumn<quint8>("raceFlags");
    QTest::addColumn<quint8>("limitSet");
    QTest::addColumn<QColor>("status");
    QTest::addColumn<QColor>("limitSetColour");

    // In these rows, race flags 0x00 and 0xF0 both read as ready, with no colour. 0x01 is green,
    // 0x03 yellow and 0x02 red. Limit set 0 is red, 1 and 5 have no colour, and 6 and 200 are
    // yellow.
    QTest::newRow("ready, set 0") << quint8(0x00) << quint8(0) << QColor() << QColor(Qt::red);
    QTest::newRow("race, set 1") << quint8(0x01) << quint8(1) << QColor(Qt::green) << QColor();
    QTest::newRow("limited, set 5") << quint8(0x03) << quint8(5) << QColor(Qt::yellow) << QColor();
    QTest::newRow("error, set 6") << quint8(0x02) << quint8(6) << QColor(Qt::red) << QColor(Qt::yellow);
    QTest::newRow("ready, set 200") << quint8(0xF0) << quint8(200) << QColor() << QColor(Qt::yellow);
}

void TestDeviceLists::limiterColours()
{
    QFETCH(quint8, raceFlags);
    QFETCH(quint8, limitSet);
    QFETCH(QColor, status);
    QFETCH(QColor, limitSetColour);

    BluetoothDeviceModel model(nullptr);
    listAndHear(model, report(addr(1), "ZYR-1", limiterStatus(raceFlags, limitSet)));
    QCOMPARE(model.data(model.index(0, 5), Qt::DecorationRole).value<QColor>(), status);
    QCOMPARE(model.data(model.index(0, 8), Qt::DecorationRole).value<QColor>(), limitSetColour);
    // Only the status column (5) and the limit-set column (8) carry a decoration. Other columns,
    // and the background of a fresh row, read as invalid.
    QVERIFY(!model.data(model.index(0, 6), Qt::DecorationRole).isValid());
    QVERIFY(!model.data(model.index(0, 0), Qt::BackgroundRole).isValid());
}

void TestDeviceLists::fsrLoggerColumns()
{
    BluetoothFsrLoggerModel model(nullptr);
    const QString a = addr(9);
    model.onDeviceDiscovered(report(a, "PXKD-9", AdvPayload{}.packet(9)));
    const QList<QByteArray> packets = {
        AdvPayload{}.text(5, "DE", 4).u16(9, 501).packet(8),
        AdvPayload{}.u16(1, 0x5234).u16(3, 0x0107).u16(6, 0x0105).packet(9),
        AdvPayload{}.f32(1, 88.56F).f32(5, 61.24F).u16(9, static_cast<std::uint16_t>(-12)).u8(11, 14).packet(10),
        AdvPayload{}.u32(1, 21000).u32(5, 15500).packet(11),
    };
    for (const QByteArray &p : packets)
        model.onDeviceUpdated(report(a, "PXKD-9", p, -80), kAll);
    for (const QByteArray &p : namePieces("Logger Lou", true))
        model.onDeviceUpdated(report(a, "PXKD-9", p, -80), kAll);

    const QStringList expected = {"PXKD-9", "DE-501", "Logger Lou", "-80",   "Ready", "61.2", "15500.0",
                                  "88.6",   "21000.0", "-12.0",    "14",    "2.3.4", "1.7",  a};
    // The logger list has 14 columns. Its status column shows "Ready" without the limiter list's
    // colour decoration.
    QCOMPARE(model.columnCount(), 14);
    for (int c = 0; c < model.columnCount(); ++c)
        QCOMPARE(cell(model, 0, c), expected[c]);
    QVERIFY(!model.data(model.index(0, 4), Qt::DecorationRole).isValid());
}

void TestDeviceLists::headers()
{
    BluetoothDeviceModel limiters(nullptr);
    BluetoothFsrLoggerModel loggers(nullptr);
    QCOMPARE(limiters.headerData(0, Qt::Horizontal).toString(), QStringLiteral("Unique ID"));
    QCOMPARE(limiters.headerData(4, Qt::Horizontal).toString(), QStringLiteral("Batt state %"));
    QCOMPARE(limiters.headerData(11, Qt::Horizontal).toString(), QStringLiteral("Current avg, A"));
    QCOMPARE(limiters.headerData(18, Qt::Horizontal).toString(), QStringLiteral("Address"));
    // The header holds a degree sign, given as its UTF-8 bytes.
    QCOMPARE(loggers.headerData(9, Qt::Horizontal).toString(), QString::fromUtf8("Temperature, \xc2\xb0" "C"));
    QCOMPARE(loggers.headerData(10, Qt::Horizontal).toString(), QStringLiteral("Satelites"));
    QCOMPARE(loggers.headerData(13, Qt::Horizontal).toString(), QStringLiteral("Address"));
    // Beyond the columns, other roles and vertical headers: the base class's answer.
    QCOMPARE(limiters.headerData(19, Qt::Horizontal), limiters.QAbstractTableModel::headerData(19, Qt::Horizontal));
    // A vertical header comes from the base class, which numbers sections from 1, so section 2
    // reads 3.
    QCOMPARE(loggers.headerData(2, Qt::Vertical), QVariant(3));
    QVERIFY(!limiters.headerData(0, Qt::Horizontal, Qt::DecorationRole).isValid());
}

void TestDeviceLists::findDevice()
{
    BluetoothDeviceModel model(nullptr);
    for (int n = 1; n <= 3; ++n)
        listAndHear(model, report(addr(n), QStringLiteral("ZYR-%1").arg(n), limiterStatus()));
    const auto device = model.findDevice(addr(2));
    QVERIFY(device);
    QCOMPARE(device->address(), addr(2));
    QCOMPARE(device->name(), QStringLiteral("ZYR-2"));
    QVERIFY(!model.findDevice(QStringLiteral("C0:00:00:00:00:99")));
    // Lookup is by exact string, so the lower-case form of a listed address finds nothing.
    QVERIFY(!model.findDevice(addr(2).toLower()));
}

void TestDeviceLists::deviceOutlivesTheList()
{
    std::shared_ptr<LimiterDevice> held;
    {
        BluetoothDeviceModel model(nullptr);
        listAndHear(model, report(addr(1), "ZYR-1", limiterStatus()));
        listAndHear(model, report(addr(2), "ZYR-2", limiterStatus()));
        held = model.findDevice(addr(1));
        // 300 silent ticks drop both rows. Only the pointer held here keeps device 1 alive, and it
        // now reports stale.
        ticks(model, 300);
        QCOMPARE(model.rowCount(), 0);
        // The list let go; the holder still has a working object.
        QCOMPARE(held->address(), addr(1));
        QVERIFY(held->isStale());

        // Heard again while held: the same object comes back, fresh and decoded, so the
        // device never gets a second link. One nobody held is made anew.
        model.onDeviceDiscovered(report(addr(1), "ZYR-1", AdvPayload{}.text(5, "RUS", 4).u16(9, 12).packet(0)));
        model.onDeviceDiscovered(report(addr(2), "ZYR-2", limiterStatus()));
        QCOMPARE(model.rowCount(), 2);
        // Device 1 is rediscovered while held. The list takes back the held object, refreshed, and
        // decodes the first report at once instead of showing "Reading...".
        QCOMPARE(model.findDevice(addr(1)), held);
        QVERIFY(!held->isStale());
        QCOMPARE(held->regNumber(), QStringLiteral("RUS-12"));
        QVERIFY(model.findDevice(addr(2)));
        // Device 2 had no holder, so it was made anew, and the list keeps exactly one reference to
        // it.
        QCOMPARE(model.findDevice(addr(2)).use_count(), 2);  // the list's and this temporary

        // Dropped again and let go by its holder meanwhile: a new object next time.
        ticks(model, 300);
        // Once the list has dropped the row and the holder is reset, nothing refers to the old
        // device 1, so the next sighting makes a new, undecoded object.
        held.reset();
        model.onDeviceDiscovered(report(addr(1), "ZYR-1", limiterStatus()));
        held = model.findDevice(addr(1));
        QVERIFY(held);
        QCOMPARE(held->regNumber(), QStringLiteral("Reading..."));
    }
    // The list's reference goes away with the list, so only the pointer held here is left.
    QCOMPARE(held.use_count(), 1);
}

QTEST_GUILESS_MAIN(TestDeviceLists)
#include "tst_devicelists.moc"
