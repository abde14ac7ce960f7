/*
 * A password dialog and the free function that shows it when a device asks for a password. The
 * dialog keeps its refusal note hidden until told to show it, and the show-password button
 * switches the echo mode both ways. answerAuthorizationRequest opens at most one visible dialog
 * per page without blocking, and writes the password to the device only if the user accepts and
 * the device still exists.
 */
#include "authorizationdialog.h"
#include "ui_authorizationdialog.h"

#include "limiterdevice.h"

#include <QEvent>

AuthorizationDialog::AuthorizationDialog(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::AuthorizationDialog>())
{
    ui->setupUi(this);
    ui->lblRefused->hide();
    connect(ui->pbShowPassword, &QPushButton::toggled, this, [this](bool shown) {
        ui->lePassword->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    });
}

AuthorizationDialog::~AuthorizationDialog() = default;

QString AuthorizationDialog::password() const
{
    return ui->lePassword->text();
}

void AuthorizationDialog::setPasswordRefused(bool refused)
{
    ui->lblRefused->setVisible(refused);
}

void AuthorizationDialog::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
    QDialog::changeEvent(event);
}

namespace zyr::widgets {

void answerAuthorizationRequest(QWidget* page, const std::shared_ptr<LimiterDevice>& device)
{
    if (!page || !device)
        return;
    // Only the page's direct child dialogs count; a visible one already answers the request, so no
    // second dialog stacks on it.
    for (const AuthorizationDialog* open : page->findChildren<AuthorizationDialog*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (open->isVisible())
            return;
    }
    // Never exec(): a nested loop inside the link's signal would hold the link's handler
    // across a drop and a reconnect, and the new link's work would be lost behind it.
    auto* dialog = new AuthorizationDialog(page);
    dialog->setPasswordRefused(device->passwordRefused());
    // A weak reference, so the open dialog does not keep the device alive; a device gone by the
    // time the user answers gets nothing.
    const std::weak_ptr<LimiterDevice> target = device;
    QObject::connect(dialog, &QDialog::finished, page, [dialog, target](int result) {
        if (result == QDialog::Accepted) {
            if (const std::shared_ptr<LimiterDevice> link = target.lock())
                link->writeAuthorization(dialog->password());
        }
        // Deleted on every result, accepted or not; deleteLater is used because the dialog is
        // still emitting finished.
        dialog->deleteLater();
    });
    dialog->open();
}

} // namespace zyr::widgets
