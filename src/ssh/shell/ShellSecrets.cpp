#include "ssh/shell/ShellSecrets.h"

#include <algorithm>

namespace tarnwell::ssh {

void ShellSecrets::add(std::span<const std::uint8_t> secret) {
    if (secret.empty()) {
        return;
    }
    platform::SecureString kept(
        std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()));
    std::lock_guard lock(mutex_);
    for (const auto& s : secrets_) {
        if (s == kept) {
            return;
        }
    }
    secrets_.push_back(std::move(kept));
}

void ShellSecrets::mask(std::string& text, bool tail) const {
    static constexpr std::string_view MASK = "********";
    std::lock_guard lock(mutex_);
    for (const auto& secret : secrets_) {
        const std::string_view s = secret.view();
        for (std::size_t at = text.find(s); at != std::string::npos;
             at = text.find(s, at + MASK.size())) {
            text.replace(at, s.size(), MASK);
        }
        if (tail) {
            for (std::size_t n = std::min(s.size() - 1, text.size()); n > 0; --n) {
                if (std::string_view(text).substr(text.size() - n) == s.substr(0, n)) {
                    text.replace(text.size() - n, n, MASK);
                    break;
                }
            }
        }
    }
}

}  // namespace tarnwell::ssh
