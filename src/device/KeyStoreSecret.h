#pragma once

#include <filesystem>
#include <string>

namespace tarnwell::device {

// The per-installation password of the device key stores: 32 random bytes as Base64 in the file
// "keystore-secret" of the state folder, created 0600 on first use and read afterwards. No
// password is built into the program.
namespace KeyStoreSecret {

inline constexpr const char* FILE_NAME = "keystore-secret";

// The secret of the folder, creating it (and the folder, 0700) when missing. Concurrent first
// uses agree on one secret: the file appears whole and only once. Fails with IOException; a file
// that holds no usable secret fails with IllegalStateException. The caller wipes the result.
std::string loadOrCreate(const std::filesystem::path& stateDir);

}  // namespace KeyStoreSecret

}  // namespace tarnwell::device
