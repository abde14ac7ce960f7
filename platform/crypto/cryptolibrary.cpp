#include "platform/crypto/cryptolibrary.h"

#include <openssl/crypto.h>

namespace zyr::platform::crypto {

void keepCryptoLibraryUntilExit()
{
    // Only the first initialisation decides whether OpenSSL registers its exit handler.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

} // namespace zyr::platform::crypto
