#pragma once

#include <QString>

#include <functional>

class QWidget;

// The file dialog that picks a local firmware package; an empty path means cancelled.
QString chooseFirmwareFile(QWidget* parent, const QString& title, const QString& start);

#ifdef ZYR_TESTING_HOOKS
// Replaces the file dialog (an empty function restores it).
void setFirmwareFileChooserForTesting(std::function<QString(const QString& title, const QString& start)> chooser);
#endif
