#include "devicetabform.h"

#include <QSizePolicy>

namespace zyr::configurator {

void DeviceTabForm::setupUi(QWidget* tab)
{
    tab->resize(1140, 723);
    gridLayout = new QGridLayout(tab);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));

    lwSettingsCategories = new QListWidget(tab);
    lwSettingsCategories->setObjectName(QStringLiteral("lwSettingsCategories"));
    lwSettingsCategories->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    lwSettingsCategories->setMaximumWidth(300);
    gridLayout->addWidget(lwSettingsCategories, 0, 0);

    pbSaveSettings = new QPushButton(tab);
    pbSaveSettings->setObjectName(QStringLiteral("pbSaveSettings"));
    gridLayout->addWidget(pbSaveSettings, 1, 0);

    pbLoadDefaults = new QPushButton(tab);
    pbLoadDefaults->setObjectName(QStringLiteral("pbLoadDefaults"));
    gridLayout->addWidget(pbLoadDefaults, 2, 0);

    swSettingsPage = new QStackedWidget(tab);
    swSettingsPage->setObjectName(QStringLiteral("swSettingsPage"));
    gridLayout->addWidget(swSettingsPage, 0, 1, 3, 1);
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
