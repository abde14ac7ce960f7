/*
 * Asks whether to check for firmware updates. Either check button stores its choice under the
 * "firmware update" settings key and accepts the dialog; Cancel rejects it without storing
 * anything.
 */
#include "firmwareupdatecheckrequestwidget.h"

#include "ui_firmwareupdatecheckrequestwidget.h"

#include <QEvent>
#include <QSettings>

FirmwareUpdateCheckRequestWidget::FirmwareUpdateCheckRequestWidget(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::FirmwareUpdateCheckRequestWidget>())
{
    ui->setupUi(this);
    connect(ui->pbCheckAlways, &QPushButton::clicked, this, [this] { store(QStringLiteral("check always")); });
    connect(ui->pbCheckOnce, &QPushButton::clicked, this, [this] { store(QStringLiteral("check once")); });
    connect(ui->pbCancel, &QPushButton::clicked, this, &QDialog::reject);
}

FirmwareUpdateCheckRequestWidget::~FirmwareUpdateCheckRequestWidget() = default;

void FirmwareUpdateCheckRequestWidget::store(const QString& choice)
{
    QSettings().setValue(QStringLiteral("firmware update"), choice);
    accept();
}

void FirmwareUpdateCheckRequestWidget::changeEvent(QEvent* event)
{
    // retranslateUi resets the form's texts, and the dialog sets none of its own, so nothing needs
    // restoring.
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
    QDialog::changeEvent(event);
}
