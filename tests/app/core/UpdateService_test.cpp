/*
 * Runs the update service through its check cycle against a local HTTPS server, with time moved by
 * hand. The fixture's server answers from fields that the test sets and records each request,
 * while the fake clock records each sleep the update thread begins. A new sleep means that the
 * work before it is finished, so tests wait for sleeps instead of guessing delays. Results are
 * then read from the service and from the cache file in a state directory of the test's own. The
 * closing unit tests call single methods without a server.
 */
#include "app/core/UpdateService.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "ssh/common/Properties.h"

namespace tarnwell::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A clock the test moves by hand; the update thread's sleeps end when it passes their target.
class FakeClock : public UpdateClock {
  public:
    explicit FakeClock(TimePoint start) : now_(start) {}
    TimePoint now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    bool sleepUntil(TimePoint until, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        // The target is recorded and announced before waiting, so awaitSleep sees it even if the
        // time has already come. The result is false only when a stop request arrives before the
        // target is reached.
        sleeps_.push_back(until);
        cv_.notify_all();
        return cv_.wait(lock, stop, [&] { return now_ >= until; });
    }
    void advanceTo(TimePoint t) {
        std::lock_guard lock(mutex_);
        now_ = t;
        cv_.notify_all();
    }
    // The target of the n-th sleep (1-based), once the update thread has begun it.
    std::optional<TimePoint> awaitSleep(std::size_t n) {
        std::unique_lock lock(mutex_);
        // The limit turns a stuck update thread into a failed assertion instead of a hanging test.
        // Targets are kept, so asking for a sleep that has already ended still works.
        if (!cv_.wait_for(lock, 10s, [&] { return sleeps_.size() >= n; })) {
            return std::nullopt;
        }
        return sleeps_[n - 1];
    }

  private:
    std::mutex mutex_;
    // The plain condition_variable has no wait that takes a stop token.
    std::condition_variable_any cv_;
    TimePoint now_;
    std::vector<TimePoint> sleeps_;
};

// A throwaway CA-less certificate for 127.0.0.1, made once per test binary.
struct Certificates {
    fs::path dir, cert, key, otherCert, otherKey;
};

const Certificates& certificates() {
    // The static initialiser runs once, so the key generation is paid for by the first test alone.
    // The process id keeps test binaries running at the same time apart.
    static const Certificates certs = [] {
        Certificates c;
        c.dir = fs::temp_directory_path() / ("tw-update-certs-" + std::to_string(::getpid()));
        fs::create_directories(c.dir);
        c.cert = c.dir / "cert.pem";
        c.key = c.dir / "key.pem";
        c.otherCert = c.dir / "other.pem";
        // The server does not present this second pair. Trusting it instead of the first makes the
        // server's certificate fail verification.
        c.otherKey = c.dir / "other-key.pem";
        auto make = [](const fs::path& cert, const fs::path& key) {
            std::string cmd =
                "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                "-nodes -days 2 -subj /CN=localhost -addext "
                "subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
                key.string() + " -out " + cert.string() + " 2>/dev/null";
            return std::system(cmd.c_str()) == 0;
        };
        if (!make(c.cert, c.key) || !make(c.otherCert, c.otherKey)) {
            // An empty directory path is the sign of failure that SetUp turns into a skip.
            c.dir.clear();
        }
        return c;
    }();
    return certs;
}

struct Request {
    std::string accept, contentType, userAgent, path;
};

class UpdateServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto& certs = certificates();
        if (certs.dir.empty()) {
            GTEST_SKIP() << "openssl could not make a certificate";
        }
        state = fs::temp_directory_path() /
                ("tw-update-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that crashed may have left a cache here, and an old version would change when the
        // first check is due.
        fs::remove_all(state);
        server = std::make_unique<httplib::SSLServer>(certs.cert.c_str(), certs.key.c_str());
        ASSERT_TRUE(server->is_valid());
        // The handler runs on a server thread and reads status, body and location without the
        // lock, so tests change them only while no check is running.
        server->Get(std::string(UpdateService::PATH),
                    [this](const httplib::Request& req, httplib::Response& res) {
                        {
                            // The lock is dropped before the notification and the delay, so a test
                            // can count the request while its answer is still held back.
                            std::lock_guard lock(mutex);
                            requests.push_back({req.get_header_value("Accept"),
                                                req.get_header_value("Content-Type"),
                                                req.get_header_value("User-Agent"), req.path});
                        }
                        cv.notify_all();
                        if (delay.count() > 0) {
                            std::unique_lock lock(mutex);
                            cv.wait_for(lock, delay, [this] { return released; });
                        }
                        res.status = status;
                        if (!location.empty()) {
                            res.set_header("Location", location);
                        }
                        res.set_content(body, "application/json");
                    });
        port = server->bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server->listen_after_bind(); });
        // Waits up to about 2 s for the listening thread, since stopping or calling the server
        // before it runs would race with its start.
        for (int i = 0; i < 1000 && !server->is_running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    void TearDown() override {
        // The service goes first so that no new request starts. Releasing the handler then ends a
        // pending delay, which lets the server stop and its thread be joined.
        service.reset();
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        cv.notify_all();
        // Both are unset when SetUp skipped the test.
        if (server) {
            server->stop();
        }
        if (thread.joinable()) {
            thread.join();
        }
        fs::remove_all(state);
    }

    UpdateService::Options options(std::shared_ptr<UpdateClock> clock, bool trusted = true) {
        UpdateService::Options o;
        o.baseUrl = "https://127.0.0.1:" + std::to_string(port);
        // The certificate is self-signed, so it serves as its own authority.
        o.caFile = (trusted ? certificates().cert : certificates().otherCert).string();
        o.clock = std::move(clock);
        return o;
    }
    std::size_t awaitRequests(std::size_t n) {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, 10s, [&] { return requests.size() >= n; });
        // The count is returned even after a timeout, so a failed comparison shows how many
        // requests came.
        return requests.size();
    }
    std::size_t requestCount() {
        std::lock_guard lock(mutex);
        return requests.size();
    }
    void writeCache(const std::string& text) {
        fs::create_directories(state);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a service reads it.
        std::ofstream(state / UpdateService::CACHE_FILE) << text;
    }
    std::vector<std::string> stateFiles() {
        std::vector<std::string> out;
        std::error_code ec;
        // With the error code, a missing directory gives an empty list instead of an exception.
        // The tests of failed checks rely on that.
        for (const auto& e : fs::directory_iterator(state, ec)) {
            out.push_back(e.path().filename().string());
        }
        return out;
    }
    std::string cacheText() {
        std::ifstream in(state / UpdateService::CACHE_FILE);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Starts a service whose first check runs at once (no cache) and waits for its request.
    void runOneCheck(bool trusted = true) {
        auto clock = std::make_shared<FakeClock>(std::chrono::system_clock::now());
        service = std::make_unique<UpdateService>("1.0.0", state, options(clock, trusted));
        service->start(true);
        // Without a cache the first target has already passed and this sleep ends at once. A
        // failed assertion here leaves only this helper, not the calling test.
        ASSERT_TRUE(clock->awaitSleep(1));
        ASSERT_TRUE(clock->awaitSleep(2));  // the check has finished and the next one is due
    }

    fs::path state;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Request> requests;
    int status = 200;
    std::string body = R"({"version":"2.3.4"})";
    std::string location;
    std::chrono::milliseconds delay{0};
    bool released = false;
    std::unique_ptr<UpdateService> service;
};

TEST_F(UpdateServiceTest, CachedVersionIsReadAtStartEvenWithChecksOff) {
    writeCache(R"({"version":"2.1.0","other":1})");
    UpdateService s("1.0.0", state,
                    options(std::make_shared<FakeClock>(std::chrono::system_clock::now())));
    // The constructor does not read the cache; start does, and with checks off it sends no
    // request.
    EXPECT_EQ(s.availableVersion(), std::nullopt);
    s.start(false);
    EXPECT_EQ(s.availableVersion(), "2.1.0");
    EXPECT_EQ(s.currentVersion(), "1.0.0");
    EXPECT_EQ(requestCount(), 0u);
}

TEST_F(UpdateServiceTest, UnusableCacheLeavesNoVersion) {
    // The cases are a number, a missing key, blank text, an array, malformed JSON and null. None
    // of them may surface as a version or as an exception from start.
    for (const char* text : {R"({"version":2})", "{}", R"({"version":"  "})", "[\"1\"]", "not json",
                             R"({"version":null})"}) {
        writeCache(text);
        UpdateService s("1.0.0", state);
        s.start(false);
        EXPECT_EQ(s.availableVersion(), std::nullopt) << text;
    }
}

