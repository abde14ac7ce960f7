#pragma once

namespace zyr::platform::crypto {

// OpenSSL frees its state in an exit handler of its own, while threads that used it (Qt's
// network and thread-pool threads) may still be ending: what those threads hold is then
// neither freed nor reachable. Called first in main, before anything uses OpenSSL, this
// leaves the library's state in place until the process has gone.
void keepCryptoLibraryUntilExit();

} // namespace zyr::platform::crypto
