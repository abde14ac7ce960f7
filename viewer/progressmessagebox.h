#pragma once

#include <QDialog>

class QProgressBar;

// A small box with a progress bar, shown at once while a log is read. It is modal to its window
// (or to the application without one), runs no event loop of its own and stays until its owner
// deletes it.
class ProgressMessageBox : public QDialog
{
public:
    explicit ProgressMessageBox(QWidget* parent = nullptr);
    ~ProgressMessageBox() override;

    void setValue(int value);
    void setMaximum(int maximum);
    int value() const;
    int maximum() const;

    // Escape and a close request leave the box up: it goes with its load, and hiding it would
    // open the window to another load while this one runs.
    void reject() override;

protected:
    void changeEvent(QEvent* event) override;

private:
    QProgressBar* bar;
};
