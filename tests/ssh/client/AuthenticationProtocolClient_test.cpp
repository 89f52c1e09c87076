// The authentication client and its methods over an in-memory transport: what goes on the wire
// for each server answer.

#include "ssh/client/AuthenticationProtocolClient.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ssh/client/KeyboardInteractiveAuthenticator.h"
#include "ssh/client/PasswordAuthenticator.h"
#include "ssh/client/PublicKeyAuthenticator.h"
#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/SshException.h"
#include "ssh/keys/SshKeyPairGenerator.h"

namespace tarnwell::ssh {
namespace {

using platform::SecureString;
using Bytes = std::vector<std::uint8_t>;

// A request as the server would read it.
struct Request {
    // The message number, which is the first byte of the payload.
    int id = 0;
    std::string user, service, method;
    Bytes data;  // after the method name (whole payload after the id for non-50 messages)
};

// Stands in for the connection: it records what the client sends and reports, and the tests read
// those records directly. Callbacks and events run at once on the calling thread, so everything a
// server message sets off is done when deliver() returns.
class MemoryTransport : public AuthenticationTransport {
  public:
    void postMessage(SshMessagePtr message) override {
        ByteArrayWriter w;
        message->writeMessageIntoBuffer(w);
        // Tells the message it has gone out as soon as its bytes are written, since nothing is
        // queued here.
        message->messageSent();
        const Bytes payload = w.toByteArray();
        ByteArrayReader r{std::span<const std::uint8_t>(payload)};
        Request req;
        req.id = r.read();
        // Only a request numbered 50 carries user, service and method; for other numbers
        // everything after the id goes into data.
        if (req.id == 50) {
            req.user = r.readString();
            req.service = r.readString();
            req.method = r.readString();
        }
        const auto rest = r.remaining();
        req.data.assign(rest.begin(), rest.end());
        sent.push_back(req);
    }
    // A fixed identifier of 32 bytes of 7. signedData() repeats the same bytes, so the two must be
    // changed together or the signature checks fail.
    std::vector<std::uint8_t> getSessionIdentifier() const override { return Bytes(32, 7); }
    std::set<std::string> getServerSignatures() const override { return signatures; }
    void disconnect(int reason, const std::string& description) override {
        disconnects.push_back(std::to_string(reason) + " " + description);
    }
    // The list of disconnects doubles as the connection state, so a test can simulate a closed
    // connection by adding an entry.
    bool isDisconnected() const override { return !disconnects.empty(); }
    void runCallback(std::function<void()> task) override { task(); }
    void runEvent(std::function<void()> task) override { task(); }
    void connectAnswered() override {
        ++connectAnswers;
        calls.push_back("connectAnswered");
    }
    void authenticated(const std::vector<std::string>& m,
                       std::chrono::system_clock::time_point) override {
        methods = m;
        calls.push_back("authenticated");
    }
    void authenticationFailed() override { ++failures; }
    void setUsername(const std::string& u) override { username = u; }
    // Keeps the flag of each call, so a test sees both how often the client ran out of methods and
    // whether a partial success led there.
    void noMoreAuthenticators(bool partial) override { noMore.push_back(partial); }

