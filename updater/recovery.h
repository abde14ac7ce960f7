#pragma once

#include <filesystem>

namespace zyr::updater {

// Rolls an interrupted install transaction back from its journal; does nothing without one.
void recoverFromJournal(const std::filesystem::path& installDir);
// Starts the installed updater with "--recover" (through the elevation helper when the lock
// file cannot be opened for writing) and waits for it and its worker to report success.
void runRecoveryChild(const std::filesystem::path& installDir);

} // namespace zyr::updater
