#include "languages.h"
#include "logging.h"
#include "mainwindow.h"
#include "startupguard.h"

#include "platform/crypto/cryptolibrary.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char *argv[])
{
    zyr::platform::crypto::keepCryptoLibraryUntilExit();
    QApplication app(argc, argv);

    qSetMessagePattern(QString::fromLatin1(logMessagePattern));
    qInstallMessageHandler(logMessageHandler);

    QApplication::setApplicationName(QStringLiteral("Quarvel"));
    QApplication::setApplicationVersion(QStringLiteral(ZYR_APPLICATION_VERSION));
    QApplication::setOrganizationName(QStringLiteral("ZYRRacing"));

    QIcon icon;
    for (const int size : {64, 128, 256, 512})
        icon.addFile(QStringLiteral(":/appicon-%1.png").arg(size), QSize(size, size));
    QApplication::setWindowIcon(icon);

    const TranslatorList translators = setupTranslators();

    if (!checkUpdateLockAtStartup())
        return 0;

    qCDebug(ui) << "Aplication started: " << QApplication::applicationName() << QApplication::applicationVersion();

    auto window = std::make_unique<MainWindow>(translators);
    window->show();
    const int exitCode = QApplication::exec();
    window.reset();
    return exitCode;
}
