/*
 * Turns the registered clients into a JSON array on disk and back. Saving encodes the whole list
 * and replaces the file, so there is no partial update; loading checks the folder, reads and
 * parses the file, decodes it element by element and merges repeated identifiers. One broken
 * element fails the entire load instead of being skipped. A single mutex serves both directions,
 * so a load and a save on the same object take turns.
 */
#include "oauth/OAuthClientStore.h"
#include "app/core/TextUtils.h"

#include <unordered_map>

#include "oauth/Uri.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/SecureFiles.h"

namespace tarnwell::oauth {

namespace {

// A missing key, a non-string and a blank string all fail with the same message; a good value is
// returned as stored, untrimmed.
std::string requiredString(const mcp::Json& stored, const char* key) {
    auto it = stored.find(key);
    if (it == stored.end() || !it->is_string() || app::text::isBlank(it->get<std::string>())) {
        throw ssh::IOException("Stored OAuth client field " + std::string(key) +
                               " must be a string");
    }
    return it->get<std::string>();
}

}  // namespace

OAuthClientStore::OAuthClientStore(std::filesystem::path file,
                                   std::shared_ptr<const JsonMapper> mapper)
    : file_(std::move(file)), mapper_(std::move(mapper)) {}

OAuthClient OAuthClientStore::decode(const mcp::Json& stored) {
    if (!stored.is_object()) {
        throw ssh::IOException(std::string("Stored OAuth client must be a JSON object"));
    }
    OAuthClient client;
    client.clientId = requiredString(stored, "client_id");
    client.clientName = requiredString(stored, "client_name");
    auto uris = stored.find("redirect_uris");
    if (uris == stored.end() || !uris->is_array() || uris->empty()) {
        throw ssh::IOException(
            std::string("Stored OAuth client redirect_uris must be a non-empty array"));
    }
    for (const auto& element : *uris) {
        // The refusal thrown inside the try is caught below too, so a non-string element and an
        // unparsable URI reach the caller with the same message and the first exception attached.
        try {
            if (!element.is_string() || app::text::isBlank(element.get<std::string>())) {
                throw ssh::IOException(
                    std::string("Stored OAuth client redirect_uri must be a string"));
            }
            // Called only for its exception; the set keeps the stored text, and a repeated URI
            // collapses into one entry.
            Uri::parse(element.get<std::string>());
            client.redirectUris.insert(element.get<std::string>());
        } catch (...) {
            throw ssh::IOException(std::string("Invalid OAuth client in persistent store"),
                                   std::current_exception());
        }
    }
    // A record without the key keeps the default of false; a present value must be a real boolean,
    // so 1 or "true" is refused.
    if (auto authorized = stored.find("authorized"); authorized != stored.end()) {
        if (!authorized->is_boolean()) {
            throw ssh::IOException(
                std::string("Stored OAuth client field authorized must be a boolean"));
        }
        client.authorized = authorized->get<bool>();
    }
    return client;
}

mcp::Json OAuthClientStore::encode(const OAuthClient& client) {
    mcp::Json uris = mcp::Json::array();
    for (const auto& uri : client.redirectUris) {
        uris.push_back(uri);
    }
    mcp::Json out = mcp::Json::object();
    out["client_id"] = client.clientId;
    out["client_name"] = client.clientName;
    out["redirect_uris"] = std::move(uris);
    // Only where set: an unused client keeps the three keys that every reader of the file knows,
    // and readers ignore a further key.
    if (client.authorized) {
        out["authorized"] = true;
    }
    return out;
}

void OAuthClientStore::save(const std::vector<OAuthClient>& clients) {
    // Held through the write so that two saves cannot interleave; which list is written last
    // depends on the callers.
    std::lock_guard lock(mutex_);
    mcp::Json doc = mcp::Json::array();
    for (const auto& client : clients) {
        doc.push_back(encode(client));
    }
    ssh::SecureFiles::ensurePrivateDirectory(folder());
    ssh::SecureFiles::writeAtomically(file_, mapper_->write(doc));
}

std::filesystem::path OAuthClientStore::folder() const {
    return file_.parent_path().empty() ? "." : file_.parent_path();
}

std::vector<std::pair<std::string, OAuthClient>> OAuthClientStore::load() {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, OAuthClient>> out;
    // A client file that others could have written would let them register redirect targets.
    ssh::SecureFiles::checkPrivateDirectory(folder());
    std::error_code ec;
    if (!std::filesystem::exists(file_, ec)) {
        return out;
    }
    platform::SecureBytes bytes = ssh::SecureFiles::read(file_);
    mcp::Json doc =
        mapper_->read(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (doc.is_null()) {
        throw ssh::IOException(std::string("OAuth client store must contain a JSON array"));
    }
    if (!doc.is_array()) {
        throw ssh::IOException(
            std::string("OAuth client store must contain a JSON array of objects"));
    }
    std::unordered_map<std::string, std::size_t> places;  // a scan per element is quadratic
    for (const auto& element : doc) {
        OAuthClient client = decode(element);
        // out.size() is the index the client gets if it is new. For identifiers A, B, A the third
        // element finds place 0 and replaces the first record, so the result stays A, B with the
        // later data for A.
        auto [place, added] = places.try_emplace(client.clientId, out.size());
        if (added) {
            out.emplace_back(client.clientId, std::move(client));
        } else {
            out[place->second].second = std::move(client);
        }
    }
    return out;
}

}  // namespace tarnwell::oauth
