#pragma once

namespace tarnwell::ssh {

// Loads OpenSSL's "default" provider and the extra ("legacy": Blowfish, RC4) provider for the
// whole process. Once any provider is loaded explicitly OpenSSL no longer loads "default" by
// itself, so both are loaded together. Idempotent and thread-safe; the providers stay loaded
// until normal process exit, where they are unloaded after the exit hooks have run.
namespace CryptoProviders {

struct Status {
    bool defaultLoaded;
    bool legacyLoaded;
};

// Runs the start-up once and reports what loaded. A legacy provider that cannot be loaded is
// not a failure: the algorithms that need it fail their live test and are left out.
Status initialize();
// Whether the legacy provider loaded (runs initialize first).
bool isLegacyAvailable();

}  // namespace CryptoProviders

}  // namespace tarnwell::ssh
