#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ssh/sftp/AbstractFile.h"

namespace tarnwell::ssh {

// A URI of the "abfs" scheme: "abfs://<authority><path>". The authority names a local file
// system registered with AbstractFileNIOProvider, the path a file in it.
class AbstractFileURI {
  public:
    // Validates and keeps authority and path (the path with its %-escapes decoded).
    explicit AbstractFileURI(std::string_view uri);

    // IllegalArgumentException naming the first rule the text breaks, in this order: "Invalid
    // URI: ..." when it is no URI at all (a control character, a blank, a bad %-escape, a NUL
    // in the path), "URI must have abfs scheme" (letter case counts), "URI must have an
    // authority", "URI must have a path" (present and not empty), "URI must not have a query
    // part", "URI must not have a fragment part".
    static void validate(std::string_view uri);

    const std::string& authority() const noexcept { return authority_; }
    const std::string& path() const noexcept { return path_; }

  private:
    std::string authority_;
    std::string path_;
};

// The provider of "abfs" paths over a process-wide table of local file systems (file factories)
// keyed by authority. getPath validates the URI, looks up the file system of its authority and
// asks it for the path, resolved against the file system's home (so "/" is the home itself and
// a sandboxed factory keeps every path inside it). The system itself registers nothing, so
// unless a caller does, every lookup fails. Any thread; the table has its own lock, held only
// for the lookup.
class AbstractFileNIOProvider {
  public:
    static constexpr std::string_view SCHEME = "abfs";

    std::string getScheme() const { return std::string(SCHEME); }
    // The file the URI names. IllegalArgumentException as AbstractFileURI::validate; IOException
    // "No file system is registered for the authority <authority>" when the table has none; the
    // file system's own failures (a sandbox refusal) unchanged.
    std::shared_ptr<AbstractFile> getPath(std::string_view uri) const;

    // Makes `fileSystem` the one of `authority`; false (and nothing changed) when the authority
    // already has one.
    static bool registerFileSystem(const std::string& authority,
                                   std::shared_ptr<AbstractFileFactory> fileSystem);
    // Forgets the authority's file system; false when it had none.
    static bool unregisterFileSystem(const std::string& authority);
};

}  // namespace tarnwell::ssh
