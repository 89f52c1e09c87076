#pragma once

#include <string>

namespace tarnwell::ssh {

class SshPublicKey;

// The host-key check asked after every key exchange, before NEWKEYS is sent.
class HostKeyVerification {
  public:
    virtual ~HostKeyVerification() = default;

    // `host` is the server's known-hosts name: "[" host "]:" port, or the bare host on port 22.
    // True when `key` is acceptable for it. May throw to refuse with a reason of its own.
    virtual bool verifyHost(const std::string& host, const SshPublicKey& key) = 0;
};

}  // namespace tarnwell::ssh
