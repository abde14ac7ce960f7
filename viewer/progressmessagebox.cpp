/*
 * A dialog that holds only a progress bar; it shows itself as soon as it is built, modal to its
 * parent's window, and passes value and maximum through to the bar.
 */
#include "progressmessagebox.h"

#include <QProgressBar>
#include <QVBoxLayout>

ProgressMessageBox::ProgressMessageBox(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint)
    , bar(new QProgressBar)
{
    auto* layout = new QVBoxLayout(this);
    bar->setValue(0);
    layout->addWidget(bar);
    setMinimumWidth(360);
    setWindowModality(Qt::WindowModal);
    show();
}

ProgressMessageBox::~ProgressMessageBox() = default;

void ProgressMessageBox::setValue(int value)
{
    bar->setValue(value);
}

void ProgressMessageBox::setMaximum(int maximum)
{
    bar->setMaximum(maximum);
}

int ProgressMessageBox::value() const
{
    return bar->value();
}

int ProgressMessageBox::maximum() const
{
    return bar->maximum();
}

void ProgressMessageBox::reject()
{
}

void ProgressMessageBox::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
}
