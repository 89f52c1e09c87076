/*
 * Drives the password consent page, partly by direct calls to the provider but mostly through the
 * servlet, as a browser would. A test registers a client, opens an authorization request, takes
 * the transaction id from the returned page and posts a password and a decision to the callback.
 * The transaction stays pending while the page is shown again, and ends by approval, by rejection
 * or by too many wrong passwords. The page's HTML and security headers are compared literally, so
 * a change of wording or markup there has to be made here as well.
 */
#include "oauth/FormOAuthAuthorizationProvider.h"

#include <gtest/gtest.h>

#include "oauth/OAuthTestSupport.h"

namespace tarnwell::oauth {
namespace {

using namespace oauth::testing;

class ConsentFormTest : public ServletFixture {
  protected:
    // Registers a new client on each call, so transactions opened by one test belong to different
    // clients.
    std::string openTransaction(const std::string& name = "Test client") {
        return transactionOf(authorize(authorizeParams(registerClient(name))));
    }
};

// Searched for as literal text, so its presence tells a refused password from a page that is
// merely shown again.
const std::string ALERT = "<p role=\"alert\" class=\"error\">The password is incorrect.</p>";

TEST(FormOAuthAuthorizationProviderTest, BlankPasswordIsRefusedAndComparisonIsExact) {
    for (const char* blank : {"", "   ", "\t\n"}) {
        EXPECT_EQ(failureOf([&] { FormOAuthAuthorizationProvider p(blank); }),
                  "OAuth form password cannot be blank");
    }
    FormOAuthAuthorizationProvider p("s3cret");
    // The near misses are one character short, one too long and different in case, so neither a
    // prefix match nor a case-insensitive one would pass.
    EXPECT_TRUE(p.passwordMatches("s3cret"));
    EXPECT_FALSE(p.passwordMatches("s3cre"));
    EXPECT_FALSE(p.passwordMatches("s3cret!"));
    EXPECT_FALSE(p.passwordMatches("S3cret"));
    EXPECT_FALSE(p.passwordMatches(""));
    // The ampersand must not be escaped a second time: "<" becomes "&lt;" and not "&amp;lt;".
    EXPECT_EQ(FormOAuthAuthorizationProvider::escape(R"(<b>&"'</b>)"),
              "&lt;b&gt;&amp;&quot;&#39;&lt;/b&gt;");
}

TEST_F(ConsentFormTest, PageNamesTheClientEscapedAndRefusesFraming) {
    const std::string id = registerClient(R"(<b>&"')");
    auto page = authorize(authorizeParams(id));
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.headers.get("Content-Type"), "text/html;charset=UTF-8");
    EXPECT_EQ(page.headers.get("Cache-Control"), "no-store");
    EXPECT_EQ(page.headers.get("X-Frame-Options"), "DENY");
    // The redirect's origin is listed beside 'self' because browsers may apply form-action to the
    // redirect that answers a submitted form as well, and approval answers with a redirect to the
    // client.
    EXPECT_EQ(page.headers.get("Content-Security-Policy"),
              "default-src 'none'; style-src 'unsafe-inline'; form-action 'self' "
              "http://127.0.0.1:53682; frame-ancestors 'none'");
    EXPECT_FALSE(page.headers.has("Access-Control-Allow-Origin"));
    const std::string& html = page.body;
    EXPECT_NE(html.find("<strong>&lt;b&gt;&amp;&quot;&#39;</strong> (name given by the client, not "
                        "verified) is requesting access to this Tarnwell SSH MCP server.</p>\n"
                        "<p class=\"destination\">The authorization code goes to <code "
                        "class=\"origin\">http://127.0.0.1:53682</code>."),
              std::string::npos);
    // The client name must not appear raw anywhere in the page, not just in the sentence checked
    // above.
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    EXPECT_NE(html.find("<p class=\"detail\">Requested access: MCP server access</p>"),
              std::string::npos);
    EXPECT_EQ(html.find("role=\"alert\""), std::string::npos);
    EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
    EXPECT_NE(html.find("<title>Authorize MCP client</title>"), std::string::npos);
    EXPECT_NE(html.find("<h1>Authorize MCP client</h1>"), std::string::npos);
    EXPECT_NE(html.find("<input id=\"password\" name=\"password\" type=\"password\" "
                        "autocomplete=\"current-password\" required autofocus>"),
              std::string::npos);
    // The order matters because pressing Enter in a field activates a form's first submit button,
    // and of these two that is Reject. Its formnovalidate lets the user reject without filling in
    // the required password.
    auto reject = html.find("value=\"reject\" formnovalidate>Reject</button>");
    auto allow = html.find("value=\"allow\">Allow</button>");
    EXPECT_NE(reject, std::string::npos);
    EXPECT_NE(allow, std::string::npos);
    EXPECT_LT(reject, allow);
}

// The page shows where the code goes (a client may borrow another's name, not its redirect), and
// allows it as a form-action source where that cannot break the policy.
TEST_F(ConsentFormTest, RedirectOriginIsShownAndAllowedAsAFormAction) {
    struct Case {
        std::string redirect;
        std::string shown;
        std::string formAction;
    };
    // The shown origin is HTML-escaped, while the policy takes it raw or not at all. A semicolon
    // would end the directive and a quote could pass for a keyword, so those origins leave only
    // 'self'. The bracketed IPv6 host is replaced by its bare scheme, "http:".
    const Case cases[] = {
        {"myapp:/cb", "myapp:", "form-action 'self' myapp:;"},
        {"myapp://host/cb", "myapp://host", "form-action 'self' myapp://host;"},
        {"https://a.example:8443/cb?x=1", "https://a.example:8443",
         "form-action 'self' https://a.example:8443;"},
        {"https://a;script-src*/cb", "https://a;script-src*", "form-action 'self';"},
        {"myapp://a'b&c/cb", "myapp://a&#39;b&amp;c", "form-action 'self';"},
        {"http://[::1]:8080/cb", "http://[::1]:8080", "form-action 'self' http:;"},
    };
    for (const auto& c : cases) {
        auto params = authorizeParams(registerClient("n", c.redirect));
        for (auto& [k, v] : params) {
            if (k == "redirect_uri")
                v = c.redirect;
        }
        auto page = authorize(params);
        ASSERT_EQ(page.status, 200) << c.redirect;
        EXPECT_NE(page.body.find("<code class=\"origin\">" + c.shown + "</code>"),
                  std::string::npos)
            << c.redirect;
        // The expected text includes the closing semicolon, so "form-action 'self';" also proves
        // that nothing was added after 'self'.
        EXPECT_NE(page.headers.get("Content-Security-Policy")->find(c.formAction),
                  std::string::npos)
            << *page.headers.get("Content-Security-Policy");
    }
}

TEST_F(ConsentFormTest, Decisions) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> params;
        int status;
        bool alert;
    };
    // The alert depends on the password alone: a missing one raises it just as a wrong one does.
    // With the right password, a missing or unknown decision shows the page again without it, and
    // "Allow" is unknown because the comparison is case-sensitive.
    const Case cases[] = {
        {{}, 200, true},
        {{{"password", "wrong"}, {"decision", "allow"}}, 200, true},
        {{{"decision", "allow"}}, 200, true},
        {{{"password", PASSWORD}}, 200, false},
        {{{"password", PASSWORD}, {"decision", "Allow"}}, 200, false},
        {{{"password", PASSWORD}, {"decision", "maybe"}}, 200, false},
    };
    // The six cases share one transaction. Only one of them submits a wrong password, so the limit
    // on failed guesses is not reached and the approval further down can still succeed.
    const std::string t = openTransaction();
    for (const auto& c : cases) {
        auto page = callback(t, c.params);
        EXPECT_EQ(page.status, c.status);
        EXPECT_EQ(page.body.find(ALERT) != std::string::npos, c.alert) << page.body;
        EXPECT_FALSE(page.headers.has("Access-Control-Allow-Origin"));
    }
    // A GET of the callback shows the page with the alert too.
    auto viewed = call(request("GET", "/oauth/provider/callback?transaction_id=" + t));
    EXPECT_NE(viewed.body.find(ALERT), std::string::npos);
    // Still pending: the right password approves.
    auto approved = callback(t, {{"password", PASSWORD}, {"decision", "allow"}});
    EXPECT_EQ(approved.status, 302);
    EXPECT_EQ(location(approved).params["code"].size(), 43u);

