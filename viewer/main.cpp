/*
 * Starts the viewer: sets the application's identity, handles the two file-association switches
 * that end the process early, sets the icon and translators, quits if checkUpdateLockAtStartup
 * refuses, and otherwise shows the main window, first opening a log given as the first argument.
 */
#include "fileassociation.h"
#include "mainwindow.h"

#include "languages.h"
#include "startupguard.h"

#include "platform/crypto/cryptolibrary.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char* argv[])
{
    zyr::platform::crypto::keepCryptoLibraryUntilExit();
    QCoreApplication::setOrganizationName(QStringLiteral("ZYRRacing"));
    QCoreApplication::setApplicationName(QStringLiteral("ZYRLogViewer"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZYR_APPLICATION_VERSION));

    QApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();

    // Maintenance switches touch only the association and end the process; their exit code
    // tells whether a write they had to make failed.
    if (arguments.size() == 2 && arguments.at(1) == QLatin1String("--remove-legacy-file-association"))
        return removeLegacyFileAssociation() ? 0 : 1;
    // Migration runs on every launch, not only under its switch; the switch merely turns its
    // outcome into the exit code.
    const bool migrated = migrateFileAssociation();
    if (arguments.size() == 2 && arguments.at(1) == QLatin1String("--migrate-file-association"))
        return migrated ? 0 : 1;

    QIcon icon;
    for (const int size : {64, 128, 256, 512})
        icon.addFile(QStringLiteral(":/appicon-%1.png").arg(size), QSize(size, size));
    QApplication::setWindowIcon(icon);

    TranslatorList translators = setupTranslators();
    // A refusal ends the process quietly, with exit code 0.
    if (!checkUpdateLockAtStartup())
        return 0;

    MainWindow window(std::move(translators));
    // A first argument starting with --zyr-update- is not a log path; any other is opened before
    // the window is shown.
    if (arguments.size() >= 2 && !arguments.at(1).startsWith(QLatin1String("--zyr-update-")))
        window.openLog(arguments.at(1));
    window.show();
    return QApplication::exec();
}
