#include "ssh/common/CryptoProviders.h"

#include <openssl/err.h>
#include <openssl/provider.h>

#include <cstdlib>

#include "ssh/common/ExitHooks.h"

namespace tarnwell::ssh::CryptoProviders {

namespace {

OSSL_PROVIDER* g_default = nullptr;
OSSL_PROVIDER* g_legacy = nullptr;

// Our load holds a reference that keeps OpenSSL's own clean-up from tearing the providers down
// (the legacy provider's child library context would be left behind), so the reference is
// given back at exit, after the exit hooks have had their run.
void unloadAtExit() {
    ExitHooks::runAll();
    if (g_legacy) {
        OSSL_PROVIDER_unload(g_legacy);
        g_legacy = nullptr;
    }
    if (g_default) {
        OSSL_PROVIDER_unload(g_default);
        g_default = nullptr;
    }
}

}  // namespace

Status initialize() {
    static const Status status = [] {
        g_default = OSSL_PROVIDER_load(nullptr, "default");
        g_legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        // A missing legacy module leaves errors on the queue; they are expected, not ours to
        // report.
        ERR_clear_error();
        std::atexit(unloadAtExit);
        return Status{g_default != nullptr, g_legacy != nullptr};
    }();
    return status;
}

bool isLegacyAvailable() {
    return initialize().legacyLoaded;
}

}  // namespace tarnwell::ssh::CryptoProviders
