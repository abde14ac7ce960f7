/*
 * Builds the device tab's form in code. The left column holds the page list and, under it, the two
 * buttons. The page stack sits in a scroll area that spans those three rows on the right, and the
 * hidden writes label runs across the row below them. The stack is a PageStack, whose size hints
 * follow the shown page, so the scroll area sizes itself to that page. enableRow and setRowText
 * act on list rows and do nothing for a row that does not exist.
 */
#include "devicetabform.h"

#include <QSizePolicy>

namespace zyr::configurator {

namespace {

// Asks for the room of the page it shows, not of its largest page, so that the scroll area
// scrolls only the pages that need it.
class PageStack : public QStackedWidget
{
public:
    explicit PageStack(QWidget* parent)
        : QStackedWidget(parent)
    {
        // Changing the current page changes where the hints come from, so the layout is told to
        // ask for them again.
        connect(this, &QStackedWidget::currentChanged, this, [this] { updateGeometry(); });
    }

    QSize sizeHint() const override
    {
        const QWidget* page = currentWidget();
        // With no page, the stack's own hint is used.
        return page ? page->sizeHint() : QStackedWidget::sizeHint();
    }

    QSize minimumSizeHint() const override
    {
        QWidget* page = currentWidget();
        if (!page)
            return QStackedWidget::minimumSizeHint();
        // What a layout would give the page at the least, size policy and explicit minimum included.
        return QWidgetItem(page).minimumSize();
    }
};

} // namespace

void DeviceTabForm::setupUi(QWidget* tab)
{
    tab->resize(1140, 723);
    gridLayout = new QGridLayout(tab);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));

    lwSettingsCategories = new QListWidget(tab);
    lwSettingsCategories->setObjectName(QStringLiteral("lwSettingsCategories"));
    // Expanding, but capped at 300 pixels wide, so the list grows in height with the tab while the
    // page column takes the remaining width.
    lwSettingsCategories->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    lwSettingsCategories->setMaximumWidth(300);
    gridLayout->addWidget(lwSettingsCategories, 0, 0);

    pbSaveSettings = new QPushButton(tab);
    pbSaveSettings->setObjectName(QStringLiteral("pbSaveSettings"));
    gridLayout->addWidget(pbSaveSettings, 1, 0);

    pbLoadDefaults = new QPushButton(tab);
    pbLoadDefaults->setObjectName(QStringLiteral("pbLoadDefaults"));
    gridLayout->addWidget(pbLoadDefaults, 2, 0);

    saSettingsPage = new QScrollArea(tab);
    saSettingsPage->setObjectName(QStringLiteral("saSettingsPage"));
    saSettingsPage->setFrameShape(QFrame::NoFrame);
    // A resizable scroll area stretches the stack to its viewport; because the stack's minimum
    // comes from the shown page, scroll bars appear only when the viewport is smaller than that
    // page's minimum.
    saSettingsPage->setWidgetResizable(true);
    swSettingsPage = new PageStack(saSettingsPage);
    swSettingsPage->setObjectName(QStringLiteral("swSettingsPage"));
    saSettingsPage->setWidget(swSettingsPage);
    // Rows 0 to 2 of column 1, beside the list and both buttons.
    gridLayout->addWidget(saSettingsPage, 0, 1, 3, 1);

    lblWrites = new QLabel(tab);
    lblWrites->setObjectName(QStringLiteral("lblWrites"));
    lblWrites->setWordWrap(true);
    lblWrites->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Hidden until showWrites has something to tell.
    lblWrites->hide();
    gridLayout->addWidget(lblWrites, 3, 0, 1, 2);
}

void DeviceTabForm::enableRow(int row)
{
    if (QListWidgetItem* item = lwSettingsCategories->item(row))
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
}

void DeviceTabForm::setRowText(int row, const QString& text)
{
    if (QListWidgetItem* item = lwSettingsCategories->item(row))
        item->setText(text);
}

void DeviceTabForm::retranslateButtons(const QString& save, const QString& loadDefaults)
{
    pbSaveSettings->setText(save);
    pbLoadDefaults->setText(loadDefaults);
}

} // namespace zyr::configurator
