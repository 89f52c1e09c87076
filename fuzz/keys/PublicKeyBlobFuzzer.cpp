// Public-key blobs and certificates as a peer sends them: decoded by their own name, the
// certificate types also by certificate names, the signature verifiers fed the tail, and the
// bytes read as public-key text.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>

#include "ssh/keys/ComponentManager.h"
#include "ssh/keys/SshPublicKeyFile.h"
#include "ssh/keys/SshPublicKeyFileFactory.h"

using namespace tarnwell::ssh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    static const char* const kCertificateNames[] = {
        "ssh-rsa-cert-v01@openssh.com", "rsa-sha2-512-cert-v01@openssh.com",
        "ssh-ed25519-cert-v01@openssh.com", "ecdsa-sha2-nistp256-cert-v01@openssh.com"};
    try {
        SshPublicKeyPtr key = SshPublicKeyFileFactory::decodeSSH2PublicKey(input);
        key->getEncoded();
        key->getFingerprint();
        try {
            key->verifySignature(input.subspan(size / 2), input.first(size / 2));
        } catch (const std::exception&) {
        }
    } catch (const std::exception&) {
    }
    // The same bytes as public-key text (OpenSSH line or RFC 4716 file).
    try {
        SshPublicKeyFileFactory::parse(input)->toPublicKey();
    } catch (const std::exception&) {
    }
    if (size > 0) {
        const char* name = kCertificateNames[data[0] % 4];
        try {
            SshPublicKeyFileFactory::decodeSSH2PublicKey(name, input.subspan(1));
        } catch (const std::exception&) {
        }
    }
    return 0;
}
