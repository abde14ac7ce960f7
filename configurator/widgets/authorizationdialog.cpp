#include "authorizationdialog.h"
#include "ui_authorizationdialog.h"

#include "limiterdevice.h"

#include <QEvent>
#include <QPointer>

AuthorizationDialog::AuthorizationDialog(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::AuthorizationDialog>())
{
    ui->setupUi(this);
    connect(ui->pbShowPassword, &QPushButton::toggled, this, [this](bool shown) {
        ui->lePassword->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    });
}

AuthorizationDialog::~AuthorizationDialog() = default;

QString AuthorizationDialog::password() const
{
    return ui->lePassword->text();
}

void AuthorizationDialog::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
    QDialog::changeEvent(event);
}

namespace zyr::widgets {

namespace {
// Marks a page whose dialog is open.
constexpr char kPromptOpen[] = "zyrAuthorizationPromptOpen";
} // namespace

void answerAuthorizationRequest(QWidget* page, const std::shared_ptr<LimiterDevice>& device)
{
    if (!page || !device || page->property(kPromptOpen).toBool())
        return;
    // Keeps the device alive even if the tab lets go of it while the dialog runs.
    const std::shared_ptr<LimiterDevice> target = device;
    const QPointer<QWidget> guard(page);
    page->setProperty(kPromptOpen, true);

    AuthorizationDialog dialog;
    const int result = dialog.exec();

    if (!guard)
        return;
    guard->setProperty(kPromptOpen, false);
    if (result == QDialog::Accepted)
        target->writeAuthorization(dialog.password());
}

} // namespace zyr::widgets
