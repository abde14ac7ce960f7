/*
 * Sets up the application's logging, identity, window icon and translators, then runs the main
 * window until its event loop ends. If the startup update-lock check fails, the program exits with
 * code 0 before any window exists. A termination signal is read through a descriptor watched by a
 * socket notifier; it closes the window and quits the loop, so it ends the program the same way
 * closing the window does. After the loop, the window is destroyed and link closers are waited
 * for, and a received signal changes the exit code.
 */
#include "languages.h"
#include "linkcloser.h"
#include "logging.h"
#include "mainwindow.h"
#include "startupguard.h"

#include "platform/crypto/cryptolibrary.h"
#include "platform/os/terminationsignals.h"

#include <QApplication>
#include <QIcon>
#include <QSocketNotifier>

int main(int argc, char *argv[])
{
    zyr::platform::crypto::keepCryptoLibraryUntilExit();
    QApplication app(argc, argv);

    // Installed right after the application object exists, so every later log line uses this
    // pattern and handler.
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

    // A termination signal ends the program as closing its window does.
    std::unique_ptr<QSocketNotifier> terminationNotifier;
    // A negative descriptor means the signals cannot be watched; the program still runs and only
    // logs the errno text.
    if (const int fd = zyr::platform::os::watchTerminationSignals(); fd >= 0) {
        terminationNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(terminationNotifier.get(), &QSocketNotifier::activated, window.get(), [&] {
            // Disabled first so the notifier does not fire again while the window is closing.
            terminationNotifier->setEnabled(false);
            qWarning() << "Termination signal" << zyr::platform::os::terminationSignal() << "received; closing";
            window->close();
            QCoreApplication::quit();
        });
    } else {
        qWarning() << "Cannot watch the termination signals:" << qt_error_string(errno);
    }

    window->show();
    int exitCode = QApplication::exec();
    // Destroyed here, after the loop but while QApplication still exists, so its destructor runs
    // before the wait below.
    window.reset();
    // BlueZ keeps a link after the program that made it has gone: every link the window let go
    // of ends first.
    LinkCloser::waitForAll(LinkCloser::exitWaitMs());
    // This follows the shell convention, and the event loop's code is dropped. For example, signal
    // 15 gives exit code 143.
    if (const int signal = zyr::platform::os::terminationSignal(); signal != 0)
        exitCode = 128 + signal;
    return exitCode;
}
