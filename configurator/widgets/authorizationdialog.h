#pragma once

// Asks the user for the password of a protected device.

#include <QDialog>
#include <QString>

#include <memory>

class LimiterDevice;

namespace Ui {
class AuthorizationDialog;
}

class AuthorizationDialog : public QDialog
{
    Q_OBJECT

public:
    explicit AuthorizationDialog(QWidget* parent = nullptr);
    ~AuthorizationDialog() override;

    QString password() const;

protected:
    void changeEvent(QEvent* event) override;

private:
    std::unique_ptr<Ui::AuthorizationDialog> ui;
};

namespace zyr::widgets {

// The telemetry pages' answer to LimiterDevice::authorizationRequired: runs a fresh dialog
// modally and hands an accepted password to the device. page guards against the page going
// away during the dialog; a request arriving while the page's dialog is open is left to it.
void answerAuthorizationRequest(QWidget* page, const std::shared_ptr<LimiterDevice>& device);

} // namespace zyr::widgets