TEST_F(UpdateServiceTest, FirstCheckRunsAtOnceAndCachesAtomically) {
    // Fixed values make the user agent predictable on every machine.
    ssh::Properties::set("os.name", "A");
    ssh::Properties::set("os.arch", "B");
    ssh::Properties::set("os.version", "C");
    runOneCheck();
    ASSERT_EQ(awaitRequests(1), 1u);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(requests[0].accept, "application/json");
        EXPECT_EQ(requests[0].contentType, "application/json");
        EXPECT_EQ(requests[0].userAgent, "Tarnwell SSH MCP 1.0.0 (A; B; C)");
        EXPECT_EQ(requests[0].path, UpdateService::PATH);
    }
    EXPECT_EQ(service->availableVersion(), "2.3.4");
    EXPECT_EQ(cacheText(), R"({"version":"2.3.4"})");
    // The temporary file was moved over the cache, none is left behind.
    EXPECT_EQ(stateFiles(), std::vector<std::string>{std::string(UpdateService::CACHE_FILE)});
}

TEST_F(UpdateServiceTest, NextCheckFollowsADayLaterWithJitter) {
    auto start = std::chrono::system_clock::now();
    auto clock = std::make_shared<FakeClock>(start);
    service = std::make_unique<UpdateService>("1.0.0", state, options(clock));
    service->start(true);
    auto first = clock->awaitSleep(1);
    ASSERT_TRUE(first);
    EXPECT_LE(*first, start);  // no cache: due at once
    auto second = clock->awaitSleep(2);
    ASSERT_TRUE(second);
    EXPECT_EQ(awaitRequests(1), 1u);
    // The fake clock still stands at the start, so the bounds are exact: 24 h less or plus 2 h of
    // jitter.
    EXPECT_GE(*second, start + 22h);
    EXPECT_LE(*second, start + 26h);
    body = R"({"version":"2.4.0"})";
    // 21 h lies before the earliest possible target of 22 h, so the thread must stay asleep.
    clock->advanceTo(start + 21h);
    EXPECT_EQ(requestCount(), 1u);
    clock->advanceTo(*second);
    // The third sleep shows that the second check is over, so its version can be read without a
    // race.
    ASSERT_TRUE(clock->awaitSleep(3));
    EXPECT_EQ(requestCount(), 2u);
    EXPECT_EQ(service->availableVersion(), "2.4.0");
}

TEST_F(UpdateServiceTest, RecentCacheDelaysTheFirstCheck) {
    writeCache(R"({"version":"2.0.0"})");
    auto now = std::chrono::system_clock::now();
    auto hourAgo = std::chrono::system_clock::to_time_t(now - 1h);
    struct timespec times[2] = {{hourAgo, 0}, {hourAgo, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (state / UpdateService::CACHE_FILE).c_str(), times, 0), 0);
    auto clock = std::make_shared<FakeClock>(now);
    service = std::make_unique<UpdateService>("1.0.0", state, options(clock));
    service->start(true);
    auto first = clock->awaitSleep(1);
    ASSERT_TRUE(first);
    // The cache is 1 h old, which leaves 23 h, less at most 2 h of jitter. The extra second covers
    // the fraction lost when the file time was cut to whole seconds.
    EXPECT_GE(*first, now + 21h - 1s);
    EXPECT_EQ(requestCount(), 0u);
    EXPECT_EQ(service->availableVersion(), "2.0.0");
}

TEST_F(UpdateServiceTest, FailedChecksChangeNothing) {
    struct Case {
        int status;
        std::string body;
        std::string location;
    };
    // The 300 digits exceed the limit on version length, while the 70000 characters of padding
    // surround a valid version and test the size of the body. The other statuses carry a usable
    // body, which must still be ignored.
    const Case cases[] = {
        {200, R"({"version":"  "})", ""},
        {200, "not json", ""},
        {200, R"({"version":2})", ""},
        {200, R"({"version":")" + std::string(300, '9') + "\"}", ""},
        {200, R"({"version":"1","pad":")" + std::string(70000, 'x') + "\"}", ""},
        {304, R"({"version":"9"})", ""},
        {404, R"({"version":"9"})", ""},
        {500, R"({"version":"9"})", ""},
        {302, R"({"version":"9"})", "/elsewhere"},
    };
    for (const auto& c : cases) {
        status = c.status;
        body = c.body;
        location = c.location;
        runOneCheck();
        EXPECT_EQ(service->availableVersion(), std::nullopt)
            << c.status << " " << c.body.substr(0, 40);
        EXPECT_TRUE(stateFiles().empty()) << c.status;
        // Destroying the service ends its thread before the next round changes the response
        // fields.
        service.reset();
    }
}

