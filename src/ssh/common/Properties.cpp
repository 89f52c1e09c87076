/*
 * Keeps one process-wide map of string properties behind a reader-writer lock. The map is built on
 * first access from the environment, the passwd entry of the effective user and uname, and each
 * accessor reaches it through store(). Readers take the lock shared and return copies, so no
 * reference into the map escapes it. parseArguments feeds command-line definitions through set(),
 * so they override the seeded values.
 */
#include "ssh/common/Properties.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

namespace tarnwell::ssh {

namespace {

struct Store {
    std::shared_mutex lock;
    std::map<std::string, std::string, std::less<>> values;

    Store() {
        const char* home = std::getenv("HOME");
        std::string userName;
        if (struct passwd* pw = getpwuid(geteuid())) {
            // An empty HOME counts as unset, and the passwd directory replaces it. pw_dir is only
            // borrowed here; it is copied when stored in the map below.
            if (!home || !*home) {
                home = pw->pw_dir;
            }
            if (pw->pw_name) {
                userName = pw->pw_name;
            }
        }
        // USER is consulted only when the passwd lookup gave no name, so the account's own entry
        // wins.
        if (userName.empty()) {
            if (const char* u = std::getenv("USER")) {
                userName = u;
            }
        }
        values["user.home"] = home ? home : "";
        std::error_code ec;
        // The error_code overload does not throw when the working directory cannot be determined;
        // user.dir is then empty.
        values["user.dir"] = std::filesystem::current_path(ec).string();
        values["user.name"] = userName;
        struct utsname un {};
        if (uname(&un) == 0) {
            values["os.name"] = un.sysname;
            values["os.arch"] = un.machine;
            values["os.version"] = un.release;
        }
    }
};

Store& store() {
    // A function-local static is initialised once, even when several threads make the first call
    // together.
    static Store s;
    return s;
}

}  // namespace

namespace Properties {

std::optional<std::string> get(std::string_view key) {
    Store& s = store();
    std::shared_lock lock(s.lock);
    auto it = s.values.find(key);
    if (it == s.values.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::string get(std::string_view key, std::string_view defaultValue) {
    auto v = get(key);
    return v ? *v : std::string(defaultValue);
}

bool isTrue(std::string_view key) {
    const auto value = get(key);
    if (!value || value->size() != 4) {
        return false;
    }
    std::string lower = *value;
    for (auto& c : lower) {
        // tolower is undefined for negative values other than EOF, hence the cast through unsigned
        // char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower == "true";
}

bool contains(std::string_view key) {
    Store& s = store();
    std::shared_lock lock(s.lock);
    return s.values.find(key) != s.values.end();
}

void set(std::string_view key, std::string_view value) {
    Store& s = store();
    std::unique_lock lock(s.lock);
    s.values.insert_or_assign(std::string(key), std::string(value));
}

void remove(std::string_view key) {
    Store& s = store();
    std::unique_lock lock(s.lock);
    auto it = s.values.find(key);
    if (it != s.values.end()) {
        s.values.erase(it);
    }
}

std::map<std::string, std::string> snapshot() {
    Store& s = store();
    std::shared_lock lock(s.lock);
    // Built from iterators because the stored map has a different comparator type from the
    // returned one.
    return {s.values.begin(), s.values.end()};
}

std::vector<std::string> parseArguments(const std::vector<std::string>& args) {
    std::vector<std::string> rest;
    for (const std::string& arg : args) {
        if (arg.compare(0, 2, "-D") == 0) {
            std::string_view body = std::string_view(arg).substr(2);
            size_t eq = body.find('=');
            // Only the first '=' splits, so "-Da=b=c" sets a to "b=c". Without one, eq is npos and
            // substr takes the whole body as the name.
            std::string_view name = body.substr(0, eq);
            if (!name.empty()) {
                set(name, eq == std::string_view::npos ? std::string_view() : body.substr(eq + 1));
            }
            continue;
        }
        rest.push_back(arg);
    }
    return rest;
}

}  // namespace Properties

}  // namespace tarnwell::ssh
