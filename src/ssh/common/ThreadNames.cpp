/*
 * Each thread's name lives in thread-local storage, so setting and reading it takes no lock; the
 * one thing threads share is the atomic counter that numbers unnamed threads.
 */
#include "ssh/common/ThreadNames.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace tarnwell::ssh::ThreadNames {

namespace {

thread_local std::string t_name;
std::atomic<unsigned> g_counter{0};

}  // namespace

void setCurrent(std::string_view name) {
    t_name.assign(name);
    // pthread_setname_np refuses a longer name outright instead of cutting it, hence the shortened
    // copy.
    std::string kernel(name.substr(0, 15));
    pthread_setname_np(pthread_self(), kernel.c_str());
}

const std::string& current() {
    if (t_name.empty()) {
        // On Linux the first thread's id equals the process id.
        if (::syscall(SYS_gettid) == ::getpid()) {
            t_name = "main";
        } else {
            t_name = "Thread-" + std::to_string(g_counter.fetch_add(1, std::memory_order_relaxed));
        }
    }
    return t_name;
}

}  // namespace tarnwell::ssh::ThreadNames
