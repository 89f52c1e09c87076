/*
 * Learns the latest published version from a server and remembers it across runs in a small JSON
 * cache file. start() publishes the cached value first, then may launch one background thread that
 * sleeps until a check is due, fetches over HTTPS, writes the cache and publishes the result.
 * Readers and the thread meet only in available_, which is swapped as a whole. The cache file's
 * modification time also decides when the first check of the next run happens. close() stops the
 * thread and waits for it.
 */
#include "app/core/UpdateService.h"
#include "app/core/TextUtils.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "app/core/BuildMeta.h"
#include "ssh/common/Properties.h"
#include "ssh/common/SecureFiles.h"
#include "ssh/common/ThreadNames.h"

namespace tarnwell::app {

namespace {

class SystemUpdateClock final : public UpdateClock {
  public:
    TimePoint now() override { return std::chrono::system_clock::now(); }
    // The predicate is constantly false, so spurious wake-ups go back to waiting and only the
    // deadline or a stop request ends the sleep. A deadline already past returns at once. True
    // means the time came without a stop.
    bool sleepUntil(TimePoint until, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        cv_.wait_until(lock, stop, until, [] { return false; });
        return !stop.stop_requested();
    }

  private:
    std::mutex mutex_;
    // The _any variant is needed because the plain condition variable has no wait that takes a
    // stop token.
    std::condition_variable_any cv_;
};

// Runs once per process however many services are built, as curl_global_init is not thread-safe in
// every libcurl.
void globalCurlInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lives on the stack of checkForUpdate() and is handed to both curl callbacks by pointer, so it
// must outlast the transfer.
struct Transfer {
    std::string body;
    bool tooLarge = false;
    std::stop_token stop;
};

// The size is tested before appending, so the body never exceeds the limit; exactly MAX_BODY_BYTES
// is still accepted. Returning fewer bytes than were offered makes curl fail the transfer.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t->body.size() + n > UpdateService::MAX_BODY_BYTES) {
        t->tooLarge = true;
        return 0;  // aborts the transfer
    }
    t->body.append(data, n);
    return n;
}

// A non-zero result aborts the transfer, so close() need not wait for the request timeout.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

std::string propertyOrUnknown(const char* name) {
    auto v = ssh::Properties::get(name);
    return v ? *v : std::string("unknown");
}

}  // namespace

std::shared_ptr<UpdateClock> UpdateClock::system() {
    static auto clock = std::make_shared<SystemUpdateClock>();
    return clock;
}

std::string UpdateService::defaultBaseUrl() {
    return "https://" + std::string(build_meta::UPDATE_HOST);
}

UpdateService::UpdateService(std::string currentVersion, std::filesystem::path stateDirectory)
    : UpdateService(std::move(currentVersion), std::move(stateDirectory), Options{}) {}

// cacheFile_ is built from the member because the parameter has been moved from, so
// stateDirectory_ must be declared before it. No thread or request starts here.
UpdateService::UpdateService(std::string currentVersion, std::filesystem::path stateDirectory,
                             Options options)
    : currentVersion_(std::move(currentVersion)),
      stateDirectory_(std::move(stateDirectory)),
      cacheFile_(stateDirectory_ / CACHE_FILE),
      options_(std::move(options)),
      random_(std::random_device{}()) {
    if (!options_.clock) {
        options_.clock = UpdateClock::system();
    }
    globalCurlInit();
}

UpdateService::~UpdateService() {
    close();
}

std::optional<std::string> UpdateService::availableVersion() const {
    auto v = available_.load();
    return v ? std::optional<std::string>(*v) : std::nullopt;
}

// Malformed JSON throws, and both callers run under a catch-all. A missing, non-string or overlong
// version gives nullopt, so {"version": 2} yields nothing. A blank string is returned as it is;
// the callers reject it.
std::optional<std::string> UpdateService::versionFromJson(const std::string& text) {
    auto json = nlohmann::json::parse(text);
    if (!json.is_object()) {
        return std::nullopt;
    }
    auto it = json.find("version");
    if (it == json.end() || !it->is_string()) {
        return std::nullopt;
    }
    auto v = it->get<std::string>();
    if (v.size() > MAX_VERSION_CHARS) {
        return std::nullopt;
    }
    return v;
}

std::string UpdateService::userAgent() const {
    return "Tarnwell SSH MCP " + currentVersion_ + " (" + propertyOrUnknown("os.name") + "; " +
           propertyOrUnknown("os.arch") + "; " + propertyOrUnknown("os.version") + ")";
}