    std::vector<Request> sent;
    std::set<std::string> signatures;
    std::vector<std::string> disconnects;
    std::vector<std::string> methods;
    std::vector<bool> noMore;
    std::string username;
    std::vector<std::string> calls;  // connectAnswered and authenticated, in order
    int connectAnswers = 0;
    int failures = 0;
};

// Builds the server's refusal with the methods that can continue. The flag is an int so that a
// test can send a byte other than 0 or 1.
Bytes failure(const std::string& methods, int partial = 0) {
    ByteArrayWriter w;
    w.write(51);
    w.writeString(methods);
    w.write(partial);
    return w.toByteArray();
}
// Builds a message that consists of its number alone, such as 52 for success.
Bytes idOnly(int id) { return Bytes{static_cast<std::uint8_t>(id)}; }
// Builds a keyboard-interactive request for information with one text and echo flag per prompt. A
// count of zero or more replaces the true number of prompts, which lets a test declare more
// prompts than the message holds.
Bytes infoRequest(const std::vector<std::pair<std::string, bool>>& prompts,
                  std::int64_t count = -1) {
    ByteArrayWriter w;
    w.write(60);
    w.writeString("name");
    w.writeString("instruction");
    w.writeString("en");
    w.writeInt(count >= 0 ? count : static_cast<std::int64_t>(prompts.size()));
    for (const auto& [text, echo] : prompts) {
        w.writeString(text);
        w.writeBoolean(echo);
    }
    return w.toByteArray();
}
Bytes banner(const std::string& text) {
    ByteArrayWriter w;
    w.write(53);
    w.writeString(text);
    w.writeString("");
    return w.toByteArray();
}

// The responses of an INFO_RESPONSE.
std::vector<std::string> responses(const Request& r) {
    // Number 61 is the client's answer to a request for information: a count followed by that many
    // strings.
    EXPECT_EQ(r.id, 61);
    ByteArrayReader reader{std::span<const std::uint8_t>(r.data)};
    std::vector<std::string> out;
    for (std::int64_t n = reader.readInt(); n > 0; --n) {
        out.push_back(reader.readString());
    }
    return out;
}

std::string passwordOf(const Request& r) {
    EXPECT_EQ(r.method, "password");
    ByteArrayReader reader{std::span<const std::uint8_t>(r.data)};
    // The flag in front of the password is true only when a new password is sent along, so a plain
    // login must carry false.
    EXPECT_FALSE(reader.readBoolean());
    return reader.readString();
}

// Holds a client and its transport for one test. The constructor starts the client, which sends
// its "none" request at once, so settings must be complete before it runs and `sent` already has
// one entry afterwards.
struct Fixture {
    explicit Fixture(AuthenticationProtocolClient::Settings settings = {}) {
        transport = std::make_shared<MemoryTransport>();
        client = std::make_shared<AuthenticationProtocolClient>(transport, "alice", settings);
        client->start();
    }
    // Hands over a copy of the message and returns what the client says: true when it took the
    // message, false when the message is not one of its own.
    bool deliver(const Bytes& message) { return client->processMessage(Bytes(message)); }
    // The reference points into the vector of sent requests, so it is good only until the client
    // sends again.
    const Request& last() { return transport->sent.back(); }

