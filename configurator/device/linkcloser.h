#pragma once

// Ends the BLE links that their owners let go of. BlueZ keeps a link after the program that
// made it has gone, and it finishes a pending connect for nobody; and a new controller of a
// device whose old link BlueZ still ends takes that end for its own connect's failure. So a
// controller let go of is handed over here: it is asked to disconnect and is kept until BlueZ
// has ended its link or attempt, a new link to that device waits for that, and the program
// waits for every one of them before it exits.
//
// GUI thread only. The closer is a child of the application object and goes with it.

#include <QBluetoothAddress>
#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>

class QLowEnergyController;

class LinkCloser : public QObject
{
    Q_OBJECT

public:
    // How long the program waits at exit for BlueZ to end its links; testing builds take
    // ZYR_TEST_EXIT_LINK_WAIT_MS.
    static constexpr int kExitWaitMs = 3000;
    static int exitWaitMs();

    // Takes a controller its owner let go of (and no longer listens to). An unconnected one is
    // deleted later; any other is asked to disconnect, unless it already closes, and deleted
    // once it has turned unconnected. A Disconnect BlueZ never answers times out with its
    // D-Bus call, so every one does.
    static void release(QLowEnergyController* controller);
    // Whether a link or connection attempt let go of to this device has not ended yet.
    static bool isClosing(const QBluetoothAddress& address);
    // Runs `then` one event-loop turn after the last link let go of to `address` has ended,
    // or one turn from now when none is closing; not once `context` is gone.
    static void whenClosed(const QBluetoothAddress& address, QObject* context, std::function<void()> then);
    // Runs the event loop until every link let go of has ended, for at most timeoutMs.
    // False when some had not ended by then.
    static bool waitForAll(int timeoutMs);
    // Links let go of that have not ended yet.
    static int closingCount();

signals:
    void allClosed();

private:
    struct Closing {
        QLowEnergyController* controller = nullptr;
        QBluetoothAddress address;
    };
    struct Waiter {
        QBluetoothAddress address;
        QPointer<QObject> context;
        std::function<void()> then;
    };

    explicit LinkCloser(QObject* parent);
    // The application's closer, created with the first use; null without an application.
    static LinkCloser* instance();
    // The controller has turned unconnected: BlueZ has ended its link or attempt.
    void onClosed(QLowEnergyController* controller);

    QList<Closing> m_closing;
    QList<Waiter> m_waiters;
};
