/*
 * Maps a loose algorithm name to the code that makes such a key pair, testing the built-in names
 * one after another and returning at the first match. A name that matches none goes on to a
 * plug-in registry built for that one call.
 */
#include "ssh/keys/SshKeyPairGenerator.h"

#include "ssh/components/ComponentFactory.h"
#include "ssh/keys/ComponentManager.h"
#include "ssh/keys/SshMldsa44Ed25519PrivateKey.h"
#include "ssh/keys/SshMldsa87P384PrivateKey.h"

namespace tarnwell::ssh {

SshKeyPair SshKeyPairGenerator::generateKeyPair(std::string_view algorithm, int bits) {
    if (algorithm == "ssh-ed25519" || algorithm == "ed25519") {
        return JCEComponentManager::generateEd25519KeyPair();
    }
    if (algorithm == "ssh-ed448" || algorithm == "ed448") {
        return JCEComponentManager::generateEd448KeyPair();
    }
    // The curve is chosen by size alone here, so a full name such as "ecdsa-sha2-nistp256" does
    // not match and falls through to the plug-in lookup.
    if (algorithm == "ecdsa") {
        return JCEComponentManager::generateEcdsaKeyPair(bits);
    }
    if (algorithm == "ssh-rsa" || algorithm == "rsa" || algorithm == "RSA") {
        return JCEComponentManager::generateRsaKeyPair(bits);
    }
    if (algorithm == "ssh-mldsa44-ed25519" || algorithm == "mldsa44-ed25519") {
        return SshMldsa44Ed25519PrivateKey::generateKeyPair();
    }
    if (algorithm == "ssh-mldsa87-p384" || algorithm == "mldsa87-p384") {
        return SshMldsa87P384PrivateKey::generateKeyPair();
    }
    // Plug-in generators would be registered here; none ship, so the lookup fails with the
    // registry's "not supported" error.
    ComponentFactory<KeyGenerator> plugins(&ComponentManager::getInstance());
    return plugins.getInstance(algorithm)->generateKeyPair(bits);
}

}  // namespace tarnwell::ssh
