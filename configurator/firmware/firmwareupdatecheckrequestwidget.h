#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class FirmwareUpdateCheckRequestWidget;
}

// Asks whether the firmware list is to be refreshed; the answer goes to the settings store.
class FirmwareUpdateCheckRequestWidget : public QDialog {
    Q_OBJECT

public:
    explicit FirmwareUpdateCheckRequestWidget(QWidget* parent = nullptr);
    ~FirmwareUpdateCheckRequestWidget() override;

protected:
    void changeEvent(QEvent* event) override;

private:
    void store(const QString& choice);

    std::unique_ptr<Ui::FirmwareUpdateCheckRequestWidget> ui;
};
