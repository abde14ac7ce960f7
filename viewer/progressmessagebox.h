#pragma once

#include <QDialog>

class QProgressBar;

// A small box with a progress bar, shown at once while a log is read. It is modal to its window
// (or to the application without one) and runs no event loop of its own.
class ProgressMessageBox : public QDialog
{
public:
    explicit ProgressMessageBox(QWidget* parent = nullptr);
    ~ProgressMessageBox() override;

    void setValue(int value);
    void setMaximum(int maximum);
    int value() const;
    int maximum() const;

protected:
    void changeEvent(QEvent* event) override;

private:
    QProgressBar* bar;
};
