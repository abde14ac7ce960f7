/*
 * Builds the ESC page as four tabs, each a holder widget whose grid holds one sub-page, and passes
 * records between the owner and those sub-pages. The motor drive record is given to both the motor
 * drive page and the PPM page. When the record is read back, the PPM page's block is copied over
 * the start of the motor drive page's record. The timing table page needs the motor head, so a
 * table set before setMotorSettings is kept in m_pendingTable and shown once the head arrives. The
 * five PPM position signals are forwarded unchanged.
 */
#include "escsettings.h"

#include "motordrivesettwidget.h"
#include "motorsettingswidget.h"
#include "ppmsettingswidget.h"
#include "timingtablewidget.h"

#include <QEvent>
#include <QGridLayout>
#include <QTabWidget>

#include <cstring>

namespace {

// A tab page whose grid holds one sub-page alone.
template <typename Page>
Page* addPage(QTabWidget* tabs, const char* pageName, const char* subPageName)
{
    // The holder has no parent until addTab takes it into the tab widget.
    auto* holder = new QWidget;
    holder->setObjectName(QString::fromLatin1(pageName));
    auto* grid = new QGridLayout(holder);
    auto* page = new Page(holder);
    page->setObjectName(QString::fromLatin1(subPageName));
    grid->addWidget(page, 0, 0);
    // The tab text starts empty and is set by retranslateUi.
    tabs->addTab(holder, QString());
    return page;
}

} // namespace

EscSettings::EscSettings(QWidget* parent)
    : QWidget(parent)
{
    // A name the caller has already set is kept.
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("EscSettings"));
    resize(695, 607);
    auto* grid = new QGridLayout(this);
    grid->setObjectName(QStringLiteral("gridLayout"));
    m_tabWidget = new QTabWidget(this);
    m_tabWidget->setObjectName(QStringLiteral("tabWidget"));
    grid->addWidget(m_tabWidget, 0, 0);

    // The order of these calls fixes the tab indices (0 motor drive, 1 PPM, 2 motor, 3 timing
    // table), which retranslateUi relies on.
    m_motorDrive = addPage<MotorDriveSettWidget>(m_tabWidget, "widget_5", "pMotorDriveCommon");
    m_ppm = addPage<PpmSettingsWidget>(m_tabWidget, "widget", "pPpmInSettings");
    m_motor = addPage<MotorSettingsWidget>(m_tabWidget, "widget_2", "pMotorSettings");
    m_timingTable = addPage<TimingTableWidget>(m_tabWidget, "tab", "pTimingTable");
    // The page opens on the timing table tab.
    m_tabWidget->setCurrentIndex(3);
    // Called after the tabs exist, because it sets their texts by index.
    retranslateUi();

    connect(m_ppm, &PpmSettingsWidget::setFullThrottle, this, &EscSettings::setFullThrottle);
    connect(m_ppm, &PpmSettingsWidget::setStopPosition, this, &EscSettings::setStopPosition);
    connect(m_ppm, &PpmSettingsWidget::setFailsafePosition, this, &EscSettings::setFailsafePosition);
    connect(m_ppm, &PpmSettingsWidget::setMaxTimingPosition, this, &EscSettings::setMaxTimingPosition);
    connect(m_ppm, &PpmSettingsWidget::setMinTimingPosition, this, &EscSettings::setMinTimingPosition);
}

EscSettings::~EscSettings() = default;

void EscSettings::setMotorDriveSettings(const s_MotorDriveSettBle& settings)
{
    // Both pages are given the same record.
    m_motorDrive->setSettings(settings);
    m_ppm->setSettings(settings);
}

void EscSettings::setMotorSettings(const s_MotorSettHeadBle& settings)
{
    m_motor->setSettings(settings);
    // From here on, tables are shown at once with the head this page holds.
    m_motorSettingsShown = true;
    // A table that came first is shown now that its head is known.
    if (m_pendingTable) {
        // The head is read back from the motor page, not taken from the record passed in.
        m_timingTable->setTimingTables(m_motor->settings(), *m_pendingTable);
        m_pendingTable.reset();
    }
}

void EscSettings::setTimingTables(const s_TimingTable& table)
{
    // The table page draws its grid from the motor head, so that head goes with the table;
    // before the head has arrived the grid would have no rows or columns.
    if (!m_motorSettingsShown) {
        // Only the latest early table is kept; a second one replaces the first.
        m_pendingTable = table;
        return;
    }
    m_timingTable->setTimingTables(m_motor->settings(), table);
}

s_MotorDriveSettBle EscSettings::motorDriveSettings()
{
    // The rest of the record beyond the PPM block stays as the motor drive page gives it. The
    // static_assert keeps the copy inside the record, since the block is kPpmBlockSize bytes.
    s_MotorDriveSettBle record = m_motorDrive->settings();
    const PpmSettingsWidget::PpmBlock ppm = m_ppm->settings();
    static_assert(sizeof(record) >= PpmSettingsWidget::kPpmBlockSize);
    std::memcpy(static_cast<void*>(&record), ppm.data(), ppm.size());
    return record;
}

s_MotorSettHeadBle EscSettings::motorSettings()
{
    return m_motor->settings();
}

void EscSettings::changeEvent(QEvent* event)
{
    // The tab texts are set again before the base class handles the event.
    if (event->type() == QEvent::LanguageChange)
        retranslateUi();
    QWidget::changeEvent(event);
}

void EscSettings::retranslateUi()
{
    setWindowTitle(tr("Form"));
    m_tabWidget->setTabText(0, tr("Motor drive common"));
    m_tabWidget->setTabText(1, tr("PPM inputs settings"));
    m_tabWidget->setTabText(2, tr("Motor settings"));
    m_tabWidget->setTabText(3, tr("Timing table"));
}
