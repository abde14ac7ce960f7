/*
 * Shows an open-file dialog limited to .zip packages. If a test chooser is installed, that
 * function is called with the title and start path instead.
 */
#include "firmwarefilechooser.h"

#include <QFileDialog>

namespace {
// Empty until a test sets it.
std::function<QString(const QString&, const QString&)>& testChooser()
{
    static std::function<QString(const QString&, const QString&)> chooser;
    return chooser;
}
} // namespace

QString chooseFirmwareFile(QWidget* parent, const QString& title, const QString& start)
{
    if (testChooser())
        return testChooser()(title, start);
    return QFileDialog::getOpenFileName(parent, title, start, QStringLiteral("*.zip"));
}

#ifdef ZYR_TESTING_HOOKS
void setFirmwareFileChooserForTesting(std::function<QString(const QString& title, const QString& start)> chooser)
{
    testChooser() = std::move(chooser);
}
#endif
