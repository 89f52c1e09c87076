#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "platform/SecureBytes.h"

namespace tarnwell::ssh {

// The file operations of the program's own state (device store, OAuth clients, update cache,
// known hosts). Every file is written whole or not at all: the bytes go to a temporary file
// created 0600 in the target's folder, are flushed to disk and then renamed over the target, so
// a crash never leaves a truncated file and permissions are never wider for a moment. Folders
// are created 0700, whatever the umask. Failures are IOException with the path and the system's
// reason; no content ever appears in a message.
namespace SecureFiles {

// Creates the folder and its missing parents, each new one with mode 0700. Existing folders keep
// their permissions.
void ensureDirectories(const std::filesystem::path& dir);

// A folder that holds our state: created as ensureDirectories does; when it exists and group or
// others may write it, tightened to 0700 if it is ours and refused (IOException) otherwise, as
// anyone who can write it can replace what we keep there.
void ensurePrivateDirectory(const std::filesystem::path& dir);
// The same checks for a folder that is only read from; a missing folder is left missing.
void checkPrivateDirectory(const std::filesystem::path& dir);

// Replaces (or creates) the file with exactly these bytes, mode 0600. The temporary file is
// named after the target: its name, a random part, ".tmp".
void writeAtomically(const std::filesystem::path& file, std::span<const std::uint8_t> bytes);
void writeAtomically(const std::filesystem::path& file, std::string_view text);

// Puts the bytes in place only where no file exists yet (renameat2 RENAME_NOREPLACE, or link and
// unlink where the file system lacks it), mode 0600. Returns false, leaving the existing file
// untouched, when another creator was first.
bool createExclusively(const std::filesystem::path& file, std::span<const std::uint8_t> bytes);

// The whole file; fails with IOException when it is larger than maxBytes. The buffer wipes itself.
platform::SecureBytes read(const std::filesystem::path& file, std::size_t maxBytes = 16u << 20);

// Sets the file's mode to 0600; a file system that refuses is no failure.
void restrictPermissions(const std::filesystem::path& file) noexcept;

// Test seam: called with the temporary file's path after it is written and flushed, right before
// it is renamed into place. Empty by default; tests set it before use on one thread only.
extern std::function<void(const std::filesystem::path&)> beforeRename;

}  // namespace SecureFiles

}  // namespace tarnwell::ssh
