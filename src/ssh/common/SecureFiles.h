#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "platform/SecureBytes.h"
#include "ssh/common/FileDescriptor.h"

namespace tarnwell::ssh {

// The file operations of the program's own state (device store, OAuth clients, update cache,
// known hosts). Every file is written whole or not at all: the bytes go to a temporary file
// created 0600 in the target's folder, are flushed to disk and then renamed over the target, so
// a crash never leaves a truncated file and permissions are never wider for a moment. Folders
// are created 0700, whatever the umask. Paths are walked as PathWalk walks them. Each file
// operation walks and judges the file's folder itself, as checkPrivateDirectory does but without
// changing it, and then reaches the file only through that folder's descriptor: another user who
// may rename folders above it cannot swap the folder between the check and the use. Failures are
// IOException with the path and the system's reason; no content ever appears in a message.
namespace SecureFiles {

// Creates the folder and its missing parents, each new one with mode 0700, corrected through its
// descriptor (never by name) when the umask took bits. Existing folders keep their permissions.
// The path is walked by descriptor: a symbolic link on it is followed only when it is ours or
// root's (IOException "<path> is a symbolic link that another user made; it is not followed"),
// and a folder made here that another user swaps for something else is refused, not entered. The
// same walk opens the folders of the checks below.
void ensureDirectories(const std::filesystem::path& dir);

// An existing folder opened by that walk: an O_PATH descriptor, for the *at calls, that the
// caller closes. The walk needs only the search bit of each folder on the way, as a lookup by
// name does. IOException when it cannot be opened or is missing.
int openDirectory(const std::filesystem::path& dir);

// A folder that holds our state: created as ensureDirectories does. An existing one is refused
// (IOException) when it belongs to another user than us or root, or when group or others may
// write it and it is not ours; one of ours that others may write is tightened to 0700. Anyone
// who can write it can replace what we keep there.
void ensurePrivateDirectory(const std::filesystem::path& dir);
// The same checks for a folder that is only read from; a missing folder is left missing.
void checkPrivateDirectory(const std::filesystem::path& dir);
// Refuses (IOException) an existing file of our state that belongs to another user than us or
// root; a missing file is no failure.
void checkPrivateFile(const std::filesystem::path& file);

// Replaces (or creates) the file with exactly these bytes, mode 0600. The temporary file is
// named after the target: its name, a random part, ".tmp".
void writeAtomically(const std::filesystem::path& file, std::span<const std::uint8_t> bytes);
void writeAtomically(const std::filesystem::path& file, std::string_view text);

// Puts the bytes in place only where no file exists yet (renameat2 RENAME_NOREPLACE, or link and
// unlink where the file system lacks it), mode 0600. Returns false, leaving the existing file
// untouched, when another creator was first.
bool createExclusively(const std::filesystem::path& file, std::span<const std::uint8_t> bytes);

// The file opened to be read and appended to, created 0600 when missing; a link at the name is
// not followed. IOException when it cannot be opened, is not a regular file or belongs to another
// user than us or root.
FileDescriptor openToAppend(const std::filesystem::path& file);

// The whole file; fails with IOException when it is not a regular file, belongs to another user
// than us or root, or is larger than maxBytes. A link of ours or root's at the name is followed,
// another user's refused. Never waits for a writer. The buffer wipes itself.
platform::SecureBytes read(const std::filesystem::path& file, std::size_t maxBytes = 16u << 20);

// Sets the file's mode to 0600 through its descriptor; a link at the name is left alone, and a
// file system that refuses is no failure.
void restrictPermissions(const std::filesystem::path& file) noexcept;

// Test seam: called with the temporary file's path after it is written and flushed, right before
// it is renamed into place. Empty by default; tests set it before use on one thread only.
extern std::function<void(const std::filesystem::path&)> beforeRename;

}  // namespace SecureFiles

}  // namespace tarnwell::ssh
