/*
 * Checks the motor settings page, the timing table page and two small widgets they use. The motor
 * page loads an s_MotorSettHeadBle with setSettings and must give back every byte unless an editor
 * changed, with its fields at offsets 8 to 36. The timing table page is filled with a head and an
 * s_TimingTable through setTimingTables. It answers by emitting updateSettOnTheParentClass with an
 * s_MotorSettBle pointer, which fill captures, and OK, Cancel and the maximum-timing box report
 * through that same signal. The tests cover how the grid sizes, labels and caps its cells, which
 * values reach the emitted record, and that language changes keep entries.
 */
#include "intstringdelegate.h"
#include "motorsettingswidget.h"
#include "pagetestutil.h"
#include "timingtablewidget.h"
#include "verticallabel.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTest>
#include <QValidator>
#include <QVariant>

#include <limits>

namespace {

s_MotorSettHeadBle sampleHead()
{
    // Starts from garbageRecord, so bytes no line sets keep that helper's content. Steps of 10 and
    // 2.5 with 8 and 6 steps give the 6 x 8 grid and the labels the table tests expect, and the
    // maximum of 45 caps some sample cells.
    auto h = garbageRecord<s_MotorSettHeadBle>();
    h.currentStep = 10.0F;
    h.voltageStep = 2.5F;
    h.fixedTiming = 12.5F;
    h.maxTimingBoost = 7.25F;
    h.maxTimingValue = 45.0F;
    h.currentSteps = 8;
    h.voltageSteps = 6;
    h.timingMode = 3;
    h.rpmToVolt = 1500;
    h.motorPoles = 12;
    h.qepInitialOffset = 90;
    h.phaseOffset = 270;
    h.qepDirection = 1;
    h.rotationDirection = 1;
    return h;
}

// Entry r x 16 + c holds (r x 10 + c) % 60, so some entries are above 50.
s_TimingTable sampleTable()
{
    // Values range from 0 to 59. Row 5, column 7 holds 57, and row 4, column 7 holds 47, which a
    // maximum of 45 shows as 45.
    s_TimingTable t;
    for (int r = 0; r < kTimingTableRows; ++r)
        for (int c = 0; c < kTimingTableColumns; ++c)
            t.setCell(r, c, static_cast<std::uint16_t>((r * 10 + c) % 60));
    return t;
}

// Values the motor page cannot show as they are, all in one head.
s_MotorSettHeadBle oddHead()
{
    // motorPageOneEditChangesOnlyItsField loads this head, so each edit must keep these odd
    // neighbours. For example, changing poles must keep qepInitialOffset at -20 and
    // rotationDirection at 0xFFFF.
    auto h = sampleHead();
    h.fixedTiming = 12.345F;
    h.maxTimingBoost = 45.0F;
    h.timingMode = 7;
    h.rpmToVolt = 30000;
    h.motorPoles = 17;
    h.qepInitialOffset = -20;
    h.phaseOffset = 400;
    h.qepDirection = 2;
    h.rotationDirection = 0xFFFF;
    return h;
}

QStringList headerLabels(const QTableWidget* grid, Qt::Orientation orientation)
{
    QStringList out;
    // There is one entry per row or column of the grid, with an empty string where no header item
    // was set, so the list length always matches the grid size.
    const int count = orientation == Qt::Horizontal ? grid->columnCount() : grid->rowCount();
    for (int i = 0; i < count; ++i) {
        const QTableWidgetItem* item =
            orientation == Qt::Horizontal ? grid->horizontalHeaderItem(i) : grid->verticalHeaderItem(i);
        out << (item != nullptr ? item->text() : QString());
    }
    return out;
}

QString cellText(const QTableWidget* grid, int row, int column)
{
    const QTableWidgetItem* item = grid->item(row, column);
    return item != nullptr ? item->text() : QStringLiteral("<none>");
}

// Fills the table page and returns the record pointer it emits.
s_MotorSettBle* fill(TimingTableWidget& page, const s_MotorSettHeadBle& head, const s_TimingTable& table)
{
    // The spy must exist before setTimingTables, since the signal is emitted during that call. Any
    // emission count other than one stops the whole run with qFatal before spy.at(0) is read.
    QSignalSpy spy(&page, &TimingTableWidget::updateSettOnTheParentClass);
    page.setTimingTables(head, table);
    if (spy.count() != 1)
        qFatal("setTimingTables emitted %d times", static_cast<int>(spy.count()));
    // The record pointer is the first argument of the first emission, read back through the
    // metatype declared below.
    return spy.at(0).at(0).value<s_MotorSettBle*>();
}

} // namespace

