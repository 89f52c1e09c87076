#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mcp/Json.h"
#include "oauth/JsonMapper.h"
#include "oauth/OAuthClient.h"

namespace tarnwell::oauth {

// The file that keeps the registered OAuth clients across restarts: a JSON array of objects
// with "client_id", "client_name" and "redirect_uris", and "authorized": true for a client that
// was approved once (absent otherwise). The elements are kept oldest first, so the file's order
// is the registrations' age. Nothing is read or created at construction.
class OAuthClientStore {
  public:
    OAuthClientStore(std::filesystem::path file, std::shared_ptr<const JsonMapper> mapper);

    // The clients in file order, by identifier (a repeated identifier replaces the earlier value
    // and keeps its place). A missing file gives none. Throws `ssh::IOException` for an
    // unreadable or malformed file, or a folder that other users can write.
    std::vector<std::pair<std::string, OAuthClient>> load();

    // Writes the clients, in the given order, as the whole new content of the file: a temporary
    // file in the same folder, restricted to the owner, moved over the file. Creates missing
    // folders 0700 and keeps the folder private (see SecureFiles). Throws `ssh::IOException`; the
    // previous file then stays as it was.
    void save(const std::vector<OAuthClient>& clients);

    // One stored object to a client; throws `ssh::IOException` naming the broken field.
    static OAuthClient decode(const mcp::Json& stored);
    // "client_id", "client_name", "redirect_uris", in that order, then "authorized" when set.
    static mcp::Json encode(const OAuthClient& client);

    const std::filesystem::path& file() const { return file_; }

  private:
    std::filesystem::path folder() const;

    std::mutex mutex_;
    std::filesystem::path file_;
    std::shared_ptr<const JsonMapper> mapper_;
};

}  // namespace tarnwell::oauth
