#include "ssh/common/CryptoProviders.h"

#include <openssl/err.h>
#include <openssl/provider.h>

namespace tarnwell::ssh::CryptoProviders {

Status initialize() {
    static const Status status = [] {
        OSSL_PROVIDER* def = OSSL_PROVIDER_load(nullptr, "default");
        OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        // A missing legacy module leaves errors on the queue; they are expected, not ours to
        // report.
        ERR_clear_error();
        return Status{def != nullptr, legacy != nullptr};
    }();
    return status;
}

bool isLegacyAvailable() {
    return initialize().legacyLoaded;
}

}  // namespace tarnwell::ssh::CryptoProviders
