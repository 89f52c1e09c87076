/*
 * Drives an McpOAuthServlet in process for GoogleTest cases: requests are built as plain values
 * and handed straight to `service`, with no socket involved. The free functions build requests and
 * pick responses apart, and the fixture chains them into the flow register, authorize, consent
 * callback, token. Each step feeds the next: the client identifier goes into the authorization
 * request, the transaction from the consent page into the callback, and the code from the redirect
 * into the token request. The servlet, its state folder and the clock in `now` are shared by the
 * calls within one test.
 */
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/HttpMessage.h"
#include "mcp/Json.h"
#include "oauth/FormEncoding.h"
#include "oauth/FormOAuthAuthorizationProvider.h"
#include "oauth/McpOAuthServlet.h"

namespace tarnwell::oauth::testing {

namespace fs = std::filesystem;

using Headers = std::vector<std::pair<std::string, std::string>>;

// RFC 7636 appendix B.
inline const std::string VERIFIER = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// The S256 challenge of VERIFIER. `authorizeParams` sends this one and `tokenParams` the other, so
// the two must change together.
inline const std::string CHALLENGE = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
inline const std::string PASSWORD = "the-mcp-token";
inline const std::string REDIRECT = "http://127.0.0.1:53682/callback";

// The marker returned when nothing is thrown makes a comparison with an expected message fail
// readably. Exceptions not derived from std::exception pass through.
inline std::string failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no failure>";
}

// Passing headers replaces the default list, so callers that need Host must repeat it.
inline mcp::HttpRequest request(std::string method, std::string target,
                                Headers headers = {{"Host", "localhost:7693"}},
                                std::string body = {}) {
    mcp::HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    // Splits at the first '?': "/a?b=c" gives path "/a" and query "b=c", still encoded. Without a
    // '?', `q` is npos and the path is the whole target.
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    r.query = q == std::string::npos ? std::string() : r.target.substr(q + 1);
    for (auto& [k, v] : headers) {
        r.headers.add(k, v);
    }
    r.body = std::move(body);
    r.remoteAddress = "127.0.0.1";
    return r;
}

inline std::string formText(const std::vector<std::pair<std::string, std::string>>& params) {
    std::string out;
    for (const auto& [k, v] : params) {
        // `out` is empty for the first pair alone, since each pair adds at least "=". Order and
        // repeated names are kept.
        out += (out.empty() ? "" : "&") + form::encode(k) + "=" + form::encode(v);
    }
    return out;
}

inline mcp::HttpRequest formPost(const std::string& target,
                                 const std::vector<std::pair<std::string, std::string>>& params) {
    return request(
        "POST", target,
        {{"Host", "localhost:7693"}, {"Content-Type", "application/x-www-form-urlencoded"}},
        formText(params));
}

// The target of a Location header and its query parameters, decoded.
struct Location {
    std::string target;
    std::map<std::string, std::string> params;
};

inline Location location(const mcp::HttpResponse& response) {
    std::string value(response.headers.get("Location").value_or(""));
    auto q = value.find('?');
    Location out{value.substr(0, q), {}};
    if (q != std::string::npos) {
        for (auto& [k, v] : form::parse(value.substr(q + 1))) {
            // `emplace` keeps the first value when a parameter is repeated.
            out.params.emplace(k, v);
        }
    }
    return out;
}

// What a flood of registrations leaves in the state folder: clients nobody approved, "f0" the
// oldest. Small ones up to the count bound, or large ones (the size of `registerClient(LARGE)`,
// identifiers as long as issued ones) up to the size bound.
inline const std::string LARGE(1000, 'n');

inline std::string floodId(std::size_t i, bool large) {
    std::string id = "f" + std::to_string(i);
    // Pads to 32 characters: "f0" gets 30 dashes. The number comes before the padding, so
    // identifiers stay distinct.
    return large ? id + std::string(32 - id.size(), '-') : id;
}

inline mcp::Json flood(bool large, std::size_t count = McpOAuthServlet::MAX_CLIENTS) {
    mcp::Json clients = mcp::Json::array();
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
        mcp::Json client = {{"client_id", floodId(i, large)},
                            {"client_name", large ? LARGE : "n"},
                            {"redirect_uris", {REDIRECT}}};
        // The extra byte stands for the comma between array elements. The client that would cross
        // the bound is left out, so the result can hold fewer than `count` entries.
        bytes += client.dump().size() + 1;
        if (bytes > McpOAuthServlet::MAX_CLIENT_FILE_BYTES) {
            break;
        }
        clients.push_back(std::move(client));
    }
    return clients;
}

