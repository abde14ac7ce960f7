/*
 * Keeps BLE controllers that their owners let go of until each has turned unconnected, so that a
 * new link to the same device, and the program's exit, can wait for that. release() makes the one
 * closer the controller's parent and records it with its address in m_closing. It then asks the
 * controller to disconnect and listens for it turning unconnected, which calls onClosed. onClosed
 * drops the record and deletes the controller later. Once no record for that address is left, it
 * queues the callbacks that whenClosed stored for it, and it emits allClosed when m_closing is
 * empty, which waitForAll's local loop listens for. Every entry point goes through instance(),
 * which gives null while no application object exists.
 */
#include "linkcloser.h"

#include <QCoreApplication>
#include <QDebug>
#include <QEventLoop>
#include <QLowEnergyController>
#include <QTimer>

#include <algorithm>
#include <utility>

// Uses the environment value only in builds with ZYR_TESTING_HOOKS, and only when it parses as a
// positive integer; 0, a negative number or unparsable text falls back to kExitWaitMs.
int LinkCloser::exitWaitMs()
{
#ifdef ZYR_TESTING_HOOKS
    bool ok = false;
    const int value = qEnvironmentVariableIntValue("ZYR_TEST_EXIT_LINK_WAIT_MS", &ok);
    if (ok && value > 0)
        return value;
#endif
    return kExitWaitMs;
}

LinkCloser::LinkCloser(QObject* parent)
    : QObject(parent)
{
}

LinkCloser* LinkCloser::instance()
{
    // The QPointer turns null once the application deletes its child closer, and a new closer is
    // made only while an application object exists.
    static QPointer<LinkCloser> closer;
    if (!closer && QCoreApplication::instance())
        closer = new LinkCloser(QCoreApplication::instance());
    return closer;
}

void LinkCloser::release(QLowEnergyController* controller)
{
    if (!controller)
        return;
    LinkCloser* closer = instance();
    // Without a closer nothing can keep the controller, and an unconnected one has no link to end,
    // so in both cases it is just deleted later.
    if (!closer || controller->state() == QLowEnergyController::UnconnectedState) {
        controller->deleteLater();
        return;
    }
    // The closer, and through it the application, owns the controller from here until onClosed
    // deletes it.
    controller->setParent(closer);
    // The address is stored beside the controller so that isClosing and onClosed can match by
    // device without asking the controller again.
    closer->m_closing.append({controller, controller->remoteAddress()});
    // Qt signals disconnected() only for a link that came up; an ended attempt just turns
    // unconnected.
    connect(controller, &QLowEnergyController::stateChanged, closer,
            [closer, controller](QLowEnergyController::ControllerState state) {
                if (state == QLowEnergyController::UnconnectedState)
                    closer->onClosed(controller);
            });
    if (controller->state() != QLowEnergyController::ClosingState)
        controller->disconnectFromDevice();
}

// Scans every entry, since one device can have several entries when more than one of its
// controllers was let go of.
bool LinkCloser::isClosing(const QBluetoothAddress& address)
{
    const LinkCloser* closer = instance();
    return closer && std::any_of(closer->m_closing.cbegin(), closer->m_closing.cend(),
                                 [&](const Closing& closing) { return closing.address == address; });
}

void LinkCloser::whenClosed(const QBluetoothAddress& address, QObject* context, std::function<void()> then)
{
    LinkCloser* closer = instance();
    // With no context there is nothing to run `then` in, so it is dropped.
    if (!context)
        return;
    if (closer && isClosing(address)) {
        closer->m_waiters.append({address, context, std::move(then)});
        return;
    }
    // The call is queued even when nothing is closing, so `then` never runs inside the caller's
    // own call.
    QMetaObject::invokeMethod(context, std::move(then), Qt::QueuedConnection);
}

void LinkCloser::onClosed(QLowEnergyController* controller)
{
    const auto it = std::find_if(m_closing.begin(), m_closing.end(),
                                 [&](const Closing& closing) { return closing.controller == controller; });
    // A controller that is not held returns here, so a stray call does nothing.
    if (it == m_closing.end())
        return;
    const QBluetoothAddress address = it->address;
    m_closing.erase(it);
    // Removes the stateChanged lambda, so the controller, which is about to be deleted, cannot
    // call back into the closer.
    disconnect(controller, nullptr, this, nullptr);
    controller->deleteLater();

    // Waiters are released only after the last controller to this address has ended. For example,
    // with two controllers to one device let go of, the first onClosed leaves the waiters stored
    // and the second releases them.
    if (!isClosing(address)) {
        // Queued, so that every receiver has handled the old link's end before a new one starts.
        QList<Waiter> ready;
        // The matching waiters are moved out first, so m_waiters is not changed while their calls
        // are queued.
        for (auto waiter = m_waiters.begin(); waiter != m_waiters.end();) {
            if (waiter->address == address) {
                ready.append(std::move(*waiter));
                waiter = m_waiters.erase(waiter);
            } else {
                ++waiter;
            }
        }
        for (Waiter& waiter : ready) {
            // A context deleted while its waiter was stored has already nulled its QPointer, and
            // its `then` is dropped.
            if (waiter.context)
                QMetaObject::invokeMethod(waiter.context, std::move(waiter.then), Qt::QueuedConnection);
        }
    }
    if (m_closing.isEmpty())
        emit allClosed();
}

bool LinkCloser::waitForAll(int timeoutMs)
{
    LinkCloser* closer = instance();
    // Returns at once when nothing is closing, so an exit with no released links costs no wait.
    if (!closer || closer->m_closing.isEmpty())
        return true;
    // Only at exit, after the main event loop has ended: nothing else runs meanwhile.
    QEventLoop loop;
    // The single-shot timer bounds the loop: whichever comes first, the timeout or allClosed,
    // quits it.
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(closer, &LinkCloser::allClosed, &loop, &QEventLoop::quit);
    timer.start(timeoutMs);
    loop.exec();
    // Success is judged from the list, not from which signal quit the loop, so a list that empties
    // just as the timer fires still counts as true.
    if (!closer->m_closing.isEmpty()) {
        qWarning() << closer->m_closing.size() << "Bluetooth links had not ended after" << timeoutMs << "ms";
        return false;
    }
    return true;
}

int LinkCloser::closingCount()
{
    const LinkCloser* closer = instance();
    // Gives 0 when no application object exists.
    return closer ? static_cast<int>(closer->m_closing.size()) : 0;
}
