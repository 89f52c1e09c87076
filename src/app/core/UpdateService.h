#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>

namespace tarnwell::app {

// The clock of the update checker: the time now, and a sleep that a stop request ends.
class UpdateClock {
  public:
    using TimePoint = std::chrono::system_clock::time_point;
    virtual ~UpdateClock() = default;
    virtual TimePoint now() = 0;
    // Sleeps until `until`; false when the stop was requested first.
    virtual bool sleepUntil(TimePoint until, std::stop_token stop) = 0;

    // The system clock in UTC.
    static std::shared_ptr<UpdateClock> system();
};

// Learns, once a day on a background thread, the latest version that the maker publishes, and
// remembers it in memory and in "tarnwell-ssh-mcp-available-version.json" in the state
// directory. Never reports a failure: a failed check leaves everything as it was. Versions are
// not compared here.
class UpdateService {
  public:
    static constexpr std::string_view PATH = "/t/files/corvane/tarnwell-ssh-mcp/current";
    static constexpr std::string_view CACHE_FILE = "tarnwell-ssh-mcp-available-version.json";
    static constexpr std::string_view THREAD_NAME = "tarnwell-mcp-update-check";
    static constexpr std::chrono::seconds CHECK_PERIOD{86400};
    static constexpr std::chrono::seconds JITTER_SPAN{7200};
    static constexpr std::chrono::seconds CONNECT_TIMEOUT{15};
    static constexpr std::chrono::seconds REQUEST_TIMEOUT{30};
    // A version text longer than this, or a body longer than MAX_BODY_BYTES, is no result.
    static constexpr std::size_t MAX_VERSION_CHARS = 256;
    static constexpr std::size_t MAX_BODY_BYTES = 64 * 1024;

    // The seams: where the endpoint lives ("https://" and the host; the path is fixed), which CA
    // file verifies it (none: the system's), and the clock.
    struct Options {
        std::string baseUrl = defaultBaseUrl();
        std::optional<std::string> caFile;
        std::shared_ptr<UpdateClock> clock = UpdateClock::system();
    };

    // "https://" and the update host of the build.
    static std::string defaultBaseUrl();

    UpdateService(std::string currentVersion, std::filesystem::path stateDirectory);
    UpdateService(std::string currentVersion, std::filesystem::path stateDirectory,
                  Options options);
    ~UpdateService();  // close()
    UpdateService(const UpdateService&) = delete;
    UpdateService& operator=(const UpdateService&) = delete;

    // Reads the cache file; when enabled, starts the update thread, which schedules the first
    // check from the cache file's age. Returns at once. Only the first call starts anything.
    void start(bool enabled);
    // Stops the update thread at once, interrupting a check in progress. Any thread, repeatable.
    void close();

    const std::string& currentVersion() const { return currentVersion_; }
    std::optional<std::string> availableVersion() const;

    // The "version" string member of a top-level object, when at most MAX_VERSION_CHARS long;
    // none otherwise. Throws for text that is not JSON.
    static std::optional<std::string> versionFromJson(const std::string& text);
    // "Tarnwell SSH MCP <version> (<os.name>; <os.arch>; <os.version>)".
    std::string userAgent() const;
    // Uniform in [-JITTER_SPAN, +JITTER_SPAN] at nanosecond granularity.
    std::chrono::nanoseconds jitter();

    const std::filesystem::path& cacheFile() const { return cacheFile_; }

  private:
    void loadCachedVersion();
    void run(std::stop_token stop);
    UpdateClock::TimePoint firstCheckFromCache();
    void checkForUpdate(std::stop_token stop);
    void cacheVersion(const std::string& version);

    std::string currentVersion_;
    std::filesystem::path stateDirectory_;
    std::filesystem::path cacheFile_;
    Options options_;
    std::atomic<std::shared_ptr<const std::string>> available_;
    std::mutex randomMutex_;
    std::mt19937_64 random_;

    std::mutex threadMutex_;
    bool started_ = false;
    bool closed_ = false;
    std::jthread thread_;
};

}  // namespace tarnwell::app
