#pragma once

#include <QString>

#include <functional>

// Refuses the start while an update is installed or an interrupted one awaits recovery;
// otherwise holds "ZYRUpdate.lock" of the installation directory (the executable's folder)
// shared until the process exits. Shows its own message box before returning false.
bool checkUpdateLockAtStartup();

// The same for a given installation directory; beforeLock runs just before the lock is tried,
// where an updater may start or end.
bool checkUpdateLockAtStartup(const QString &installationDirectory,
                              const std::function<void()> &beforeLock = {});
