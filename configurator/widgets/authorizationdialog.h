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
    // Says that the device turned down the password given before.
    void setPasswordRefused(bool refused);

protected:
    void changeEvent(QEvent* event) override;

private:
    std::unique_ptr<Ui::AuthorizationDialog> ui;
};

namespace zyr::widgets {

// The telemetry pages' answer to LimiterDevice::authorizationRequired: opens a fresh dialog
// over the page and returns at once; an accepted password goes to the device when the user
// answers. The dialog goes with the page. A request arriving while the page's dialog is open
// (the link dropped and came back) is answered by that dialog, on the link of that moment.
void answerAuthorizationRequest(QWidget* page, const std::shared_ptr<LimiterDevice>& device);

} // namespace zyr::widgets
