/*
 * Shows the consent page for a pending authorization and judges what the user sends back.
 * beginAuthorization writes the page, whose form posts to the flow's callback URI; that request
 * reaches continueAuthorization, which denies, approves or writes the page again. The password is
 * compared without stopping at the first difference, and the count of wrong tries lives in the
 * flow. Text that comes from the client or the request passes through escape before it enters the
 * page.
 */
#include "oauth/FormOAuthAuthorizationProvider.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "app/core/TextUtils.h"
#include "ssh/common/Exceptions.h"

namespace tarnwell::oauth {

namespace {

// Embedded in the page because its policy permits inline styles and no external resources.
constexpr const char* STYLE =
    ":root{color-scheme: light dark; font-family: system-ui, sans-serif;}"
    "body{display:grid; min-height:100vh; margin:0; place-items:center; background:#111827; "
    "color:#f9fafb;}"
    "main{width:min(26rem,calc(100vw - 3rem)); border:1px solid #4b5563; border-radius:.75rem; "
    "padding:1.5rem; background:#1f2937;}"
    "h1{font-size:1.4rem; margin-top:0;}"
    "label{display:block; margin:.75rem 0 .3rem;}"
    "input{box-sizing:border-box; width:100%; padding:.65rem; border:1px solid #6b7280; "
    "border-radius:.35rem;}"
    ".actions{display:flex; gap:.75rem; margin-top:1rem;}"
    "button{flex:1; padding:.65rem; border:0; border-radius:.35rem; cursor:pointer; "
    "font-weight:600;}"
    ".allow{background:#2563eb; color:white;}"
    ".reject{background:#374151; color:white;}"
    ".error{color:#fca5a5;}"
    ".detail{color:#d1d5db;}"
    ".destination{color:#d1d5db;}"
    "code{font-family:ui-monospace,monospace; overflow-wrap:anywhere;}";

// A source expression for a CSP directive, or nothing when the text holds characters that
// could end the directive or start another. CSP has no form for an IPv6 literal (browsers drop
// such a source), so a host in brackets widens to its scheme.
std::optional<std::string> cspSource(const std::string& origin) {
    // An empty origin, or one with a space, semicolon or quote, gives nothing, and the policy then
    // goes out without a client source.
    if (origin.empty() || !std::all_of(origin.begin(), origin.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
                   c == '+' || c == ':' || c == '/' || c == '[' || c == ']';
        })) {
        return std::nullopt;
    }
    // The cut keeps the colon: for an "https" origin the match starts at index 5, so the first 6
    // characters, "https:", are returned.
    if (auto literal = origin.find("://["); literal != std::string::npos) {
        return origin.substr(0, literal + 1);
    }
    return origin;
}

}  // namespace

FormOAuthAuthorizationProvider::FormOAuthAuthorizationProvider(std::string_view password) {
    if (app::text::isBlank(password)) {
        // Refused at construction, so passwordMatches can rely on a configured password of at
        // least one byte.
        throw ssh::IllegalArgumentException(std::string("OAuth form password cannot be blank"));
    }
    password_.assign(password.begin(), password.end());
}

bool FormOAuthAuthorizationProvider::passwordMatches(std::string_view supplied) const {
    // Compare over the configured length whatever the supplied length; a length mismatch fails
    // after the same amount of work.
    unsigned char diff = supplied.size() == password_.size() ? 0 : 1;
    platform::SecureBytes padded(password_.size(), 0);
    for (std::size_t i = 0; i < padded.size() && i < supplied.size(); ++i) {
        padded[i] = static_cast<std::uint8_t>(supplied[i]);
    }
    // Both tests feed diff. With "abcd" configured, "abcde" is cut to four equal bytes and fails
    // only by its length, while "abc" is padded with a zero and fails both tests.
    diff |= CRYPTO_memcmp(padded.data(), password_.data(), password_.size()) == 0 ? 0 : 1;
    return diff == 0;
}

void FormOAuthAuthorizationProvider::beginAuthorization(OAuthAuthorizationFlow& flow) {
    writeForm(flow, flow.response(), std::nullopt);
}

