#pragma once

#include <string>
#include <string_view>

#include "ssh/keys/SshPublicKey.h"

namespace tarnwell::ssh {

class SshKeyUtils {
  public:
    // The OpenSSH line of the key without comment: "<getAlgorithm()> <Base64 blob>".
    static std::string getFormattedKey(const SshPublicKey& key);
    // The key of an OpenSSH line or RFC 4716 text; the parsers' failures pass out.
    static SshPublicKeyPtr getPublicKey(std::string_view text);
    // The text without the characters of code 0x20 or lower (blanks and control characters) at
    // either end: how key texts trim their lines and certificates their extension names.
    static std::string trim(std::string_view text) { return std::string(trimView(text)); }
    // The same, as a view into `text`.
    static std::string_view trimView(std::string_view text);
};

}  // namespace tarnwell::ssh
