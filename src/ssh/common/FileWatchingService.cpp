/*
 * Calls a registered callback when a writer closes its file or another file is moved onto its
 * name. One background thread polls an inotify descriptor and an eventfd, turns events into full
 * paths and looks them up in callbacks_. mutex_ guards the two maps and is released before a
 * callback runs, while deliveryMutex_ is held during the call so that unregisterFile can wait for
 * it. stopThread wakes the thread through the eventfd, lets it end and closes both descriptors.
 */
#include "ssh/common/FileWatchingService.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "ssh/common/DefaultLoggerContext.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/ExitHooks.h"
#include "ssh/common/ThreadNames.h"

namespace tarnwell::ssh {
namespace {

// A file is "modified" once its writer has closed it, or when another file is moved onto its
// name (how editors and atomic writers replace a file); partial writes are not reported.
constexpr uint32_t kEvents = IN_CLOSE_WRITE | IN_MOVED_TO;
// Bounds every wait even if the wake-up signal were lost.
constexpr int kPollMillis = 1000;

// Registered paths and event paths are matched as text, so both need one spelling:
// /etc/app/../app/x.conf becomes /etc/app/x.conf. Symbolic links are not resolved.
std::filesystem::path absoluteOf(const std::filesystem::path& p) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(p, ec);
    return ec ? p : absolute.lexically_normal();
}

void report(const std::string& text) {
    (void)std::fwrite(text.data(), 1, text.size(), stderr);
    (void)std::fflush(stderr);
}

}  // namespace

FileWatchingService& FileWatchingService::getInstance() {
    // Never destroyed: callbacks and the exit hook may still reach it while statics go away.
    static FileWatchingService* instance = [] {
        auto* created = new FileWatchingService();
        ExitHooks::add("FileWatchingService", [created] { created->stopThread(); });
        return created;
    }();
    return *instance;
}

FileWatchingService::FileWatchingService() {
    notifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notifyFd_ < 0) {
        throw IOException(std::string("Cannot create the file change notification: ") +
                          std::strerror(errno));
    }
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        const int error = errno;
        ::close(notifyFd_);
        throw IOException(std::string("Cannot create the watcher's wake-up event: ") +
                          std::strerror(error));
    }
    // Started last, because run polls both descriptors at once.
    thread_ = std::jthread([this](std::stop_token stop) {
        ThreadNames::setCurrent("FileWatchingService");
        run(stop);
    });
    // Kept apart from thread_, whose own id is empty after a join or detach.
    threadId_ = thread_.get_id();
}

FileWatchingService::~FileWatchingService() {
    stopThread();
}

void FileWatchingService::registerFile(const std::filesystem::path& file,
                                       FileWatchingCallback callback) {
    const std::filesystem::path absolute = absoluteOf(file);
    const std::filesystem::path folder = absolute.parent_path();
    std::lock_guard lock(mutex_);
    // stopThread sets stopped_ before it takes mutex_ to close the descriptors, so false here
    // means notifyFd_ stays open until this lock is released.
    if (stopped_.load()) {
        throw IOException(std::string("The file watcher has stopped"));
    }
    // The folder is watched, not the file, because a watch on a file stays with the old inode when
    // another is moved onto the name. Files in one folder share a watch: inotify returns the same
    // number for it again.
    const int wd = ::inotify_add_watch(notifyFd_, folder.c_str(), kEvents | IN_ONLYDIR);
    if (wd < 0) {
        throw IOException("Cannot watch " + folder.string() + ": " + std::strerror(errno));
    }
    // An event may arrive before this entry exists; handleEvents needs mutex_ to look it up, so it
    // waits.
    folders_[wd] = folder;
    callbacks_[absolute.string()] = std::make_shared<FileWatchingCallback>(std::move(callback));
}

void FileWatchingService::unregisterFile(const std::filesystem::path& file) {
    {
        std::lock_guard lock(mutex_);
        callbacks_.erase(absoluteOf(file).string());
    }
    // A callback already picked up finishes before the caller may destroy what it uses.
    if (std::this_thread::get_id() != threadId_) {
        // Taking the lock is the whole wait, since doOnChange holds it until the callback returns.
        // mutex_ is released first because doOnChange takes the two in the opposite order. The
        // watcher thread skips this, so a callback can unregister its own file without deadlock.
        std::lock_guard delivery(deliveryMutex_);
    }
}