void FormOAuthAuthorizationProvider::continueAuthorization(OAuthAuthorizationFlow& flow) {
    const auto decision = flow.parameter("decision");
    // Looked at before the password, so that a user can refuse without knowing it.
    if (decision == "reject") {
        // deny and approve write the whole answer themselves, so each call is followed by a return
        // and the page is not written over it.
        flow.deny("The user rejected the authorization request");
        return;
    }
    const auto password = flow.parameter("password");
    // An absent password takes this branch too and gets the same alert, but the && below keeps it
    // from being counted.
    if (!password || !passwordMatches(*password)) {
        // Guessing the token on the form ends the transaction after a few tries; an absent
        // password (a plain visit of the page) is no guess.
        if (password && flow.recordFailedPassword() >= MAX_FAILED_PASSWORDS) {
            flow.deny("Too many incorrect passwords");
            return;
        }
        writeForm(flow, flow.response(), std::string("The password is incorrect."));
        return;
    }
    // Reached only with the right password. Without an explicit "allow" nothing is approved and
    // the page is shown again without an alert.
    if (decision == "allow") {
        flow.approve("mcp-user");
        return;
    }
    writeForm(flow, flow.response(), std::nullopt);
}

// Replaces character by character in one pass, so the "&" of an inserted reference is not escaped
// again. Quotes are covered because the callback URI stands inside a quoted attribute.
std::string FormOAuthAuthorizationProvider::escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

void FormOAuthAuthorizationProvider::writeForm(OAuthAuthorizationFlow& flow,
                                               mcp::HttpResponse& response,
                                               const std::optional<std::string>& error) {
    // Stays valid while the page is built because the flow keeps its transaction alive; label
    // below refers into the same object.
    const OAuthAuthorizationRequest& request = flow.authorizationRequest();
    const std::string& label =
        app::text::isBlank(request.clientName) ? request.clientId : request.clientName;
    std::string access;
    for (const auto& scope : request.scopes) {
        // The separator is chosen before the append, so two scopes "a" and "b" give "a, b" with no
        // leading comma.
        access += (access.empty() ? "" : ", ") + scope;
    }
    if (access.empty()) {
        access = "MCP server access";
    }
    // Anyone can register any name: the page says so, and shows where the code would go, which
    // is what tells a client the user started from one that borrowed its name.
    std::string destination = flow.redirectOrigin();
    // Without a derivable origin the full redirect URI is shown, so the user still sees where the
    // code goes.
    if (destination.empty()) {
        destination = request.redirectUri;
    }
    const std::string alert =
        error ? "<p role=\"alert\" class=\"error\">" + escape(*error) + "</p>" : std::string();

    // The form's answer is a redirect to the client, and some browsers apply form-action to that
    // redirect as well. With 'self' alone they would block the return to the client.
    std::string formAction = "form-action 'self'";
    if (auto source = cspSource(flow.redirectOrigin())) {
        formAction += " " + *source;
    }
    response.status = 200;
    response.setHeader("Cache-Control", "no-store");
    response.setHeader("Content-Security-Policy",
                       "default-src 'none'; style-src 'unsafe-inline'; " + formAction +
                           "; frame-ancestors 'none'");
    // Repeats frame-ancestors 'none' for browsers that know only the older header.
    response.setHeader("X-Frame-Options", "DENY");
    std::string page;
    page.reserve(4096);
    page +=
        "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
        "<title>Authorize MCP client</title>\n<style>";
    page += STYLE;
    page += "</style>\n</head>\n<body>\n<main>\n<h1>Authorize MCP client</h1>\n<p><strong>";
    page += escape(label);
    page +=
        "</strong> (name given by the client, not verified) is requesting access to this "
        "Tarnwell SSH MCP server.</p>\n"
        "<p class=\"destination\">The authorization code goes to <code class=\"origin\">";
    page += escape(destination);
    page +=
        "</code>. Allow only if that is your client's address.</p>\n"
        "<p class=\"detail\">Requested access: ";
    page += escape(access);
    page += "</p>\n";
    page += alert;
    page += "\n<form method=\"post\" action=\"";
    // This URI carries the transaction id in its query, which a POST keeps; that is how the
    // submitted form finds its transaction.
    page += escape(flow.callbackUri());
    // The password field is required, so the reject button needs formnovalidate; otherwise the
    // browser would hold back a refusal sent without a password.
    page +=
        "\">\n<label for=\"password\">MCP token</label>\n"
        "<input id=\"password\" name=\"password\" type=\"password\" "
        "autocomplete=\"current-password\" required autofocus>\n"
        "<div class=\"actions\">\n"
        "<button class=\"reject\" type=\"submit\" name=\"decision\" value=\"reject\" "
        "formnovalidate>Reject</button>\n"
        "<button class=\"allow\" type=\"submit\" name=\"decision\" value=\"allow\">Allow"
        "</button>\n</div>\n</form>\n</main>\n</body>\n</html>\n";
    response.setContent(std::move(page), "text/html;charset=UTF-8");
}

}  // namespace tarnwell::oauth