TEST_F(UpdateServiceTest, UntrustedCertificateIsNoResult) {
    runOneCheck(false);
    EXPECT_EQ(requestCount(), 0u);  // the handshake failed before any request
    EXPECT_EQ(service->availableVersion(), std::nullopt);
    EXPECT_TRUE(stateFiles().empty());
}

TEST_F(UpdateServiceTest, StateDirectoryThatCannotBeCreatedKeepsTheVersionOut) {
    fs::create_directories(state.parent_path());
    // A regular file in this place makes creating the directory fail.
    std::ofstream(state) << "a file where the directory should be";
    runOneCheck();
    EXPECT_EQ(awaitRequests(1), 1u);
    // The server did answer with a version, but it could not be stored, and a version that is not
    // stored is not reported.
    EXPECT_EQ(service->availableVersion(), std::nullopt);
    service.reset();
    fs::remove(state);
}

TEST_F(UpdateServiceTest, CacheFolderAndFileArePrivateWhateverTheUmask) {
    const fs::path root = state;
    // Two missing levels are used so that the mode of an intermediate directory is checked too.
    state = root / "nested" / "state";
    // With a mask of 0 nothing is taken away from the requested modes, so the bits found are those
    // the service asked for. The mask belongs to the whole process and is restored once the check
    // has finished.
    const mode_t old = ::umask(0);
    runOneCheck();
    ::umask(old);
    ASSERT_EQ(awaitRequests(1), 1u);
    EXPECT_EQ(service->availableVersion(), "2.3.4");
    struct stat st{};
    for (const fs::path& p : {root / "nested", state, state / UpdateService::CACHE_FILE}) {
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        // Masking with 0777 drops the file type bits. Directories need the execute bit to be
        // entered, hence 0700 against 0600 for the file.
        EXPECT_EQ(st.st_mode & 0777, p == state / UpdateService::CACHE_FILE ? 0600u : 0700u) << p;
    }
    EXPECT_EQ(stateFiles(), std::vector<std::string>{std::string(UpdateService::CACHE_FILE)});
    service.reset();
    // TearDown removes the path held in state, so the outer directory is put back to be deleted as
    // a whole.
    state = root;
}

TEST_F(UpdateServiceTest, CloseInterruptsACheckInProgress) {
    delay = 5000ms;
    auto clock = std::make_shared<FakeClock>(std::chrono::system_clock::now());
    service = std::make_unique<UpdateService>("1.0.0", state, options(clock));
    service->start(true);
    // The request must have reached the server, or close would merely interrupt a sleep.
    ASSERT_EQ(awaitRequests(1), 1u);
    auto before = std::chrono::steady_clock::now();
    service->close();
    // The answer is held back for 5 s, so returning within 3 s shows that close does not wait for
    // it.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    service->close();  // repeatable
    EXPECT_EQ(service->availableVersion(), std::nullopt);
}

TEST(UpdateServiceUnitTest, JitterStaysWithinTwoHours) {
    // The service is not started, so no check runs and the path is only a placeholder.
    UpdateService s("1", fs::temp_directory_path() / "tw-unused");
    for (int i = 0; i < 1000; ++i) {
        auto j = s.jitter();
        EXPECT_LE(j, std::chrono::nanoseconds(7200s));
        EXPECT_GE(j, -std::chrono::nanoseconds(7200s));
    }
}

TEST(UpdateServiceUnitTest, VersionFromJson) {
    EXPECT_EQ(UpdateService::versionFromJson(R"({"version":"1.2"})"), "1.2");
    // Valid JSON without a string version gives no value, whereas malformed JSON throws.
    EXPECT_EQ(UpdateService::versionFromJson(R"({"version":{}})"), std::nullopt);
    EXPECT_EQ(UpdateService::versionFromJson(R"("1.2")"), std::nullopt);
    EXPECT_ANY_THROW(UpdateService::versionFromJson("{"));
    // 256 characters are a version; one more is none.
    const std::string longest(UpdateService::MAX_VERSION_CHARS, '7');
    EXPECT_EQ(UpdateService::versionFromJson(R"({"version":")" + longest + "\"}"), longest);
    EXPECT_EQ(UpdateService::versionFromJson(R"({"version":")" + longest + "7\"}"), std::nullopt);
}

TEST(UpdateServiceUnitTest, DefaultEndpointIsHttpsAndUnresolvable) {
    std::string url = UpdateService::defaultBaseUrl();
    EXPECT_EQ(url.rfind("https://", 0), 0u);
    // The .invalid top-level domain is reserved and does not resolve.
    EXPECT_NE(url.find(".invalid"), std::string::npos);
}

}  // namespace
}  // namespace tarnwell::app