    std::shared_ptr<MemoryTransport> transport;
    std::shared_ptr<AuthenticationProtocolClient> client;
};

TEST(AuthenticationProtocolClient, NoneFirstThenPasswordToSuccess) {
    Fixture f;
    ASSERT_EQ(f.transport->sent.size(), 1u);
    EXPECT_EQ(f.last().method, "none");
    EXPECT_EQ(f.last().user, "alice");
    EXPECT_EQ(f.last().service, "ssh-connection");
    EXPECT_EQ(f.transport->username, "alice");

    // This refusal answers "none" and tells the client which methods the server offers. With
    // nothing queued the client reports that it has no more methods, and not after a partial
    // success.
    EXPECT_TRUE(f.deliver(failure("publickey,password")));
    EXPECT_EQ(f.transport->connectAnswers, 1);
    EXPECT_TRUE(f.client->getNoneAuthenticator()->isDone());
    EXPECT_EQ(f.transport->noMore, std::vector<bool>{false});

    // The password holds a two-byte UTF-8 letter, and the bytes must reach the wire unchanged.
    auto password = std::make_shared<PasswordAuthenticator>(SecureString("gr\xc3\xbcn pass"));
    f.client->addAuthentication(password, true);
    EXPECT_EQ(passwordOf(f.last()), "gr\xc3\xbcn pass");
    EXPECT_TRUE(f.deliver(idOnly(52)));
    EXPECT_TRUE(password->isDone() && password->isSuccess());
    EXPECT_EQ(f.transport->methods, std::vector<std::string>{"password"});
    EXPECT_EQ(f.client->getPhase(), AuthenticationProtocolClient::Phase::COMPLETE);
    // The "none" request counts as an attempt too, hence two.
    EXPECT_EQ(f.client->getIdleLogText(), "2 authentication attempts made");
}

TEST(AuthenticationProtocolClient, ASuccessOfNoneEndsTheLoginForEveryOtherMethod) {
    // Some servers accept "none" at once: the methods queued behind it, and any added later,
    // are never answered, so they complete at once instead of keeping their callers waiting.
    AuthenticationProtocolClient::Settings settings;
    auto password = std::make_shared<PasswordAuthenticator>(SecureString("pw"));
    auto keyboard = std::make_shared<KeyboardInteractiveAuthenticator>(
        std::make_shared<PasswordOverKeyboardInteractiveCallback>(password));
    settings.authenticators = {password, keyboard};
    Fixture f(settings);
    EXPECT_TRUE(f.deliver(idOnly(52)));
    // The connection counts as authenticated before the connect wait wakes.
    EXPECT_EQ(f.transport->calls, (std::vector<std::string>{"authenticated", "connectAnswered"}));
    EXPECT_EQ(f.transport->methods, std::vector<std::string>{"none"});
    auto late = std::make_shared<KeyPairAuthenticator>(
        std::vector<SshKeyPair>{SshKeyPairGenerator::generateKeyPair("ed25519", 0)});
    // The login is already complete here, so the method has to finish during this call without
    // sending a request.
    f.client->addAuthentication(late, true);
    for (const ClientAuthenticator* a : std::initializer_list<const ClientAuthenticator*>{
             password.get(), keyboard.get(), late.get()}) {
        EXPECT_TRUE(a->isDone()) << a->getName();
        EXPECT_FALSE(a->isSuccess()) << a->getName();
    }
    EXPECT_EQ(f.transport->sent.size(), 1u) << "only none was sent";
    EXPECT_EQ(f.client->getCompletedMethods(), std::vector<std::string>{"none"});
}

TEST(AuthenticationProtocolClient, KeyboardInteractiveStandsInForPassword) {
    const struct {
        const char* methods;
        bool prefer;
        std::vector<std::string> expected;  // methods requested after the none answer
    } cases[] = {
        {"publickey,keyboard-interactive", true, {"keyboard-interactive"}},
        {"password,keyboard-interactive", true, {"keyboard-interactive", "password"}},
        {"password,keyboard-interactive", false, {"password"}},
        {"password,publickey", true, {"password"}},
    };
    for (const auto& c : cases) {
        AuthenticationProtocolClient::Settings settings;
        settings.preferKeyboardInteractive = c.prefer;
        Fixture f(settings);
        // The client must know the server's methods before the password is added, since only then
        // can it decide to try keyboard-interactive in its place.
        f.deliver(failure(c.methods));
        auto password = std::make_shared<PasswordAuthenticator>(SecureString("pw"));
        f.client->addAuthentication(password, true);
        std::vector<std::string> requested;
        // Starts at 1 to skip the "none" request and ends when a refusal leads to no new request.
        // In the second case the first refusal brings the password as request 3, and the next one
        // brings nothing.
        for (std::size_t seen = 1; f.transport->sent.size() > seen;) {
            seen = f.transport->sent.size();
            requested.push_back(f.last().method);
            f.deliver(failure(c.methods));
        }
        EXPECT_EQ(requested, c.expected) << c.methods << " prefer=" << c.prefer;
        EXPECT_TRUE(password->isDone());
        EXPECT_FALSE(password->isSuccess());
    }
}

TEST(AuthenticationProtocolClient, PasswordAddedBeforeTheMethodsAreKnownIsNotReplaced) {
    AuthenticationProtocolClient::Settings settings;
    // A password queued in the settings is there before the server's list arrives and is sent as a
    // password, although keyboard-interactive is offered too.
    settings.authenticators.push_back(std::make_shared<PasswordAuthenticator>(SecureString("pw")));
    Fixture f(settings);
    f.deliver(failure("keyboard-interactive,password"));
    EXPECT_EQ(f.last().method, "password");
}

TEST(AuthenticationProtocolClient, KeyboardInteractiveAnsweredWithThePasswordSafely) {
    Fixture f;
    f.deliver(failure("keyboard-interactive"));
    auto password = std::make_shared<PasswordAuthenticator>(SecureString("secret"));
    f.client->addAuthentication(password, true);
    // Queued behind the running method, it gives the client something to move on to, so the last
    // step can see that the exchange has ended.
    f.client->addAuthentication(std::make_shared<NoneAuthenticator>(), false);
    ASSERT_EQ(f.last().method, "keyboard-interactive");

    // A round without prompts gets no responses.
    EXPECT_TRUE(f.deliver(infoRequest({})));
    EXPECT_EQ(responses(f.last()), std::vector<std::string>{});
    // Only echo-off prompts get the password.
    EXPECT_TRUE(f.deliver(infoRequest({{"Password: ", false}, {"Your name: ", true}})));
    EXPECT_EQ(responses(f.last()), (std::vector<std::string>{"secret", ""}));
    // Asked again: the password was not accepted; the method fails and the next one runs.
    EXPECT_TRUE(f.deliver(infoRequest({{"Password: ", false}})));
    EXPECT_TRUE(password->isDone());
    EXPECT_FALSE(password->isSuccess());
    EXPECT_EQ(f.last().method, "none") << "a new request ends the keyboard-interactive exchange";
}

TEST(AuthenticationProtocolClient, PromptCountsBeyondTheMessageAreRefused) {
    // The message always holds one prompt. The counts are the largest signed and unsigned 32-bit
    // values and a small one that is merely too high; each must end in an SshException instead of
    // being believed.
    for (const std::int64_t count : {std::int64_t{0x7fffffff}, std::int64_t{0xffffffff}, std::int64_t{3}}) {
        Fixture f;
        f.deliver(failure("keyboard-interactive"));
        f.client->addAuthentication(
            std::make_shared<KeyboardInteractiveAuthenticator>(
                std::make_shared<PasswordOverKeyboardInteractiveCallback>(
                    std::make_shared<PasswordAuthenticator>(SecureString("pw")))),
            true);
        EXPECT_THROW(f.deliver(infoRequest({{"Password: ", false}}, count)), SshException) << count;
    }
}

TEST(AuthenticationProtocolClient, PasswordPromptsPerRequestAreBounded) {
    const std::size_t bound = PasswordOverKeyboardInteractiveCallback::MAX_PASSWORD_PROMPTS;
    // Keyboard-interactive asked for, or standing in for a password: the caller waits on the
    // method it added, and that method's failure names the cause.
    struct Case {
        bool standIn;
        std::size_t hidden;
    };
    std::vector<Case> cases;
    for (const bool standIn : {false, true}) {
        // Takes the last count that is answered, the first that is refused, and one far beyond it.
        for (const std::size_t hidden : {bound, bound + 1, std::size_t{10000}}) {
            cases.push_back({standIn, hidden});
        }
    }
    for (const auto& [standIn, hidden] : cases) {
        SCOPED_TRACE(std::string(standIn ? "in place of a password, " : "asked for, ") +
                     std::to_string(hidden) + " prompts");
        Fixture f;
        f.deliver(failure("keyboard-interactive"));
        auto password = std::make_shared<PasswordAuthenticator>(SecureString("pw"));
        ClientAuthenticatorPtr method =
            standIn ? ClientAuthenticatorPtr(password)
                    : std::make_shared<KeyboardInteractiveAuthenticator>(
                          std::make_shared<PasswordOverKeyboardInteractiveCallback>(password));
        f.client->addAuthentication(method, true);
        // Remembers how many requests were out before the prompts arrive, so that a refused round
        // can be shown to send nothing.
        const auto sent = f.transport->sent.size();
        EXPECT_TRUE(f.deliver(infoRequest(
            std::vector<std::pair<std::string, bool>>(hidden, {"Password: ", false}))));
        if (hidden <= bound) {
            EXPECT_EQ(responses(f.last()).size(), hidden);
            continue;
        }
        EXPECT_EQ(f.transport->sent.size(), sent) << "answered " << hidden << " prompts";
        ASSERT_TRUE(method->isDone());
        EXPECT_FALSE(method->isSuccess());
        ASSERT_TRUE(method->getFailureCause());
        try {
            // Rethrows the stored cause to read its text. An exception of another type is not
            // caught here and fails the test.
            std::rethrow_exception(method->getFailureCause());
        } catch (const SshException& e) {
            EXPECT_NE(std::string(e.what()).find("asks for the password " +
                                                 std::to_string(hidden) + " times"),
                      std::string::npos);
        }
    }
}

// Keeps the responder and answers after showPrompts has returned, as a user interface would.
class LaterAnswer : public KeyboardInteractiveCallback {
  public:
    // Keeps the addresses of the prompts and the completor, so both must outlive this call and
    // stay in place until answer() uses them.
    void showPrompts(const std::string&, const std::string&,
                     std::vector<KeyboardInteractivePrompt>& prompts,
                     KeyboardInteractivePromptCompletor& completor) override {
        prompts_ = &prompts;
        completor_ = &completor;
    }
    // Needs an earlier showPrompts with at least one prompt. The response is stored before
    // complete() is called, because that call sends the answers as they then stand.
    void answer(const std::string& text) {
        (*prompts_)[0].response = SecureString(text);
        completor_->complete();
    }

