#pragma once

#include <QMessageBox>
#include <QString>
#include <QWidget>

// A message box that does not block: the firmware pages show their outcomes from slots that
// the link, the DFU client or a network reply triggered, where a nested event loop could
// swallow what the link delivers meanwhile. The box deletes itself once answered; connect to
// its finished signal to act on the answer.
inline QMessageBox* openFirmwareMessage(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                        const QString& text,
                                        QMessageBox::StandardButtons buttons = QMessageBox::Ok)
{
    auto* box = new QMessageBox(icon, title, text, buttons, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    return box;
}