void FileWatchingService::doOnChange(const std::filesystem::path& changed) {
    std::shared_ptr<FileWatchingCallback> callback;
    // Taken before the lookup; otherwise unregisterFile could return between the lookup and the
    // call.
    std::lock_guard delivery(deliveryMutex_);
    {
        std::lock_guard lock(mutex_);
        const auto found = callbacks_.find(changed.string());
        if (found == callbacks_.end()) {
            return;
        }
        // The shared copy keeps the function alive if its entry is erased or replaced during the
        // call.
        callback = found->second;
    }
    try {
        (*callback)(changed);
    } catch (const std::exception& e) {
        // One failed reload must not end the watching: report it and go on.
        report("File change handler failed for " + changed.string() + "\n" +
               DefaultLoggerContext::formatFailure(e));
    } catch (...) {
        report("File change handler failed for " + changed.string() + "\n");
    }
}

void FileWatchingService::run(std::stop_token stop) {
    std::vector<char> buffer(64 * 1024);
    while (!stop.stop_requested() && !stopped_.load()) {
        pollfd fds[2] = {{notifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, kPollMillis);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            report(std::string("File watcher stopped: ") + std::strerror(errno) + "\n");
            return;
        }
        if (ready == 0 || (fds[0].revents & POLLIN) == 0) {
            continue;
        }
        // The descriptor is non-blocking, so reading goes on until the queue is empty and read
        // fails.
        for (;;) {
            const ssize_t n = ::read(notifyFd_, buffer.data(), buffer.size());
            if (n <= 0) {
                break;
            }
            handleEvents(buffer.data(), static_cast<size_t>(n));
            // If a callback stopped the service from this thread, notifyFd_ is already closed and
            // must not be read again.
            if (stop.stop_requested()) {
                return;
            }
        }
    }
}

void FileWatchingService::handleEvents(const char* data, size_t length) {
    // Coalesce a batch: each changed file is reported once, in the order first seen.
    std::vector<std::filesystem::path> changed;
    std::set<std::string> seen;
    size_t offset = 0;
    while (offset + sizeof(inotify_event) <= length) {
        inotify_event event;
        // Copied out because the byte buffer promises no alignment for the struct.
        std::memcpy(&event, data + offset, sizeof event);
        // len counts the name with its zero padding. For app.conf it is 16, so the record takes 16
        // + 16 = 32 bytes, and strnlen below cuts the name back to 8.
        const size_t total = sizeof(inotify_event) + event.len;
        if (offset + total > length) {
            break;
        }
        const char* name = data + offset + sizeof(inotify_event);
        offset += total;
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            continue;
        }
        std::filesystem::path folder;
        {
            std::lock_guard lock(mutex_);
            if ((event.mask & IN_IGNORED) != 0) {
                // The folder is gone (or unwatched); nothing more will come from it.
                folders_.erase(event.wd);
                continue;
            }
            const auto found = folders_.find(event.wd);
            if (found == folders_.end()) {
                continue;
            }
            folder = found->second;
        }
        if ((event.mask & kEvents) == 0 || event.len == 0) {
            continue;
        }
        const std::filesystem::path full = folder / std::string(name, ::strnlen(name, event.len));
        if (seen.insert(full.string()).second) {
            changed.push_back(full);
        }
    }
    // Callbacks run after the batch is parsed and with mutex_ free, so they may register files
    // themselves.
    for (const auto& path : changed) {
        doOnChange(path);
    }
}

void FileWatchingService::stopThread() {
    std::lock_guard stopLock(stopMutex_);
    // A second caller waits on stopMutex_ until the first has finished, then returns here.
    if (stopped_.exchange(true)) {
        return;
    }
    thread_.request_stop();
    // Ends the poll at once instead of after up to a second.
    const uint64_t one = 1;
    (void)::write(wakeFd_, &one, sizeof one);
    // A callback may be the caller, and a thread cannot join itself, so in that case it is
    // detached and ends on its own.
    if (thread_.joinable() && std::this_thread::get_id() != threadId_) {
        thread_.join();
    } else if (thread_.joinable()) {
        thread_.detach();
    }
    // Taken after the join, because a callback still running may need mutex_ to finish.
    std::lock_guard lock(mutex_);
    ::close(notifyFd_);
    ::close(wakeFd_);
    notifyFd_ = -1;
    wakeFd_ = -1;
    folders_.clear();
}

}  // namespace tarnwell::ssh