  private:
    std::vector<KeyboardInteractivePrompt>* prompts_ = nullptr;
    KeyboardInteractivePromptCompletor* completor_ = nullptr;
};

TEST(AuthenticationProtocolClient, APromptMayBeAnsweredAfterTheCallbackReturned) {
    Fixture f;
    f.deliver(failure("keyboard-interactive"));
    auto callback = std::make_shared<LaterAnswer>();
    f.client->addAuthentication(std::make_shared<KeyboardInteractiveAuthenticator>(callback), true);
    const auto sent = f.transport->sent.size();
    EXPECT_TRUE(f.deliver(infoRequest({{"Code: ", true}})));
    // Returning from showPrompts without completing must send nothing; the response goes out only
    // from within answer().
    EXPECT_EQ(f.transport->sent.size(), sent);
    callback->answer("123456");
    EXPECT_EQ(responses(f.last()), std::vector<std::string>{"123456"});
}

TEST(AuthenticationProtocolClient, PasswordChangeRequestFailsTheMethodAndMovesOn) {
    Fixture f;
    f.deliver(failure("password,publickey"));
    auto password = std::make_shared<PasswordAuthenticator>(SecureString("old"));
    auto next = std::make_shared<PasswordAuthenticator>(SecureString("second"));
    f.client->addAuthentication(password, true);
    f.client->addAuthentication(next, false);
    ByteArrayWriter change;
    // Number 60 means different things depending on the running method. During a password login it
    // asks for a new password, while for keyboard-interactive it carries prompts and for a public
    // key it accepts the offered key.
    change.write(60);
    change.writeString("Password expired");
    change.writeString("");
    EXPECT_TRUE(f.deliver(change.toByteArray()));
    EXPECT_TRUE(password->isDone());
    EXPECT_FALSE(password->isSuccess());
    EXPECT_EQ(passwordOf(f.last()), "second");
}

TEST(AuthenticationProtocolClient, PartialSuccessRecordsTheMethodAndStartsTheNext) {
    // Any byte other than zero counts as true in an SSH boolean, so 2 has to mean partial success
    // just as 1 does.
    for (const int partialByte : {1, 2}) {
        Fixture f;
        f.deliver(failure("password"));
        auto password = std::make_shared<PasswordAuthenticator>(SecureString("pw"));
        f.client->addAuthentication(password, true);
        // With the partial flag set, the same message number reports that the password was
        // accepted and lists what is still required.
        f.deliver(failure("publickey", partialByte));
        EXPECT_TRUE(password->isSuccess());
        EXPECT_EQ(password->getRemainingMethods(), std::vector<std::string>{"publickey"});
        EXPECT_EQ(f.client->getCompletedMethods(), std::vector<std::string>{"password"});
        EXPECT_EQ(f.transport->noMore.back(), true);
    }
}

// Fails to start, as a key file with a wrong passphrase does.
class ThrowingAuthenticator : public SimpleClientAuthenticator {
  public:
    // Throws before anything is sent, so the error has to reach the waiting caller through the
    // method's failure cause.
    void authenticate(AuthenticationTransport&, const std::string&) override {
        throw IOException("The passphrase of the key file id is wrong");
    }
    std::string getName() const override { return "publickey"; }
};

TEST(AuthenticationProtocolClient, AMethodThatCannotStartFailsWithItsErrorOnEitherThread) {
    // Queued before the none answer: started on the message thread.
    AuthenticationProtocolClient::Settings settings;
    auto early = std::make_shared<ThrowingAuthenticator>();
    auto password = std::make_shared<PasswordAuthenticator>(SecureString("pw"));
    settings.authenticators = {early, password};
    Fixture f(settings);
    EXPECT_TRUE(f.deliver(failure("publickey,password")));
    EXPECT_TRUE(early->isDone());
    EXPECT_FALSE(early->isSuccess());
    ASSERT_TRUE(early->getFailureCause());
    EXPECT_EQ(passwordOf(f.last()), "pw");
    EXPECT_TRUE(f.transport->disconnects.empty()) << "a local failure is not the server's";

    // Added afterwards: started on the caller's thread, which gets no exception either.
    auto late = std::make_shared<ThrowingAuthenticator>();
    // Answers the password request that is still out. With no method running any more, the next
    // one added is started directly by addAuthentication.
    f.deliver(failure("publickey,password"));
    EXPECT_NO_THROW(f.client->addAuthentication(late, true));
    EXPECT_TRUE(late->isDone());
    EXPECT_TRUE(late->getFailureCause());
}

TEST(AuthenticationProtocolClient, CancelledPasswordSendsNothing) {
    Fixture f;
    f.deliver(failure("password"));
    auto password = std::make_shared<PasswordAuthenticator>(
        PasswordAuthenticator::promptOf([] { return std::optional<SecureString>(); }));
    const auto before = f.transport->sent.size();
    f.client->addAuthentication(password, true);
    EXPECT_EQ(f.transport->sent.size(), before);
    EXPECT_TRUE(password->isCancelled());
    EXPECT_FALSE(password->isSuccess());
}

TEST(AuthenticationProtocolClient, BannersAndOutOfPlaceAnswers) {
    std::vector<std::string> banners;
    AuthenticationProtocolClient::Settings settings;
    settings.bannerListener = [&](const std::string& text) { banners.push_back(text); };
    Fixture f(settings);
    EXPECT_TRUE(f.deliver(banner("Authorised users only\r\n")));
    EXPECT_EQ(banners, std::vector<std::string>{"Authorised users only\r\n"});
    EXPECT_TRUE(f.deliver(failure("password")));
    // No method running: a FAILURE or SUCCESS now is a protocol violation.
    EXPECT_THROW(f.deliver(failure("password")), SshException);
    EXPECT_THROW(f.deliver(idOnly(52)), SshException);
    // A number the client does not handle gives false and no exception, unlike an answer that
    // comes when no method is running.
    EXPECT_FALSE(f.deliver(idOnly(80)));

    Fixture g;
    g.deliver(idOnly(52));  // the server accepts "none"
    EXPECT_EQ(g.transport->methods, std::vector<std::string>{"none"});
    EXPECT_EQ(g.transport->connectAnswers, 1);
    // Banners are taken only while the login is under way; after the success even a well-formed
    // one is refused.
    EXPECT_THROW(g.deliver(banner("late")), SshException);
}

TEST(AuthenticationProtocolClient, DisconnectReleasesTheRunningMethod) {
    Fixture f;
    f.deliver(failure("password"));
    auto password = std::make_shared<PasswordAuthenticator>(SecureString("pw"));
    f.client->addAuthentication(password, true);
    // Reports the end of the connection with the password request unanswered. The running method
    // must be failed here, as no server message will come to finish it.
    f.client->disconnected();
    EXPECT_TRUE(password->isDone());
    EXPECT_FALSE(password->isSuccess());
    EXPECT_EQ(f.transport->failures, 1);
    // Makes isDisconnected() answer true, so the client sees a closed connection when checkReady
    // is called.
    f.transport->disconnects.push_back("closed");
    EXPECT_THROW(f.client->checkReady(std::chrono::milliseconds(10)), IOException);

    // A password queued behind keyboard-interactive, when the server ends the connection
    // during the keyboard-interactive attempt: it fails too, so its waiter is released.
    Fixture g;
    g.deliver(failure("password,keyboard-interactive"));
    auto queued = std::make_shared<PasswordAuthenticator>(SecureString("pw"));
    // The default settings prefer keyboard-interactive, so it runs first and the password waits
    // behind it, as the assertion below confirms.
    g.client->addAuthentication(queued, true);
    ASSERT_EQ(g.last().method, "keyboard-interactive");
    g.client->disconnected();
    EXPECT_TRUE(queued->isDone());
    EXPECT_FALSE(queued->isSuccess());
}

TEST(AuthenticationProtocolClient, CheckReadyTimesOutWithoutAnAnswer) {
    Fixture f;
    try {
        // The "none" request is left unanswered, so the short wait must run out and name the
        // reason in its message.
        f.client->checkReady(std::chrono::milliseconds(20));
        FAIL();
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "Timeout waiting for authentication protocol to start");
    }
}

// Public-key logins, with keys made by the key generator.
class PublicKeyTest : public ::testing::Test {
  protected:
    // Makes the keys once for all tests of the suite, as generating an RSA key is slow. The tests
    // share them, so a test must copy a key and not change it.
    static void SetUpTestSuite() {
        rsa_ = new SshKeyPair(SshKeyPairGenerator::generateKeyPair("ssh-rsa", 2048));
        ed_ = new SshKeyPair(SshKeyPairGenerator::generateKeyPair("ssh-ed25519", 0));
        ed2_ = new SshKeyPair(SshKeyPairGenerator::generateKeyPair("ssh-ed25519", 0));
    }
    static void TearDownTestSuite() {
        delete rsa_;
        delete ed_;
        delete ed2_;
    }
    // A public-key request taken apart. The signature stays empty when signing is false, which
    // marks a query whether the server would accept the key.
    struct Offer {
        bool signing;
        std::string algorithm;
        Bytes blob, signature;
    };
    static Offer offerOf(const Request& r) {
        EXPECT_EQ(r.method, "publickey");
        ByteArrayReader reader{std::span<const std::uint8_t>(r.data)};
        Offer o;
        o.signing = reader.readBoolean();
        o.algorithm = reader.readString();
        o.blob = reader.readBinaryString();
        // The signature is present only when the flag is true; reading it from a query would run
        // past the end of the message.
        if (o.signing) {
            o.signature = reader.readBinaryString();
        }
        return o;
    }
    // The data the client must have signed for `o`.
    static Bytes signedData(const Offer& o) {
        ByteArrayWriter w;
        // The signature covers the session identifier followed by the request itself without its
        // signature. Order, user name and service must match what the client sends, or a correct
        // signature would not verify.
        w.writeBinaryString(Bytes(32, 7));
        w.write(50);
        w.writeString("alice");
        w.writeString("ssh-connection");
        w.writeString("publickey");
        w.writeBoolean(true);
        w.writeString(o.algorithm);
        w.writeBinaryString(o.blob);
        return w.toByteArray();
    }
    static SshKeyPair* rsa_;
    static SshKeyPair* ed_;
    static SshKeyPair* ed2_;
};
// Static members need a definition outside the class; they stay null until SetUpTestSuite fills
// them.
SshKeyPair* PublicKeyTest::rsa_ = nullptr;
SshKeyPair* PublicKeyTest::ed_ = nullptr;
SshKeyPair* PublicKeyTest::ed2_ = nullptr;

TEST_F(PublicKeyTest, RsaIsOfferedUnderTheServersSignatureNames) {
    const struct {
        std::set<std::string> serverSigAlgs;
        const char* algorithm;  // nullptr: not offered
    } cases[] = {
        {{}, "ssh-rsa"},
        {{"rsa-sha2-256", "ssh-ed25519"}, "rsa-sha2-256"},
        {{"rsa-sha2-512", "rsa-sha2-256"}, "rsa-sha2-512"},
        // Outside the list, but the last key left: offered all the same, as it is.
        {{"ssh-rsa", "ssh-ed25519"}, "ssh-rsa"},
    };
    for (const auto& c : cases) {
        Fixture f;
        // The names must be set before the key is added, because the client picks the signature
        // algorithm when it offers the key.
        f.transport->signatures = c.serverSigAlgs;
        f.deliver(failure("publickey"));
        const auto before = f.transport->sent.size();
        auto keys = std::make_shared<KeyPairAuthenticator>(std::vector<SshKeyPair>{*rsa_});
        f.client->addAuthentication(keys, true);
        if (c.algorithm == nullptr) {
            EXPECT_EQ(f.transport->sent.size(), before);
            EXPECT_TRUE(keys->isDone());
            EXPECT_FALSE(keys->isSuccess());
            continue;
        }
        Offer query = offerOf(f.last());
        EXPECT_FALSE(query.signing);
        EXPECT_EQ(query.algorithm, c.algorithm);
        EXPECT_EQ(query.blob, rsa_->getPublicKey()->getEncoded()) << "the blob stays ssh-rsa";
        // Number 60 accepts the key that was queried, and the client then repeats the request with
        // a signature.
        f.deliver(idOnly(60));
        Offer signedOffer = offerOf(f.last());
        ASSERT_TRUE(signedOffer.signing);
        // A signature starts with the name of its algorithm, which must be the one announced in
        // the request even though the key blob keeps its own name.
        ByteArrayReader sig{std::span<const std::uint8_t>(signedOffer.signature)};
        EXPECT_EQ(sig.readString(), c.algorithm);
        EXPECT_TRUE(keys->currentKey()->verifySignature(signedOffer.signature, signedData(signedOffer)));
    }
}

TEST_F(PublicKeyTest, AnRsaKeyRefusedUnderSha512IsOfferedOnceUnderSha256) {
    Fixture f;
    f.transport->signatures = {"rsa-sha2-512", "rsa-sha2-256"};
    f.deliver(failure("publickey,password"));
    auto keys = std::make_shared<KeyPairAuthenticator>(std::vector<SshKeyPair>{*rsa_});
    f.client->addAuthentication(keys, true);
    EXPECT_EQ(offerOf(f.last()).algorithm, "rsa-sha2-512");
    // The refusal of the first name may concern the hash and not the key, so the same key gets one
    // more try under the other name the server listed. The next refusal leaves no name, and the
    // method ends.
    f.deliver(failure("publickey,password"));
    EXPECT_EQ(offerOf(f.last()).algorithm, "rsa-sha2-256");
    EXPECT_EQ(offerOf(f.last()).blob, rsa_->getPublicKey()->getEncoded());
    f.deliver(failure("publickey,password"));
    EXPECT_TRUE(keys->isDone());
    EXPECT_FALSE(keys->isSuccess());
}

TEST_F(PublicKeyTest, ARefusedRsaKeyIsNotOfferedAgainUnderAnotherName) {
    Fixture f;
    // With a single RSA name in the list there is no second one to fall back to, so one refusal
    // uses up the key.
    f.transport->signatures = {"rsa-sha2-512"};
    f.deliver(failure("publickey,password"));
    auto first = std::make_shared<KeyPairAuthenticator>(std::vector<SshKeyPair>{*rsa_});
    f.client->addAuthentication(first, true);
    EXPECT_EQ(offerOf(f.last()).algorithm, "rsa-sha2-512");
    f.deliver(failure("publickey,password"));
    ASSERT_TRUE(first->isDone());
    const auto sent = f.transport->sent.size();
    auto again = std::make_shared<KeyPairAuthenticator>(std::vector<SshKeyPair>{*rsa_});
    // The client remembers refused keys across methods, so a new authenticator holding the same
    // key ends at once and nothing is sent.
    f.client->addAuthentication(again, true);
    EXPECT_EQ(f.transport->sent.size(), sent) << "offered again";
    EXPECT_TRUE(again->isDone());
    EXPECT_FALSE(again->isSuccess());
}

TEST_F(PublicKeyTest, ALateAnswerToAMethodWhoseWaitRanOutIsNotTakenByTheNext) {
    Fixture f;
    f.deliver(failure("publickey,password"));
    auto password = std::make_shared<PasswordAuthenticator>(SecureString("pw"));
    f.client->addAuthentication(password, true);
    // The wait runs out with the request unanswered. Giving up waiting does not end the method, so
    // the client still expects the server's answer to it.
    password->waitFor(10);
    ASSERT_FALSE(password->isDone());
    // The caller gave up waiting and moves on while the password request is still out.
    auto keys = std::make_shared<KeyPairAuthenticator>(std::vector<SshKeyPair>{*ed_});
    const auto sent = f.transport->sent.size();
    f.client->addAuthentication(keys, true);
    EXPECT_EQ(f.transport->sent.size(), sent) << "started before the server answered the password";
    // Answers arrive in the order of the requests and do not name the method they belong to. This
    // one must therefore finish the password, and only then may the key be offered.
    f.deliver(failure("publickey,password"));
    EXPECT_TRUE(password->isDone());
    EXPECT_FALSE(password->isSuccess());
    ASSERT_FALSE(keys->isDone()) << "the password's refusal was read as the key's";
    Offer query = offerOf(f.last());
    EXPECT_FALSE(query.signing);
    EXPECT_EQ(query.blob, ed_->getPublicKey()->getEncoded());
    f.deliver(idOnly(60));
    EXPECT_TRUE(offerOf(f.last()).signing);
    f.deliver(idOnly(52));
    EXPECT_TRUE(keys->isSuccess());
    EXPECT_EQ(f.client->getCompletedMethods(), std::vector<std::string>{"publickey"});
}

TEST_F(PublicKeyTest, APartialSuccessAfterTheSignatureEndsTheMethodAsSucceeded) {
    Fixture f;
    f.deliver(failure("publickey"));
    // Holds two keys so that the test can tell success of the method from a move to the next key.
    auto keys = std::make_shared<KeyPairAuthenticator>(std::vector<SshKeyPair>{*ed_, *ed2_});
    auto password = std::make_shared<PasswordAuthenticator>(SecureString("pw"));
    f.client->addAuthentication(keys, true);
    f.client->addAuthentication(password, false);
    f.deliver(idOnly(60));
    ASSERT_TRUE(offerOf(f.last()).signing);
    // The flag of 1 makes this an acceptance of the signed request. It ends the whole method, and
    // the client goes on to the password the server still wants.
    f.deliver(failure("password", 1));
    EXPECT_TRUE(keys->isDone());
    EXPECT_TRUE(keys->isSuccess());
    EXPECT_EQ(f.client->getCompletedMethods(), std::vector<std::string>{"publickey"});
    EXPECT_EQ(passwordOf(f.last()), "pw") << "the second key is not offered";
}

TEST_F(PublicKeyTest, RefusedKeysAreSkippedAndNeverOfferedTwice) {
    Fixture f;
    f.deliver(failure("publickey,password"));
    auto first = std::make_shared<KeyPairAuthenticator>(std::vector<SshKeyPair>{*ed_, *ed2_});
    auto again = std::make_shared<KeyPairAuthenticator>(std::vector<SshKeyPair>{*ed_});
    auto password = std::make_shared<PasswordAuthenticator>(SecureString("pw"));
    f.client->addAuthentication(first, true);
    f.client->addAuthentication(again, false);
    f.client->addAuthentication(password, false);
    EXPECT_EQ(offerOf(f.last()).blob, ed_->getPublicKey()->getEncoded());
    // The first refusal moves `first` on to its second key, and the second one uses that up. The
    // client then passes over `again` without a request and sends the password, all within the
    // second delivery.
    f.deliver(failure("publickey,password"));
    EXPECT_EQ(offerOf(f.last()).blob, ed2_->getPublicKey()->getEncoded());
    EXPECT_FALSE(offerOf(f.last()).signing);
    f.deliver(failure("publickey,password"));
    // `again` holds only the refused key: it gives up at once and the password follows.
    EXPECT_TRUE(again->isDone());
    EXPECT_EQ(passwordOf(f.last()), "pw");
}

TEST_F(PublicKeyTest, TheSecondKeyIsSignedAfterTheFirstIsRefused) {
    Fixture f;
    f.deliver(failure("publickey"));
    auto keys = std::make_shared<KeyPairAuthenticator>(std::vector<SshKeyPair>{*ed2_, *ed_});
    f.client->addAuthentication(keys, true);
    // Refuses the query for the first key; the acceptance that follows therefore belongs to the
    // second key, and the signature must be made with that one.
    f.deliver(failure("publickey"));
    f.deliver(idOnly(60));
    const Offer o = offerOf(f.last());
    EXPECT_TRUE(o.signing);
    EXPECT_EQ(o.blob, ed_->getPublicKey()->getEncoded());
    // Verifies with the public half of the second key over data rebuilt from the request, so a
    // signature by the wrong key or over other fields fails.
    EXPECT_TRUE(ed_->getPublicKey()->verifySignature(o.signature, signedData(o)));
    f.deliver(idOnly(52));
    EXPECT_TRUE(keys->isSuccess());
}

}  // namespace
}  // namespace tarnwell::ssh
