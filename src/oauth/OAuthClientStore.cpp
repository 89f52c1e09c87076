#include "oauth/OAuthClientStore.h"
#include "app/core/TextUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "oauth/Uri.h"
#include "ssh/common/Exceptions.h"

namespace tarnwell::oauth {

namespace {

std::string requiredString(const mcp::Json& stored, const char* key) {
    auto it = stored.find(key);
    if (it == stored.end() || !it->is_string() || app::text::isBlank(it->get<std::string>())) {
        throw ssh::IOException("Stored OAuth client field " + std::string(key) +
                               " must be a string");
    }
    return it->get<std::string>();
}

// Owner read and write only; a file system without POSIX permissions is left as it is.
void restrictPermissions(const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::permissions(
        file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
        std::filesystem::perm_options::replace, ec);
}

[[noreturn]] void failIo(const std::string& what, const std::filesystem::path& path, int err) {
    throw ssh::IOException(what + " " + path.string() + ": " + std::strerror(err));
}

void writeAll(int fd, const std::string& text, const std::filesystem::path& path) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            failIo("Cannot write", path, errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        failIo("Cannot write", path, errno);
    }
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
        try {
            if (!element.is_string() || app::text::isBlank(element.get<std::string>())) {
                throw ssh::IOException(
                    std::string("Stored OAuth client redirect_uri must be a string"));
            }
            Uri::parse(element.get<std::string>());
            client.redirectUris.insert(element.get<std::string>());
        } catch (...) {
            throw ssh::IOException(std::string("Invalid OAuth client in persistent store"),
                                   std::current_exception());
        }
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
    return out;
}

void OAuthClientStore::save(const std::vector<OAuthClient>& clients) {
    std::lock_guard lock(mutex_);
    const std::filesystem::path dir = file_.parent_path().empty() ? "." : file_.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        throw ssh::IOException("Cannot create " + dir.string() + ": " + ec.message());
    }
    mcp::Json doc = mcp::Json::array();
    for (const auto& client : clients) {
        doc.push_back(encode(client));
    }
    const std::string text = mapper_->write(doc);

    std::string pattern = (dir / (file_.filename().string() + "XXXXXX.tmp")).string();
    int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0) {
        failIo("Cannot create a temporary file in", dir, errno);
    }
    const std::filesystem::path temp = pattern;
    try {
        try {
            writeAll(fd, text, temp);
        } catch (...) {
            ::close(fd);
            throw;
        }
        if (::close(fd) != 0) {
            failIo("Cannot write", temp, errno);
        }
        restrictPermissions(temp);
        // rename(2) replaces the target atomically on POSIX file systems.
        if (::rename(temp.c_str(), file_.c_str()) != 0) {
            failIo("Cannot replace", file_, errno);
        }
        restrictPermissions(file_);
    } catch (...) {
        std::filesystem::remove(temp, ec);
        throw;
    }
}

std::vector<std::pair<std::string, OAuthClient>> OAuthClientStore::load() {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, OAuthClient>> out;
    std::error_code ec;
    if (!std::filesystem::exists(file_, ec)) {
        return out;
    }
    std::ifstream in(file_, std::ios::binary);
    if (!in) {
        throw ssh::IOException("Cannot read " + file_.string());
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw ssh::IOException("Cannot read " + file_.string());
    }
    mcp::Json doc = mapper_->read(text);
    if (doc.is_null()) {
        throw ssh::IOException(std::string("OAuth client store must contain a JSON array"));
    }
    if (!doc.is_array()) {
        throw ssh::IOException(
            std::string("OAuth client store must contain a JSON array of objects"));
    }
    for (const auto& element : doc) {
        OAuthClient client = decode(element);
        bool replaced = false;
        for (auto& [id, existing] : out) {
            if (id == client.clientId) {
                existing = client;
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            out.emplace_back(client.clientId, client);
        }
    }
    return out;
}

}  // namespace tarnwell::oauth
