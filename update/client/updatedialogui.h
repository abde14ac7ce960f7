/*
 * Declares the widget pointers of the update dialog and the two functions that create and label
 * them. Every pointer stays null until buildUpdateDialog fills it.
 */
#pragma once

class QCheckBox;
class QDialog;
class QHBoxLayout;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSpacerItem;
class QVBoxLayout;

// Widgets of the update dialog; every one is owned by the dialog.
struct UpdateDialogUi
{
    QVBoxLayout *layout = nullptr;
    QLabel *status = nullptr;
    QPlainTextEdit *notes = nullptr;
    QProgressBar *progress = nullptr;
    QCheckBox *automaticCheck = nullptr;
    QCheckBox *automaticDownload = nullptr;
    QLabel *hint = nullptr;
    QHBoxLayout *buttons = nullptr;
    QPushButton *check = nullptr;
    // This is a layout item, not a widget, so it is owned through the button layout that it was
    // added to.
    QSpacerItem *spacer = nullptr;
    QPushButton *download = nullptr;
    QPushButton *install = nullptr;
    QPushButton *later = nullptr;
};

void buildUpdateDialog(UpdateDialogUi *ui, QDialog *dialog);
void retranslateUpdateDialog(UpdateDialogUi *ui, QDialog *dialog);
