#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tarnwell::ssh {

// Called with the full path of a changed file.
using FileWatchingCallback = std::function<void(const std::filesystem::path& changed)>;

// The process's one file-change watcher: a thread named "FileWatchingService" that waits on the
// operating system's change notification (inotify) for the folders of registered files and
// calls a file's callback when that file is written (closed after writing) or moved into place,
// at most once per file for each batch of notifications. A callback that throws is reported on
// standard error and the watcher goes on.
class FileWatchingService {
  public:
    // The watcher, created and started at the first call together with an exit hook that stops
    // it. Throws IOException when the change notification cannot be created.
    static FileWatchingService& getInstance();

    // Watches `file`'s folder and stores `callback` under the absolute form of `file`, replacing
    // an earlier one. Throws IOException when the folder cannot be watched.
    void registerFile(const std::filesystem::path& file, FileWatchingCallback callback);
    // Removes the callback of `file`; returns once a call of it in progress has returned. Must
    // not be called from inside that callback.
    void unregisterFile(const std::filesystem::path& file);

    // Calls the callback stored under `changed`, if any.
    void doOnChange(const std::filesystem::path& changed);

    // Stops the thread and closes the change notification; later registrations fail. Waits
    // for a callback in progress to return. Idempotent.
    void stopThread();
    bool isRunning() const noexcept { return !stopped_.load(); }

    FileWatchingService(const FileWatchingService&) = delete;
    FileWatchingService& operator=(const FileWatchingService&) = delete;
    ~FileWatchingService();

  private:
    FileWatchingService();
    void run(std::stop_token stop);
    void handleEvents(const char* buffer, size_t length);

    std::atomic<bool> stopped_{false};
    int notifyFd_ = -1;
    int wakeFd_ = -1;
    std::mutex mutex_;  // guards callbacks_ and folders_
    std::map<std::string, std::shared_ptr<FileWatchingCallback>> callbacks_;
    std::map<int, std::filesystem::path> folders_;  // watch descriptor -> folder
    std::mutex deliveryMutex_;                      // held while a callback runs
    std::mutex stopMutex_;
    std::jthread thread_;
    std::thread::id threadId_;  // fixed at construction, so it can be read without a lock
};

}  // namespace tarnwell::ssh
