#pragma once

#include <QObject>

#include <functional>

// Asks BlueZ for the ATT MTU of the link to the device at `address` (48-bit value): the MTU
// property of the connected device's GATT characteristics (BlueZ 5.62 and later), which Qt's
// BlueZ backend does not report. `done` runs later on the thread of `context` with the MTU,
// or with 0 when BlueZ reports none (no system bus, an older BlueZ, no such connected device);
// it does not run once `context` is gone.
void requestBluezAttMtu(quint64 address, QObject* context, std::function<void(int mtu)> done);
