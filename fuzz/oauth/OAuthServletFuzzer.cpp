// Sends up to four arbitrary requests, separated by NUL bytes, through the OAuth servlet. Each
// request is "METHOD TARGET", header lines, an empty line and the body. "@T" in a target or
// body stands for the transaction of the last consent page and "@C" for the last code, so
// inputs can walk a whole flow: authorize, consent, token. One client ("fuzz") is registered
// with the redirect URI "http://127.0.0.1:1/cb" and the form's password is "pw".
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "oauth/FormOAuthAuthorizationProvider.h"
#include "oauth/McpOAuthServlet.h"

using namespace tarnwell;

namespace {

// Never destroyed, so the exit handler that removes the folder can still read it.
const std::filesystem::path& stateDir() {
    static const auto* dir = [] {
        auto* d = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                            ("tw-oauth-fuzz-" + std::to_string(::getpid())));
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(stateDir(), ec);
        });
        return d;
    }();
    return *dir;
}

std::unique_ptr<oauth::McpOAuthServlet> freshServlet() {
    std::filesystem::create_directories(stateDir());
    std::ofstream(stateDir() / "oauth-clients.json")
        << R"([{"client_id":"fuzz","client_name":"Fuzz <client>","redirect_uris":["http://127.0.0.1:1/cb"]}])";
    return std::make_unique<oauth::McpOAuthServlet>(
        "/mcp", std::nullopt, std::make_shared<oauth::FormOAuthAuthorizationProvider>("pw"),
        std::make_shared<oauth::JsonMapper>(), stateDir());
}

void replaceAll(std::string& text, std::string_view from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

mcp::HttpRequest parseRequest(std::string text, const std::string& transaction,
                              const std::string& code) {
    replaceAll(text, "@T", transaction);
    replaceAll(text, "@C", code);
    mcp::HttpRequest r;
    std::size_t headEnd = text.find("\n\n");
    std::string head = text.substr(0, headEnd);
    r.body = headEnd == std::string::npos ? std::string() : text.substr(headEnd + 2);
    std::size_t lineEnd = head.find('\n');
    std::string line = head.substr(0, lineEnd);
    std::size_t space = line.find(' ');
    r.method = line.substr(0, space);
    r.target = space == std::string::npos ? "/" : line.substr(space + 1);
    std::size_t q = r.target.find('?');
    r.path = r.target.substr(0, q);
    r.query = q == std::string::npos ? std::string() : r.target.substr(q + 1);
    r.headers.add("Host", "127.0.0.1:7693");
    while (lineEnd != std::string::npos) {
        std::size_t next = head.find('\n', lineEnd + 1);
        std::string field = head.substr(lineEnd + 1, next - lineEnd - 1);
        std::size_t colon = field.find(':');
        if (colon != std::string::npos) {
            r.headers.add(field.substr(0, colon), field.substr(colon + 1));
        }
        lineEnd = next;
    }
    return r;
}

// The value after `marker` up to the first character that cannot be part of it.
std::string valueAfter(std::string_view text, std::string_view marker) {
    std::size_t at = text.find(marker);
    if (at == std::string_view::npos) {
        return {};
    }
    at += marker.size();
    std::size_t end = text.find_first_of("\"&", at);
    return std::string(text.substr(at, end - at));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::unique_ptr<oauth::McpOAuthServlet> servlet = freshServlet();
    // Registrations rewrite the whole file; keep it small.
    if (servlet->clientCount() > 64) {
        servlet = freshServlet();
    }
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string transaction;
    std::string code;
    for (int i = 0; i < 4 && !input.empty(); ++i) {
        std::size_t nul = input.find('\0');
        std::string one(input.substr(0, nul));
        input = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
        mcp::HttpResponse response;
        servlet->service(parseRequest(std::move(one), transaction, code), response);
        if (auto t = valueAfter(response.body, "transaction_id="); !t.empty()) {
            transaction = t;
        }
        if (auto location = response.headers.get("Location")) {
            if (auto c = valueAfter(*location, "code="); !c.empty()) {
                code = c;
            }
        }
    }
    return 0;
}
