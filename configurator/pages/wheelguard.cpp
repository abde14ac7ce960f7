#include "wheelguard.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QEvent>
#include <QWidget>

WheelGuard::WheelGuard(QObject* parent)
    : QObject(parent)
{
}

void WheelGuard::guardEditors(QWidget* root)
{
    auto* guard = new WheelGuard(root);
    QList<QWidget*> editors;
    for (QComboBox* box : root->findChildren<QComboBox*>())
        editors.append(box);
    for (QAbstractSpinBox* box : root->findChildren<QAbstractSpinBox*>())
        editors.append(box);
    for (QWidget* editor : std::as_const(editors)) {
        // Without WheelFocus a wheel does not hand the editor the focus first.
        editor->setFocusPolicy(Qt::StrongFocus);
        editor->installEventFilter(guard);
    }
}

bool WheelGuard::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Wheel && !static_cast<QWidget*>(watched)->hasFocus()) {
        // Ignored, so that Qt hands the wheel on to the parents: the page's scroll area scrolls.
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}
