#include "progressmessagebox.h"

#include <QCoreApplication>
#include <QProgressBar>
#include <QVBoxLayout>

ProgressMessageBox::ProgressMessageBox()
    : QDialog(nullptr, Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint)
    , bar(new QProgressBar)
{
    auto* layout = new QVBoxLayout(this);
    bar->setValue(0);
    layout->addWidget(bar);
    setMinimumWidth(360);
    show();
    QCoreApplication::processEvents();
}

ProgressMessageBox::~ProgressMessageBox() = default;

void ProgressMessageBox::setValue(int value)
{
    bar->setValue(value);
    QCoreApplication::processEvents();
}

void ProgressMessageBox::setMaximum(int maximum)
{
    bar->setMaximum(maximum);
}

int ProgressMessageBox::value() const
{
    return bar->value();
}

void ProgressMessageBox::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
}
