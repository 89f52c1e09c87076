#pragma once

#include <optional>
#include <string>

#include "ssh/common/Exceptions.h"
#include "ssh/keys/SshKeyPair.h"

namespace tarnwell::ssh {

// The one failure by which a private-key file asks for another passphrase. Deliberately not an
// IOException or SshException, so handlers of those do not swallow it.
class InvalidPassphraseException : public Exception {
  public:
    explicit InvalidPassphraseException(std::string message) : Exception(std::move(message)) {}
    // Takes the other failure's message only; it is not kept as the cause.
    explicit InvalidPassphraseException(const std::exception& other)
        : Exception(std::string(other.what())) {}
    const char* kindName() const noexcept override { return "InvalidPassphraseException"; }
};

// A parsed private-key file. Both operations may be called any number of times, so a caller can
// retry toKeyPair with another passphrase.
class SshPrivateKeyFile {
  public:
    virtual ~SshPrivateKeyFile() = default;
    virtual bool isPassphraseProtected() const = 0;
    // IOException or InvalidPassphraseException on failure.
    virtual SshKeyPair toKeyPair(const std::optional<std::string>& passphrase) = 0;
};

}  // namespace tarnwell::ssh