// A servlet over a fresh state folder with a settable clock.
class ServletFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("tw-oauth-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears leftovers of an earlier run that had the same process id and test name. The
        // folder is not created again here.
        fs::remove_all(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::unique_ptr<McpOAuthServlet> make(std::string endpoint = "/mcp",
                                          std::optional<std::string> issuer = std::nullopt) {
        auto s = std::make_unique<McpOAuthServlet>(endpoint, issuer, provider, mapper, dir);
        // The lambda reads `now` at each call, so changing it moves time for servlets already
        // made. It captures the fixture, which must outlive the servlet.
        s->setClock([this] { return now; });
        return s;
    }
    // Built on first use, so a test can write the clients file or replace `provider` beforehand;
    // later calls reuse the same instance.
    McpOAuthServlet& servlet() {
        if (!servlet_) {
            servlet_ = make();
        }
        return *servlet_;
    }
    mcp::HttpResponse call(const mcp::HttpRequest& r) {
        mcp::HttpResponse response;
        servlet().service(r, response);
        return response;
    }
    mcp::Json json(const mcp::HttpResponse& response) { return mcp::Json::parse(response.body); }
    void writeClients(const std::string& text) {
        fs::create_directories(dir);
        // The temporary stream closes at the end of this statement, so the text is written out
        // before a servlet reads it. The text goes in as given, which allows malformed content.
        std::ofstream(dir / "oauth-clients.json") << text;
    }
    // Registers a client and returns its identifier.
    std::string registerClient(const std::string& name = "Test client",
                               const std::string& redirect = REDIRECT) {
        mcp::Json body{{"client_name", name}, {"redirect_uris", {redirect}}};
        auto response =
            call(request("POST", "/oauth/register", {{"Host", "localhost:7693"}}, body.dump()));
        EXPECT_EQ(response.status, 201) << response.body;
        return json(response).value("client_id", "");
    }
    // Whether the registry knows the client (an authorization request gets past its first check).
    bool registered(const std::string& clientId) {
        // Any other body, even a different error, counts as registered, so this text must match
        // the servlet's exactly.
        return authorize(authorizeParams(clientId)).body != "invalid_request: Unknown client_id";
    }
    std::vector<std::pair<std::string, std::string>> authorizeParams(const std::string& clientId) {
        return {{"response_type", "code"},         {"client_id", clientId},
                {"redirect_uri", REDIRECT},        {"code_challenge", CHALLENGE},
                {"code_challenge_method", "S256"}, {"state", "st 1"}};
    }
    mcp::HttpResponse authorize(const std::vector<std::pair<std::string, std::string>>& params) {
        return call(request("GET", "/oauth/authorize?" + formText(params)));
    }
    // The transaction identifier in a consent page's form action.
    static std::string transactionOf(const mcp::HttpResponse& page) {
        const std::string marker = "transaction_id=";
        auto at = page.body.find(marker);
        if (at == std::string::npos) {
            return {};
        }
        auto end = page.body.find('"', at);
        // Takes what lies between the marker and the closing quote. With the marker at 100 and the
        // quote at 118, that is 118 - 100 - 15 = 3 characters from 115.
        return page.body.substr(at + marker.size(), end - at - marker.size());
    }
    mcp::HttpResponse callback(const std::string& transaction,
                               std::vector<std::pair<std::string, std::string>> params) {
        return call(formPost("/oauth/provider/callback?transaction_id=" + transaction, params));
    }
    // Runs a whole consent and returns the code.
    std::string approvedCode(const std::string& clientId) {
        // The client must be registered with REDIRECT, which `authorizeParams` sends.
        auto page = authorize(authorizeParams(clientId));
        auto redirect =
            callback(transactionOf(page), {{"password", PASSWORD}, {"decision", "allow"}});
        EXPECT_EQ(redirect.status, 302);
        // Yields an empty string if the redirect carries no code, as the check above doesn't stop
        // the test.
        return location(redirect).params["code"];
    }
    mcp::HttpResponse token(const std::vector<std::pair<std::string, std::string>>& params) {
        return call(formPost("/oauth/token", params));
    }
    std::vector<std::pair<std::string, std::string>> tokenParams(const std::string& clientId,
                                                                 const std::string& code) {
        return {{"grant_type", "authorization_code"},
                {"code", code},
                {"client_id", clientId},
                {"redirect_uri", REDIRECT},
                {"code_verifier", VERIFIER}};
    }

    // Stands still during a test unless the test changes it.
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    std::shared_ptr<FormOAuthAuthorizationProvider> provider =
        std::make_shared<FormOAuthAuthorizationProvider>(PASSWORD);
    std::shared_ptr<const JsonMapper> mapper = std::make_shared<JsonMapper>();
    fs::path dir;
    // Declared last, so it is destroyed before the clock value and provider it uses.
    std::unique_ptr<McpOAuthServlet> servlet_;
};

}  // namespace tarnwell::oauth::testing
