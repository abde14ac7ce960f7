/*
 * Builds the update dialog's widgets by hand into a caller-supplied UpdateDialogUi and fills in
 * their translatable texts. buildUpdateDialog creates every widget with the dialog as parent and
 * stacks them vertically, with the button row last. It then calls retranslateUpdateDialog and
 * connects slots by object name. retranslateUpdateDialog can be called again later to reapply the
 * texts, but it dereferences the widget pointers, so buildUpdateDialog must have run first.
 */
#include "updatedialogui.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

void buildUpdateDialog(UpdateDialogUi *ui, QDialog *dialog)
{
    // A name the caller already set is kept. Only an unnamed dialog gets the default, which
    // matches the translation context used in retranslateUpdateDialog.
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(QStringLiteral("ZYRUpdateDialog"));
    dialog->setMinimumSize(540, 360);

    ui->layout = new QVBoxLayout(dialog);
    ui->layout->setObjectName(QStringLiteral("layout"));

    ui->status = new QLabel(dialog);
    ui->status->setObjectName(QStringLiteral("status"));
    ui->status->setWordWrap(true);
    // Plain text format shows status strings literally, so markup-like characters in them are
    // never rendered as rich text.
    ui->status->setTextFormat(Qt::PlainText);
    ui->layout->addWidget(ui->status);

    ui->notes = new QPlainTextEdit(dialog);
    ui->notes->setObjectName(QStringLiteral("notes"));
    ui->notes->setReadOnly(true);
    ui->layout->addWidget(ui->notes);

    ui->progress = new QProgressBar(dialog);
    ui->progress->setObjectName(QStringLiteral("progress"));
    ui->progress->setValue(0);
    ui->layout->addWidget(ui->progress);

    ui->automaticCheck = new QCheckBox(dialog);
    ui->automaticCheck->setObjectName(QStringLiteral("automaticCheck"));
    ui->layout->addWidget(ui->automaticCheck);

    ui->automaticDownload = new QCheckBox(dialog);
    ui->automaticDownload->setObjectName(QStringLiteral("automaticDownload"));
    ui->layout->addWidget(ui->automaticDownload);

    ui->hint = new QLabel(dialog);
    ui->hint->setObjectName(QStringLiteral("hint"));
    ui->hint->setWordWrap(true);
    ui->layout->addWidget(ui->hint);

    // The button row is created without a parent and stays that way until addLayout below
    // reparents it into the dialog's vertical layout.
    ui->buttons = new QHBoxLayout();
    ui->buttons->setObjectName(QStringLiteral("buttons"));
    ui->check = new QPushButton(dialog);
    ui->check->setObjectName(QStringLiteral("check"));
    ui->buttons->addWidget(ui->check);
    // The expanding spacer keeps Check now at the left edge and pushes the other three buttons to
    // the right.
    ui->spacer = new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    ui->buttons->addItem(ui->spacer);
    ui->download = new QPushButton(dialog);
    ui->download->setObjectName(QStringLiteral("download"));
    ui->buttons->addWidget(ui->download);
    ui->install = new QPushButton(dialog);
    ui->install->setObjectName(QStringLiteral("install"));
    ui->buttons->addWidget(ui->install);
    ui->later = new QPushButton(dialog);
    ui->later->setObjectName(QStringLiteral("later"));
    ui->buttons->addWidget(ui->later);
    ui->layout->addLayout(ui->buttons);

    retranslateUpdateDialog(ui, dialog);
    // connectSlotsByName matches the dialog's on_<objectName>_<signal> slots against the object
    // names set above. Renaming a widget silently drops its connection.
    QMetaObject::connectSlotsByName(dialog);
}

void retranslateUpdateDialog(UpdateDialogUi *ui, QDialog *dialog)
{
    dialog->setWindowTitle(QCoreApplication::translate("ZYRUpdateDialog", "Application updates"));
    ui->status->setText(QCoreApplication::translate("ZYRUpdateDialog", "Check for a new application version."));
    ui->automaticCheck->setText(QCoreApplication::translate("ZYRUpdateDialog", "Check for updates automatically"));
    ui->automaticDownload->setText(QCoreApplication::translate("ZYRUpdateDialog", "Download updates automatically"));
    ui->hint->setText(QCoreApplication::translate("ZYRUpdateDialog", "Before restarting, close the other application and finish all device operations. "
                         "Settings and logs will be preserved."));
    ui->check->setText(QCoreApplication::translate("ZYRUpdateDialog", "Check now"));
    ui->download->setText(QCoreApplication::translate("ZYRUpdateDialog", "Download update"));
    ui->install->setText(QCoreApplication::translate("ZYRUpdateDialog", "Update and restart"));
    ui->later->setText(QCoreApplication::translate("ZYRUpdateDialog", "Later"));
}