// This lets QVariant hold the pointer, so QSignalSpy can record it and value<s_MotorSettBle*>()
// can read it.
Q_DECLARE_METATYPE(s_MotorSettBle*)

class TestMotorPages : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        // The type is registered before any spy connects to updateSettOnTheParentClass, since
        // QSignalSpy needs every argument type known to the meta-type system.
        qRegisterMetaType<s_MotorSettBle*>();
    }

    // ---- motor page

    void motorPageUnchangedSaveKeepsEveryByte_data()
    {
        QTest::addColumn<int>("offset");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("editor");
        QTest::addColumn<QString>("shown");
        const auto row = [](const char* name, int offset, const QByteArray& bytes, const char* editor,
                            const QString& shown) {
            QTest::newRow(name) << offset << bytes << QString::fromLatin1(editor) << shown;
        };
        const auto number = [](double v, int decimals) { return spinBoxText(v, decimals); };
        // Poles 12 is the sample value. Each listed count, including 0 and 30, must be shown as
        // its number and saved unchanged.
        row("sample", 28, u16(12), "cbPoles", "12");
        for (const int poles : {3, 7, 17, 0, 30})
            row(qPrintable(QStringLiteral("poles %1").arg(poles)), 28, u16(poles), "cbPoles", QString::number(poles));
        // The QEP and phase offsets are written through u16, yet they must be shown as -20 and
        // -90, so the page reads these fields as signed. 400 must be shown as 400.
        row("QEP offset -20", 30, u16(-20), "sbQepInitOffset", "-20");
        row("phase offset -90", 32, u16(-90), "sbPhaseOffset", "-90");
        row("phase offset 400", 32, u16(400), "sbPhaseOffset", "400");
        // Both RPM-to-volt values, 0 and 30000, must be shown and saved as received.
        row("RPM to volt 0", 26, u16(0), "sbRpmToVolt", "0");
        row("RPM to volt 30000", 26, u16(30000), "sbRpmToVolt", "30000");
        row("timing mode 7", 24, u16(7), "cbTimingMode", "7");
        row("QEP direction 2", 34, u16(2), "cbQepDirection", "2");
        row("rotate direction 0xFFFF", 36, u16(0xFFFF), "cbRotateDirection", "65535");
        // Fixed timing 12.345 is shown with 3 decimals. A NaN boost shows 0.00 while its bytes are
        // saved as received.
        row("fixed timing 12.345", 8, f32(12.345F), "sbTimingFixedValue", number(12.345, 3));
        row("boost 45", 12, f32(45.0F), "sbTimingMaxBoost", number(45.0, 2));
        row("boost not a number", 12, f32(std::numeric_limits<float>::quiet_NaN()), "sbTimingMaxBoost",
            number(0.0, 2));
    }
    void motorPageUnchangedSaveKeepsEveryByte()
    {
        QFETCH(int, offset);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, editor);
        QFETCH(QString, shown);
        MotorSettingsWidget page;
        // received is sampleHead with the row's bytes at its offset. The page must show the row's
        // text and save every byte back.
        const auto received = withBytes(sampleHead(), offset, bytes);
        page.setSettings(received);
        QCOMPARE(shownText(page, editor), shown);
        QCOMPARE(bytesOf(page.settings()).toHex(' '), bytesOf(received).toHex(' '));
    }

    void motorPageOneEditChangesOnlyItsField_data()
    {
        QTest::addColumn<QString>("editor");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<int>("offset");
        QTest::addColumn<QByteArray>("bytes");
        // Each row names the editor, the value to set and the only bytes that may change. For
        // poles the value is an item index: index 7 saves 16 poles, so the row expects u16(16) at
        // offset 28.
        QTest::newRow("fixed timing") << "sbTimingFixedValue" << QVariant(30.0) << 8 << f32(30.0F);
        QTest::newRow("boost") << "sbTimingMaxBoost" << QVariant(0.0) << 12 << f32(0.0F);
        QTest::newRow("timing mode") << "cbTimingMode" << QVariant(1) << 24 << u16(1);
        QTest::newRow("RPM to volt") << "sbRpmToVolt" << QVariant(20000) << 26 << u16(20000);
        QTest::newRow("poles") << "cbPoles" << QVariant(7) << 28 << u16(16);
        QTest::newRow("QEP offset") << "sbQepInitOffset" << QVariant(360) << 30 << u16(360);
        QTest::newRow("phase offset") << "sbPhaseOffset" << QVariant(0) << 32 << u16(0);
        QTest::newRow("QEP direction") << "cbQepDirection" << QVariant(0) << 34 << u16(0);
        QTest::newRow("rotate direction") << "cbRotateDirection" << QVariant(1) << 36 << u16(1);
    }
    void motorPageOneEditChangesOnlyItsField()
    {
        QFETCH(QString, editor);
        QFETCH(QVariant, value);
        QFETCH(int, offset);
        QFETCH(QByteArray, bytes);
        MotorSettingsWidget page;
        const auto received = oddHead();
        page.setSettings(received);
        editField(page, editor, value);
        QCOMPARE(bytesOf(page.settings()).toHex(' '), replacedBytes(bytesOf(received), offset, bytes).toHex(' '));
    }

    void motorPageEditsReplaceOnlyItsFields()
    {
        MotorSettingsWidget page;
        const auto received = sampleHead();
        page.setSettings(received);
        child<QDoubleSpinBox>(page, "sbTimingFixedValue")->setValue(30.0);
        child<QDoubleSpinBox>(page, "sbTimingMaxBoost")->setValue(0.0);
        child<QComboBox>(page, "cbTimingMode")->setCurrentIndex(0);
        child<QSpinBox>(page, "sbRpmToVolt")->setValue(20000);
        // Index 7 of the poles box saves 16, and index 0 of each other box saves 0, as the checks
        // below require.
        child<QComboBox>(page, "cbPoles")->setCurrentIndex(7);
        child<QSpinBox>(page, "sbQepInitOffset")->setValue(360);
        child<QSpinBox>(page, "sbPhaseOffset")->setValue(0);
        child<QComboBox>(page, "cbQepDirection")->setCurrentIndex(0);
        child<QComboBox>(page, "cbRotateDirection")->setCurrentIndex(0);
        const auto saved = page.settings();
        QCOMPARE(saved.fixedTiming, 30.0F);
        QCOMPARE(saved.maxTimingBoost, 0.0F);
        QCOMPARE(saved.timingMode, 0);
        QCOMPARE(saved.rpmToVolt, 20000);
        QCOMPARE(saved.motorPoles, 16);
        QCOMPARE(saved.qepInitialOffset, 360);
        QCOMPARE(saved.phaseOffset, 0);
        QCOMPARE(saved.qepDirection, 0);
        QCOMPARE(saved.rotationDirection, 0);
        // Allowed changes are fixed timing and boost at 8 to 15, and the 16-bit fields from 24 to
        // 37.
        for (int offset : differingBytes(bytesOf(saved), bytesOf(received)))
            QVERIFY2(inRanges(offset, {{8, 15}, {24, 37}}), qPrintable(QStringLiteral("byte %1 changed").arg(offset)));
    }

    // Every box with an item for a value outside its list: that item saves the value it shows,
    // also after another item was saved.
    void motorPageExtraItemSavesWhatItShows_data()
    {
        QTest::addColumn<QString>("editor");
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("received");
        QTest::addColumn<int>("other");
        QTest::addColumn<int>("otherValue");
        // Here the picked index and its saved value can differ: poles item 0 saves 2, while the
        // other rows save the index they pick.
        QTest::newRow("timing mode 7") << "cbTimingMode" << 24 << 7 << 1 << 1;
        QTest::newRow("poles 13") << "cbPoles" << 28 << 13 << 0 << 2;
        QTest::newRow("QEP direction 2") << "cbQepDirection" << 34 << 2 << 0 << 0;
        QTest::newRow("rotate direction 9") << "cbRotateDirection" << 36 << 9 << 1 << 1;
    }
    void motorPageExtraItemSavesWhatItShows()
    {
        QFETCH(QString, editor);
        QFETCH(int, offset);
        QFETCH(int, received);
        QFETCH(int, other);
        QFETCH(int, otherValue);
        MotorSettingsWidget page;
        page.setSettings(withBytes(sampleHead(), offset, u16(received)));
        auto* box = child<QComboBox>(page, editor.toLatin1().constData());
        QCOMPARE(box->currentText(), QString::number(received));
        // saved.other is what picking index other saved and is compared against otherValue.
        // backText and back are the text and the saved value after returning to the extra item.
        const PickedAndBack saved = pickAnotherItemAndBack(page, box, other, offset, 2);
        QCOMPARE(saved.other, otherValue);
        QCOMPARE(saved.backText, QString::number(received));
        QCOMPARE(saved.back, received);
    }

    void motorPageLanguageChangeKeepsEntries()
    {
        MotorSettingsWidget page;
        page.setSettings(sampleHead());
        // Timing mode index 2 and 777 RPM per volt are set before the translator is installed and
        // must survive it.
        child<QComboBox>(page, "cbTimingMode")->setCurrentIndex(2);
        child<QSpinBox>(page, "sbRpmToVolt")->setValue(777);
        zyr::test::MarkingTranslator translator({QStringLiteral("MotorSettingsWidget")});
        QVERIFY(QCoreApplication::installTranslator(&translator));
        // QTRY_COMPARE waits until the angle-bracketed texts appear, which shows the retranslation
        // ran before the entries are checked.
        QTRY_COMPARE(child<QComboBox>(page, "cbTimingMode")->itemText(2), QStringLiteral("<Fixed and boost>"));
        QCOMPARE(child<QGroupBox>(page, "groupBox_3")->title(), QStringLiteral("<Timing settings>"));
        QCOMPARE(page.settings().timingMode, 2);
        QCOMPARE(page.settings().rpmToVolt, 777);
        QVERIFY(QCoreApplication::removeTranslator(&translator));
    }

    // ---- timing table page

    void tableShowsHeadAndEntries()
    {
        TimingTableWidget page;
        auto* grid = child<QTableWidget>(page, "twTimingTable");
        // Before any fill the grid is 16 x 32 and edits its cells through IntStringDelegate.
        QCOMPARE(grid->rowCount(), 16);
        QCOMPARE(grid->columnCount(), 32);
        QVERIFY(qobject_cast<IntStringDelegate*>(grid->itemDelegate()) != nullptr);

        auto head = sampleHead();
        head.maxTimingValue = 50.0F;
        auto table = sampleTable();
        // Cell (1,2) gets 33, which is below the head's maximum of 50, and cell (0,5) gets 60,
        // which is above it.
        table.setCell(1, 2, 33);
        table.setCell(0, 5, 60);
        const s_MotorSettBle* record = fill(page, head, table);

        // The grid takes its size from the head's 6 voltage steps and 8 current steps. Its labels
        // are multiples of the steps: 2.5 to 15 for rows and 10 to 80 for columns.
        QCOMPARE(grid->rowCount(), 6);
        QCOMPARE(grid->columnCount(), 8);
        QCOMPARE(headerLabels(grid, Qt::Vertical), (QStringList{"2.5", "5", "7.5", "10", "12.5", "15"}));
        QCOMPARE(headerLabels(grid, Qt::Horizontal), (QStringList{"10", "20", "30", "40", "50", "60", "70", "80"}));
        QCOMPARE(cellText(grid, 1, 2), QStringLiteral("33"));
        // The shown cell is capped at 50 while the record keeps 60. Cell (5,7) holds 57 and
        // likewise shows 50.
        QCOMPARE(cellText(grid, 0, 5), QStringLiteral("50"));
        QCOMPARE(cellText(grid, 5, 7), QString::number(57 % 60 > 50 ? 50 : 57 % 60));
        // Entries are kept as received until OK.
        QCOMPARE(record->timingTable.cell(0, 5), 60);
        // The head's bytes from offset 24 onward reach the record as received.
        QCOMPARE(bytesOf(record->head).mid(24), bytesOf(head).mid(24));
        QCOMPARE(record->head.maxTimingValue, 50.0F);
    }

    void tableLimitsCountsTo16()
    {
        TimingTableWidget page;
        auto head = sampleHead();
        // 20 voltage steps are cut to 16 both in the grid and in the emitted head, while 8 current
        // steps stay as they are.
        head.voltageSteps = 20;
        head.currentSteps = 8;
        const s_MotorSettBle* record = fill(page, head, sampleTable());
        auto* grid = child<QTableWidget>(page, "twTimingTable");
        QCOMPARE(grid->rowCount(), 16);
        QCOMPARE(grid->columnCount(), 8);
        QCOMPARE(record->head.voltageSteps, 16);
        QCOMPARE(record->head.currentSteps, 8);
    }

    void maximumTimingLowersCells()
    {
        TimingTableWidget page;
        fill(page, sampleHead(), sampleTable());
        auto* grid = child<QTableWidget>(page, "twTimingTable");
        // The fill itself applies the head's maximum of 45.
        QCOMPARE(cellText(grid, 4, 7), QStringLiteral("45"));

        // The spy is created after fill, so it counts only what the new maximum causes.
        QSignalSpy spy(&page, &TimingTableWidget::updateSettOnTheParentClass);
        auto* maximum = child<QSpinBox>(page, "sbAbsMaxTiming");
        maximum->setValue(20);
        // editingFinished is invoked by name as a finished edit would emit it. Together with
        // setValue it must cause exactly one emission.
        QMetaObject::invokeMethod(maximum, "editingFinished");
        QCOMPARE(spy.count(), 1);
        const auto* record = spy.at(0).at(0).value<s_MotorSettBle*>();
        QCOMPARE(record->head.maxTimingValue, 20.0F);
        for (int r = 0; r < grid->rowCount(); ++r)
            for (int c = 0; c < grid->columnCount(); ++c) {
                // Every cell must show its sample value capped at 20. For example, (2,5) holds 25
                // and shows 20, while (1,1) holds 11 and stays 11.
                const int expected = std::min((r * 10 + c) % 60, 20);
                QCOMPARE(cellText(grid, r, c), QString::number(expected));
            }
    }

    void cellEdits()
    {
        TimingTableWidget page;
        auto head = sampleHead();
        head.maxTimingValue = 50.0F;
        fill(page, head, sampleTable());
        auto* grid = child<QTableWidget>(page, "twTimingTable");

        // Text above the maximum of 50 is lowered to 50, but non-numeric text such as x is left as
        // typed.
        grid->item(2, 3)->setText(QStringLiteral("73"));
        QCOMPARE(cellText(grid, 2, 3), QStringLiteral("50"));
        grid->item(2, 3)->setText(QStringLiteral("x"));
        QCOMPARE(cellText(grid, 2, 3), QStringLiteral("x"));

        grid->clearSelection();
        for (const auto& [r, c] : {std::pair{0, 0}, std::pair{0, 1}, std::pair{3, 4}, std::pair{5, 7}})
            grid->item(r, c)->setSelected(true);
        // Editing one selected cell copies its text to all four selected cells. Cell (1,1), which
        // is not selected, keeps 11.
        grid->item(3, 4)->setText(QStringLiteral("12"));
        for (const auto& [r, c] : {std::pair{0, 0}, std::pair{0, 1}, std::pair{3, 4}, std::pair{5, 7}})
            QCOMPARE(cellText(grid, r, c), QStringLiteral("12"));
        QCOMPARE(cellText(grid, 1, 1), QStringLiteral("11"));
    }

    void refillWithSelectionDoesNotSpreadValues()
    {
        TimingTableWidget page;
        auto head = sampleHead();
        head.maxTimingValue = 50.0F;
        fill(page, head, sampleTable());
        auto* grid = child<QTableWidget>(page, "twTimingTable");
        // With (0,0) and (1,1) selected, a refill must not spread values. Each cell shows its own
        // 40 - r - c, so (1,1) shows 38.
        grid->item(0, 0)->setSelected(true);
        grid->item(1, 1)->setSelected(true);
        s_TimingTable other;
        for (int r = 0; r < kTimingTableRows; ++r)
            for (int c = 0; c < kTimingTableColumns; ++c)
                other.setCell(r, c, static_cast<std::uint16_t>(40 - r - c));
        fill(page, head, other);
        for (int r = 0; r < grid->rowCount(); ++r)
            for (int c = 0; c < grid->columnCount(); ++c)
                QCOMPARE(cellText(grid, r, c), QString::number(40 - r - c));
    }

    void stepCountsChangeTheGrid()
    {
        TimingTableWidget page;
        auto head = sampleHead();
        head.currentSteps = 6;
        head.maxTimingValue = 50.0F;
        fill(page, head, sampleTable());
        auto* grid = child<QTableWidget>(page, "twTimingTable");
        auto* columns = child<QSpinBox>(page, "sbCurrSteps");

        // Growing from 6 to 8 columns adds the labels 70 and 80 and new cells showing 0, not the
        // table's 6 or 57 at those positions.
        columns->setValue(8);
        QCOMPARE(grid->columnCount(), 8);
        QCOMPARE(headerLabels(grid, Qt::Horizontal).mid(6), (QStringList{"70", "80"}));
        QCOMPARE(cellText(grid, 0, 6), QStringLiteral("0"));
        QCOMPARE(cellText(grid, 5, 7), QStringLiteral("0"));

        columns->setValue(6);
        QSignalSpy spy(&page, &TimingTableWidget::updateSettOnTheParentClass);
        // Emitting accepted by name applies the grid, which must emit once with 6 current steps.
        QMetaObject::invokeMethod(child<QDialogButtonBox>(page, "pbApplySettings"), "accepted");
        QCOMPARE(spy.count(), 1);
        const auto* record = spy.at(0).at(0).value<s_MotorSettBle*>();
        QCOMPARE(record->head.currentSteps, 6);
        // Entries of removed columns stay in the record.
        QCOMPARE(record->timingTable.cell(0, 7), 7);
        // The record keeps 7 and 57 in column 7, even though the grid showed 0 there before it
        // shrank.
        QCOMPARE(record->timingTable.cell(5, 7), 57);
    }

    void stepValuesRenewLabels()
    {
        TimingTableWidget page;
        fill(page, sampleHead(), sampleTable());
        auto* grid = child<QTableWidget>(page, "twTimingTable");
        // A voltage step of 1.5 relabels the 6 rows from 1.5 to 9. A current step of 2.5 relabels
        // the 8 columns from 2.5 to 20.
        child<QDoubleSpinBox>(page, "dsbVoltStep")->setValue(1.5);
        QCOMPARE(headerLabels(grid, Qt::Vertical), (QStringList{"1.5", "3", "4.5", "6", "7.5", "9"}));
        child<QDoubleSpinBox>(page, "dsbCurrStep")->setValue(2.5);
        QCOMPARE(headerLabels(grid, Qt::Horizontal).first(), QStringLiteral("2.5"));
        QCOMPARE(headerLabels(grid, Qt::Horizontal).last(), QStringLiteral("20"));
    }

    void okKeepsGridAndThePageOpen()
    {
        // The page lives in a shown parent, so isVisible reports whether OK or Cancel hid it.
        QWidget parent;
        auto* page = new TimingTableWidget(&parent);
        parent.show();
        auto head = sampleHead();
        head.maxTimingValue = 50.0F;
        const auto table = sampleTable();
        fill(*page, head, table);
        QVERIFY(page->isVisible());
        // The page says that its edits are not written to the device.
        QVERIFY(child<QLabel>(*page, "lblNotWritten")->isVisible());
        QVERIFY(child<QLabel>(*page, "lblNotWritten")->text().contains(QStringLiteral("not written")));
        auto* grid = child<QTableWidget>(*page, "twTimingTable");
        grid->item(1, 2)->setText(QStringLiteral("7"));
        // Cell (3,3) gets non-numeric text, which OK must save as 0.
        grid->item(3, 3)->setText(QStringLiteral("x"));

        QSignalSpy spy(page, &TimingTableWidget::updateSettOnTheParentClass);
        auto* buttons = child<QDialogButtonBox>(*page, "pbApplySettings");
        QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
        QCOMPARE(spy.count(), 1);
        QVERIFY(page->isVisible());
        const auto* record = spy.at(0).at(0).value<s_MotorSettBle*>();
        // OK saves the edited cells and keeps the unedited (0,5) at its sample value 5. Entries
        // outside the 6 x 8 grid stay as the filled table had them.
        QCOMPARE(record->timingTable.cell(1, 2), 7);
        QCOMPARE(record->timingTable.cell(3, 3), 0);
        QCOMPARE(record->timingTable.cell(0, 5), 5);
        QCOMPARE(record->timingTable.cell(0, 8), table.cell(0, 8));  // outside the grid
        QCOMPARE(record->timingTable.cell(7, 0), table.cell(7, 0));

        // Still usable: a later edit and Cancel go back to what OK kept, and new data shows.
        grid->item(1, 2)->setText(QStringLiteral("9"));
        // Cancel after OK restores the 7 that OK kept, not the 12 from the first fill.
        QTest::mouseClick(buttons->button(QDialogButtonBox::Cancel), Qt::LeftButton);
        QCOMPARE(cellText(grid, 1, 2), QStringLiteral("7"));
        auto other = sampleTable();
        other.setCell(1, 2, 44);
        // A later fill still replaces the grid, so OK left the page working.
        fill(*page, head, other);
        QVERIFY(page->isVisible());
        QCOMPARE(cellText(grid, 1, 2), QStringLiteral("44"));
    }

    void cancelReturnsToTheFilledTable()
    {
        QWidget parent;
        auto* page = new TimingTableWidget(&parent);
        parent.show();
        auto head = sampleHead();
        head.maxTimingValue = 50.0F;
        fill(*page, head, sampleTable());
        auto* grid = child<QTableWidget>(*page, "twTimingTable");
        grid->item(1, 2)->setText(QStringLiteral("7"));
        // Cancel must undo both a cell edit and a change to the step count.
        child<QSpinBox>(*page, "sbCurrSteps")->setValue(10);
        QSignalSpy spy(page, &TimingTableWidget::updateSettOnTheParentClass);
        QTest::mouseClick(child<QDialogButtonBox>(*page, "pbApplySettings")->button(QDialogButtonBox::Cancel),
                          Qt::LeftButton);
        // Cancel also emits once, with the record as it was filled: (1,2) back to 12 and 8 current
        // steps, with the grid and spin box back to 8 columns.
        QCOMPARE(spy.count(), 1);
        QVERIFY(page->isVisible());
        const auto* record = spy.at(0).at(0).value<s_MotorSettBle*>();
        QCOMPARE(record->timingTable.cell(1, 2), 12);
        QCOMPARE(record->head.currentSteps, 8);
        QCOMPARE(grid->columnCount(), 8);
        QCOMPARE(child<QSpinBox>(*page, "sbCurrSteps")->value(), 8);
        QCOMPARE(cellText(grid, 1, 2), QStringLiteral("12"));
    }

    void headOutsideTheStepBoxesIsShownAsItIs_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("columns");
        QTest::addColumn<float>("voltageStep");
        QTest::addColumn<float>("currentStep");
        // Each row sets counts and steps that the page must show, keep in the record and keep
        // through OK unchanged: 2 x 3 and 0 x 0 grids, and steps of 0, 45 and 0.125.
        QTest::newRow("2 rows, 3 columns") << 2 << 3 << 2.5F << 10.0F;
        QTest::newRow("no rows or columns") << 0 << 0 << 2.5F << 10.0F;
        QTest::newRow("voltage step 0") << 6 << 8 << 0.0F << 10.0F;
        QTest::newRow("current step 45") << 6 << 8 << 2.5F << 45.0F;
        QTest::newRow("voltage step 0.125") << 6 << 8 << 0.125F << 10.0F;
    }
    void headOutsideTheStepBoxesIsShownAsItIs()
    {
        QFETCH(int, rows);
        QFETCH(int, columns);
        QFETCH(float, voltageStep);
        QFETCH(float, currentStep);
        TimingTableWidget page;
        auto head = sampleHead();
        head.voltageSteps = static_cast<std::uint16_t>(rows);
        head.currentSteps = static_cast<std::uint16_t>(columns);
        head.voltageStep = voltageStep;
        head.currentStep = currentStep;
        const s_MotorSettBle* record = fill(page, head, sampleTable());
        auto* grid = child<QTableWidget>(page, "twTimingTable");
        QCOMPARE(grid->rowCount(), rows);
        QCOMPARE(grid->columnCount(), columns);
        QCOMPARE(child<QSpinBox>(page, "sbVoltSteps")->value(), rows);
        QCOMPARE(child<QSpinBox>(page, "sbCurrSteps")->value(), columns);
        QCOMPARE(child<QDoubleSpinBox>(page, "dsbVoltStep")->value(), static_cast<double>(voltageStep));
        QCOMPARE(child<QDoubleSpinBox>(page, "dsbCurrStep")->value(), static_cast<double>(currentStep));
        QCOMPARE(record->head.voltageSteps, rows);
        QCOMPARE(record->head.currentSteps, columns);
        QCOMPARE(record->head.voltageStep, voltageStep);
        QCOMPARE(record->head.currentStep, currentStep);
        QStringList rowLabels;
        // Row labels are (r + 1) x step with up to 6 significant digits. A step of 0.125 gives
        // 0.125, 0.25 and so on, a step of 0 gives all 0, and zero rows give an empty list.
        for (int r = 0; r < rows; ++r)
            rowLabels << QString::number((r + 1) * static_cast<double>(voltageStep), 'g', 6);
        QCOMPARE(headerLabels(grid, Qt::Vertical), rowLabels);

        QSignalSpy spy(&page, &TimingTableWidget::updateSettOnTheParentClass);
        QTest::mouseClick(child<QDialogButtonBox>(page, "pbApplySettings")->button(QDialogButtonBox::Ok),
                          Qt::LeftButton);
        QCOMPARE(spy.at(0).at(0).value<s_MotorSettBle*>()->head.voltageSteps, rows);
        QCOMPARE(spy.at(0).at(0).value<s_MotorSettBle*>()->head.currentSteps, columns);
    }

    void oddMaximumTimingValues_data()
    {
        QTest::addColumn<float>("maximum");
        QTest::addColumn<int>("shown");
        // The expected results: 20.9 truncates to 20, NaN and -5 give 0, and 1e20 gives 50. The
        // emitted head carries the shown value as a float.
        QTest::newRow("fraction truncated") << 20.9F << 20;
        QTest::newRow("not a number") << std::numeric_limits<float>::quiet_NaN() << 0;
        QTest::newRow("huge") << 1.0e20F << 50;
        QTest::newRow("negative") << -5.0F << 0;
    }
    void oddMaximumTimingValues()
    {
        QFETCH(float, maximum);
        QFETCH(int, shown);
        TimingTableWidget page;
        auto head = sampleHead();
        head.maxTimingValue = maximum;
        const s_MotorSettBle* record = fill(page, head, sampleTable());
        QCOMPARE(child<QSpinBox>(page, "sbAbsMaxTiming")->value(), shown);
        QCOMPARE(record->head.maxTimingValue, static_cast<float>(shown));
    }

    void delegateTakesTwoDigits()
    {
        QTableWidget grid(1, 1);
        IntStringDelegate delegate;
        grid.setItem(0, 0, new QTableWidgetItem(QStringLiteral("42")));
        const QModelIndex index = grid.model()->index(0, 0);
        // The editor's parent is the viewport. The unique_ptr is declared after grid, so it
        // deletes the editor first, and deleting a QObject removes it from its parent's children.
        std::unique_ptr<QWidget> editor(delegate.createEditor(grid.viewport(), QStyleOptionViewItem(), index));
        auto* line = qobject_cast<QLineEdit*>(editor.get());
        QVERIFY(line != nullptr);
        // The editor takes at most two characters, and its validator rejects 1a as invalid while
        // accepting 17.
        QCOMPARE(line->maxLength(), 2);
        QString text = QStringLiteral("1a");
        int pos = 0;
        QCOMPARE(line->validator()->validate(text, pos), QValidator::Invalid);
        text = QStringLiteral("17");
        QCOMPARE(line->validator()->validate(text, pos), QValidator::Acceptable);
        // setEditorData copies the item text into the editor, and setModelData writes the editor's
        // text back to the item.
        delegate.setEditorData(line, index);
        QCOMPARE(line->text(), QStringLiteral("42"));
        line->setText(QStringLiteral("9"));
        delegate.setModelData(line, grid.model(), index);
        QCOMPARE(grid.item(0, 0)->text(), QStringLiteral("9"));
    }

    void verticalLabelExchangesHints()
    {
        VerticalLabel vertical;
        QLabel plain;
        vertical.setText(QStringLiteral("Voltage, V"));
        plain.setText(QStringLiteral("Voltage, V"));
        // The vertical label's hints must equal the plain label's hints for the same text, with
        // width and height swapped.
        QCOMPARE(vertical.sizeHint(), plain.sizeHint().transposed());
        QCOMPARE(vertical.minimumSizeHint(), plain.minimumSizeHint().transposed());
    }

    void tableTextsStayOnLanguageChange()
    {
        TimingTableWidget page;
        fill(page, sampleHead(), sampleTable());
        zyr::test::MarkingTranslator translator({QStringLiteral("TimingTableWidget")});
        QVERIFY(QCoreApplication::installTranslator(&translator));
        // Other tests wait with QTRY_COMPARE for retranslation. Here processEvents lets any
        // pending language change reach the page before the checks that the group title stays
        // without angle brackets and the grid keeps 6 rows.
        QCoreApplication::processEvents();
        QCOMPARE(child<QGroupBox>(page, "groupBox")->title(), QStringLiteral("Timing table"));
        QCOMPARE(child<QTableWidget>(page, "twTimingTable")->rowCount(), 6);
        QVERIFY(QCoreApplication::removeTranslator(&translator));
    }
};

QTEST_MAIN(TestMotorPages)
#include "tst_motorpages.moc"
