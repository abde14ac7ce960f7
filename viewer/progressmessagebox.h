#pragma once

#include <QDialog>

class QProgressBar;

// A small box with a progress bar that keeps the event loop running while a plot is built.
class ProgressMessageBox : public QDialog
{
public:
    ProgressMessageBox();
    ~ProgressMessageBox() override;

    void setValue(int value);
    void setMaximum(int maximum);
    int value() const;

protected:
    void changeEvent(QEvent* event) override;

private:
    QProgressBar* bar;
};