    const std::string r = openTransaction();
    // Rejecting needs no password.
    auto rejected = callback(r, {{"decision", "reject"}});
    EXPECT_EQ(rejected.status, 302);
    EXPECT_EQ(rejected.headers.get("Location"),
              REDIRECT +
                  "?error=access_denied&error_description=The+user+rejected+the+"
                  "authorization+request&state=st+1");
    EXPECT_FALSE(rejected.headers.has("Access-Control-Allow-Origin"));
    // Neither the approved nor the rejected transaction may remain in the table.
    EXPECT_EQ(servlet().pendingTransactionCount(), 0u);
}

TEST_F(ConsentFormTest, FiveWrongPasswordsEndTheTransaction) {
    const std::string t = openTransaction();
    // Stops one guess short of the limit. With a limit of five, guess1 to guess4 still show the
    // page, and guess5 after the loop ends the transaction.
    for (int i = 1; i < FormOAuthAuthorizationProvider::MAX_FAILED_PASSWORDS; ++i) {
        auto page = callback(t, {{"password", "guess" + std::to_string(i)}, {"decision", "allow"}});
        EXPECT_EQ(page.status, 200);
        EXPECT_NE(page.body.find(ALERT), std::string::npos);
        callback(t, {});  // a visit without a password is no guess
    }
    auto last = callback(t, {{"password", "guess5"}, {"decision", "allow"}});
    EXPECT_EQ(last.status, 302);
    auto where = location(last);
    EXPECT_EQ(where.params["error"], "access_denied");
    EXPECT_EQ(where.params["error_description"], "Too many incorrect passwords");
    // The transaction has been removed, so even the right password comes too late.
    EXPECT_EQ(callback(t, {{"password", PASSWORD}, {"decision", "allow"}}).body,
              "invalid_request: Authorization request expired");
}

}  // namespace
}  // namespace tarnwell::oauth
