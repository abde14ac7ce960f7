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
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTest>
#include <QValidator>

#include <limits>

namespace {

s_MotorSettHeadBle sampleHead()
{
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
    s_TimingTable t;
    for (int r = 0; r < kTimingTableRows; ++r)
        for (int c = 0; c < kTimingTableColumns; ++c)
            t.setCell(r, c, static_cast<std::uint16_t>((r * 10 + c) % 60));
    return t;
}

template <class T>
T* child(QWidget& page, const char* name)
{
    auto* w = page.findChild<T*>(QString::fromLatin1(name));
    if (w == nullptr)
        qFatal("missing child %s", name);
    return w;
}

QStringList headerLabels(const QTableWidget* grid, Qt::Orientation orientation)
{
    QStringList out;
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
    QSignalSpy spy(&page, &TimingTableWidget::updateSettOnTheParentClass);
    page.setTimingTables(head, table);
    if (spy.count() != 1)
        qFatal("setTimingTables emitted %d times", static_cast<int>(spy.count()));
    return spy.at(0).at(0).value<s_MotorSettBle*>();
}

} // namespace

Q_DECLARE_METATYPE(s_MotorSettBle*)

class TestMotorPages : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        qRegisterMetaType<s_MotorSettBle*>();
    }

    // ---- motor page

    void motorPageUnchangedSaveKeepsEveryByte()
    {
        MotorSettingsWidget page;
        const auto received = sampleHead();
        page.setSettings(received);
        QCOMPARE(bytesOf(page.settings()), bytesOf(received));
        QCOMPARE(child<QComboBox>(page, "cbPoles")->currentText(), QStringLiteral("12"));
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
        for (int offset : differingBytes(bytesOf(saved), bytesOf(received)))
            QVERIFY2(inRanges(offset, {{8, 15}, {24, 37}}), qPrintable(QStringLiteral("byte %1 changed").arg(offset)));
    }

    void motorPageClampsAndKeeps_data()
    {
        QTest::addColumn<qint16>("qepOffset");
        QTest::addColumn<qint16>("qepSaved");
        QTest::addColumn<quint16>("poles");
        QTest::addColumn<quint16>("polesSaved");
        QTest::newRow("negative offset saved as 0") << qint16{-20} << qint16{0} << quint16{12} << quint16{12};
        QTest::newRow("offset above range") << qint16{400} << qint16{360} << quint16{2} << quint16{2};
        QTest::newRow("poles 0 kept") << qint16{10} << qint16{10} << quint16{0} << quint16{0};
        QTest::newRow("poles above the list kept") << qint16{10} << qint16{10} << quint16{30} << quint16{30};
        QTest::newRow("odd poles") << qint16{10} << qint16{10} << quint16{7} << quint16{6};
    }
    void motorPageClampsAndKeeps()
    {
        QFETCH(qint16, qepOffset);
        QFETCH(qint16, qepSaved);
        QFETCH(quint16, poles);
        QFETCH(quint16, polesSaved);
        MotorSettingsWidget page;
        auto h = sampleHead();
        h.qepInitialOffset = qepOffset;
        h.motorPoles = poles;
        page.setSettings(h);
        const auto saved = page.settings();
        QCOMPARE(saved.qepInitialOffset, qepSaved);
        QCOMPARE(saved.motorPoles, polesSaved);
    }

    void motorPageLanguageChangeKeepsEntries()
    {
        MotorSettingsWidget page;
        page.setSettings(sampleHead());
        child<QComboBox>(page, "cbTimingMode")->setCurrentIndex(2);
        child<QSpinBox>(page, "sbRpmToVolt")->setValue(777);
        MarkingTranslator translator("MotorSettingsWidget");
        QVERIFY(QCoreApplication::installTranslator(&translator));
        QTRY_COMPARE(child<QComboBox>(page, "cbTimingMode")->itemText(2), QStringLiteral("<T>Fixed and boost"));
        QCOMPARE(child<QGroupBox>(page, "groupBox_3")->title(), QStringLiteral("<T>Timing settings"));
        QCOMPARE(page.settings().timingMode, 2);
        QCOMPARE(page.settings().rpmToVolt, 777);
        QVERIFY(QCoreApplication::removeTranslator(&translator));
    }

    // ---- timing table page

    void tableShowsHeadAndEntries()
    {
        TimingTableWidget page;
        auto* grid = child<QTableWidget>(page, "twTimingTable");
        QCOMPARE(grid->rowCount(), 16);
        QCOMPARE(grid->columnCount(), 32);
        QVERIFY(qobject_cast<IntStringDelegate*>(grid->itemDelegate()) != nullptr);

        auto head = sampleHead();
        head.maxTimingValue = 50.0F;
        auto table = sampleTable();
        table.setCell(1, 2, 33);
        table.setCell(0, 5, 60);
        const s_MotorSettBle* record = fill(page, head, table);

        QCOMPARE(grid->rowCount(), 6);
        QCOMPARE(grid->columnCount(), 8);
        QCOMPARE(headerLabels(grid, Qt::Vertical), (QStringList{"2.5", "5", "7.5", "10", "12.5", "15"}));
        QCOMPARE(headerLabels(grid, Qt::Horizontal), (QStringList{"10", "20", "30", "40", "50", "60", "70", "80"}));
        QCOMPARE(cellText(grid, 1, 2), QStringLiteral("33"));
        QCOMPARE(cellText(grid, 0, 5), QStringLiteral("50"));
        QCOMPARE(cellText(grid, 5, 7), QString::number(57 % 60 > 50 ? 50 : 57 % 60));
        // Entries are kept as received until OK.
        QCOMPARE(record->timingTable.cell(0, 5), 60);
        QCOMPARE(bytesOf(record->head).mid(24), bytesOf(head).mid(24));
        QCOMPARE(record->head.maxTimingValue, 50.0F);
    }

    void tableLimitsCountsTo16()
    {
        TimingTableWidget page;
        auto head = sampleHead();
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

        QSignalSpy spy(&page, &TimingTableWidget::updateSettOnTheParentClass);
        auto* maximum = child<QSpinBox>(page, "sbAbsMaxTiming");
        maximum->setValue(20);
        QMetaObject::invokeMethod(maximum, "editingFinished");
        QCOMPARE(spy.count(), 1);
        const auto* record = spy.at(0).at(0).value<s_MotorSettBle*>();
        QCOMPARE(record->head.maxTimingValue, 20.0F);
        for (int r = 0; r < grid->rowCount(); ++r)
            for (int c = 0; c < grid->columnCount(); ++c) {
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

        grid->item(2, 3)->setText(QStringLiteral("73"));
        QCOMPARE(cellText(grid, 2, 3), QStringLiteral("50"));
        grid->item(2, 3)->setText(QStringLiteral("x"));
        QCOMPARE(cellText(grid, 2, 3), QStringLiteral("x"));

        grid->clearSelection();
        for (const auto& [r, c] : {std::pair{0, 0}, std::pair{0, 1}, std::pair{3, 4}, std::pair{5, 7}})
            grid->item(r, c)->setSelected(true);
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
        grid->item(0, 0)->setSelected(true);
        grid->item(1, 1)->setSelected(true);
        fill(page, head, sampleTable());
        QCOMPARE(cellText(grid, 0, 0), QStringLiteral("0"));
        QCOMPARE(cellText(grid, 1, 1), QStringLiteral("11"));
        QCOMPARE(cellText(grid, 2, 2), QStringLiteral("22"));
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

        columns->setValue(8);
        QCOMPARE(grid->columnCount(), 8);
        QCOMPARE(headerLabels(grid, Qt::Horizontal).mid(6), (QStringList{"70", "80"}));
        QCOMPARE(cellText(grid, 0, 6), QStringLiteral("0"));
        QCOMPARE(cellText(grid, 5, 7), QStringLiteral("0"));

        columns->setValue(6);
        QSignalSpy spy(&page, &TimingTableWidget::updateSettOnTheParentClass);
        QMetaObject::invokeMethod(child<QDialogButtonBox>(page, "pbApplySettings"), "accepted");
        QCOMPARE(spy.count(), 1);
        const auto* record = spy.at(0).at(0).value<s_MotorSettBle*>();
        QCOMPARE(record->head.currentSteps, 6);
        // Entries of removed columns stay in the record.
        QCOMPARE(record->timingTable.cell(0, 7), 7);
        QCOMPARE(record->timingTable.cell(5, 7), 57);
    }

    void stepValuesRenewLabels()
    {
        TimingTableWidget page;
        fill(page, sampleHead(), sampleTable());
        auto* grid = child<QTableWidget>(page, "twTimingTable");
        child<QDoubleSpinBox>(page, "dsbVoltStep")->setValue(1.5);
        QCOMPARE(headerLabels(grid, Qt::Vertical), (QStringList{"1.5", "3", "4.5", "6", "7.5", "9"}));
        child<QDoubleSpinBox>(page, "dsbCurrStep")->setValue(2.5);
        QCOMPARE(headerLabels(grid, Qt::Horizontal).first(), QStringLiteral("2.5"));
        QCOMPARE(headerLabels(grid, Qt::Horizontal).last(), QStringLiteral("20"));
    }

    void okStoresGridAndHides()
    {
        QWidget parent;
        auto* page = new TimingTableWidget(&parent);
        parent.show();
        auto head = sampleHead();
        head.maxTimingValue = 50.0F;
        const auto table = sampleTable();
        fill(*page, head, table);
        QVERIFY(page->isVisible());
        auto* grid = child<QTableWidget>(*page, "twTimingTable");
        grid->item(1, 2)->setText(QStringLiteral("7"));
        grid->item(3, 3)->setText(QStringLiteral("x"));

        QSignalSpy spy(page, &TimingTableWidget::updateSettOnTheParentClass);
        QTest::mouseClick(child<QDialogButtonBox>(*page, "pbApplySettings")->button(QDialogButtonBox::Ok),
                          Qt::LeftButton);
        QCOMPARE(spy.count(), 1);
        QVERIFY(!page->isVisible());
        const auto* record = spy.at(0).at(0).value<s_MotorSettBle*>();
        QCOMPARE(record->timingTable.cell(1, 2), 7);
        QCOMPARE(record->timingTable.cell(3, 3), 0);
        QCOMPARE(record->timingTable.cell(0, 5), 5);
        QCOMPARE(record->timingTable.cell(0, 8), table.cell(0, 8));  // outside the grid
        QCOMPARE(record->timingTable.cell(7, 0), table.cell(7, 0));
    }

    void cancelEmitsUnchangedRecordAndHides()
    {
        QWidget parent;
        auto* page = new TimingTableWidget(&parent);
        parent.show();
        auto head = sampleHead();
        head.maxTimingValue = 50.0F;
        fill(*page, head, sampleTable());
        child<QTableWidget>(*page, "twTimingTable")->item(1, 2)->setText(QStringLiteral("7"));
        QSignalSpy spy(page, &TimingTableWidget::updateSettOnTheParentClass);
        QTest::mouseClick(child<QDialogButtonBox>(*page, "pbApplySettings")->button(QDialogButtonBox::Cancel),
                          Qt::LeftButton);
        QCOMPARE(spy.count(), 1);
        QVERIFY(!page->isVisible());
        QCOMPARE(spy.at(0).at(0).value<s_MotorSettBle*>()->timingTable.cell(1, 2), 12);
    }

    void oddMaximumTimingValues_data()
    {
        QTest::addColumn<float>("maximum");
        QTest::addColumn<int>("shown");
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
        std::unique_ptr<QWidget> editor(delegate.createEditor(grid.viewport(), QStyleOptionViewItem(), index));
        auto* line = qobject_cast<QLineEdit*>(editor.get());
        QVERIFY(line != nullptr);
        QCOMPARE(line->maxLength(), 2);
        QString text = QStringLiteral("1a");
        int pos = 0;
        QCOMPARE(line->validator()->validate(text, pos), QValidator::Invalid);
        text = QStringLiteral("17");
        QCOMPARE(line->validator()->validate(text, pos), QValidator::Acceptable);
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
        QCOMPARE(vertical.sizeHint(), plain.sizeHint().transposed());
        QCOMPARE(vertical.minimumSizeHint(), plain.minimumSizeHint().transposed());
        vertical.resize(vertical.sizeHint());
        QVERIFY(!vertical.grab().isNull());
    }

    void tableTextsStayOnLanguageChange()
    {
        TimingTableWidget page;
        fill(page, sampleHead(), sampleTable());
        MarkingTranslator translator("TimingTableWidget");
        QVERIFY(QCoreApplication::installTranslator(&translator));
        QCoreApplication::processEvents();
        QCOMPARE(child<QGroupBox>(page, "groupBox")->title(), QStringLiteral("Timing table"));
        QCOMPARE(child<QTableWidget>(page, "twTimingTable")->rowCount(), 6);
        QVERIFY(QCoreApplication::removeTranslator(&translator));
    }
};

QTEST_MAIN(TestMotorPages)
#include "tst_motorpages.moc"
