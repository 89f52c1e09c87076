#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace tarnwell::ssh {

// What a reader's low-level failure says about a key file, as part of a sentence: "a length of
// -528783604 bytes", "it ends in the middle of a value", or the failure's own message.
std::string keyFileDamage(const std::exception& failure);

// Whether `failure` is the wire reader's (a value cut short, a length past the data) rather
// than a reader's own refusal, which already says what is wrong.
bool isReaderFailure(const std::exception& failure);

// IOException "<file> is truncated or damaged: <keyFileDamage>", with the failure as cause.
// `file` names the format, e.g. "The SSH2 private key file".
[[noreturn]] void throwDamagedKeyFile(std::string_view file, const std::exception& failure);

}  // namespace tarnwell::ssh