// Draws from 0 to 2j and subtracts j, giving an even spread from -j to +j: with j = 10, a draw of
// 3 becomes -7. The lock is needed because each draw changes the generator.
std::chrono::nanoseconds UpdateService::jitter() {
    const std::int64_t j =
        std::chrono::duration_cast<std::chrono::nanoseconds>(JITTER_SPAN).count();
    std::uniform_int_distribution<std::int64_t> dist(0, 2 * j);
    std::lock_guard lock(randomMutex_);
    return std::chrono::nanoseconds(dist(random_) - j);
}

void UpdateService::loadCachedVersion() {
    try {
        std::error_code ec;
        if (!std::filesystem::exists(cacheFile_, ec)) {
            return;
        }
        // Judged as every state file is: a folder or file another user controls is no cache.
        ssh::SecureFiles::checkPrivateDirectory(stateDirectory_);
        const platform::SecureBytes bytes = ssh::SecureFiles::read(cacheFile_, MAX_BODY_BYTES);
        const std::string text(bytes.begin(), bytes.end());
        auto v = versionFromJson(text);
        if (v && !app::text::isBlank(*v)) {
            available_.store(std::make_shared<const std::string>(*v));
        }
    } catch (...) {
        // an unreadable cache is no cache
    }
}

// Only the first call counts, and none does after close(). With enabled false the cached version
// is still loaded, but a later start(true) will not launch the thread. The cache is read before
// returning, so availableVersion() can answer immediately.
void UpdateService::start(bool enabled) {
    std::lock_guard lock(threadMutex_);
    if (started_ || closed_) {
        return;
    }
    started_ = true;
    loadCachedVersion();
    if (enabled) {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
}

void UpdateService::close() {
    std::jthread thread;
    {
        std::lock_guard lock(threadMutex_);
        closed_ = true;
        // Moved out under the lock but joined outside it, so the mutex is not held during the
        // wait. A second close() finds nothing to join.
        thread = std::move(thread_);
    }
    if (thread.joinable()) {
        thread.request_stop();
        thread.join();
    }
}

UpdateClock::TimePoint UpdateService::firstCheckFromCache() {
    auto now = options_.clock->now();
    struct stat st {};
    if (::stat(cacheFile_.c_str(), &st) != 0) {
        return now;  // no cache (or no way to tell its age): check at once
    }
    auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // If the period were 24 hours, a cache 20 hours old would be due in about 4 hours, while one
    // 30 hours old would be checked now.
    auto due = modified + CHECK_PERIOD +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(jitter());
    return due < now ? now : due;
}

void UpdateService::run(std::stop_token stop) {
    ssh::ThreadNames::setCurrent(THREAD_NAME);
    auto due = firstCheckFromCache();
    while (!stop.stop_requested()) {
        if (!options_.clock->sleepUntil(due, stop)) {
            return;
        }
        // An exception leaving a thread's function would terminate the process. After a failure
        // the next attempt still waits a full period.
        try {
            checkForUpdate(stop);
        } catch (...) {
            // never reported
        }
        due = options_.clock->now() + CHECK_PERIOD +
              std::chrono::duration_cast<std::chrono::system_clock::duration>(jitter());
    }
}

void UpdateService::checkForUpdate(std::stop_token stop) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        return;
    }
    Transfer transfer;
    transfer.stop = stop;
    std::string url = options_.baseUrl + std::string(PATH);
    std::string agent = userAgent();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Accept: application/json");
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
    // Keeps curl from using signals for timeouts, which is unsuitable in a multithreaded process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A redirect is not followed; its 3xx status then fails the range test below.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds(CONNECT_TIMEOUT).count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds(REQUEST_TIMEOUT).count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    // Without this curl never calls the progress callback, and a stop request would go unnoticed
    // during the transfer.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    if (options_.caFile) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, options_.caFile->c_str());
    }
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // curl does not copy the header list, so it may be freed only after the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK || transfer.tooLarge || status < 200 || status > 299 ||
        stop.stop_requested()) {
        return;
    }
    auto v = versionFromJson(transfer.body);
    if (!v || app::text::isBlank(*v)) {
        return;
    }
    // Cached before it is published: if the write throws, available_ keeps its previous value.
    cacheVersion(*v);
    available_.store(std::make_shared<const std::string>(*v));
}

// Written even when the version is unchanged, since the new modification time is what
// firstCheckFromCache() counts from.
void UpdateService::cacheVersion(const std::string& version) {
    ssh::SecureFiles::ensurePrivateDirectory(stateDirectory_);
    ssh::SecureFiles::writeAtomically(cacheFile_, nlohmann::json{{"version", version}}.dump());
}

}  // namespace tarnwell::app
