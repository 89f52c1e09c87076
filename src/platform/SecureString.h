#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SecureBytes.h"

namespace tarnwell::platform {

// Text that holds a secret (a password, a passphrase): its characters live in memory that is
// wiped when the text is destroyed, reassigned or grows. Unlike std::string it has no inline
// buffer that would escape the wipe. Equality is constant-time in the contents.
class SecureString {
  public:
    SecureString() = default;
    SecureString(std::string_view text) : chars_(text.begin(), text.end()) {}  // NOLINT
    SecureString(const char* text) : SecureString(std::string_view(text)) {}   // NOLINT
    // Takes the text and wipes the source, so no plain copy of the secret stays behind.
    static SecureString take(std::string& text) {
        SecureString out(text);
        OPENSSL_cleanse(text.data(), text.size());
        text.clear();
        return out;
    }

    SecureString(const SecureString&) = default;
    SecureString& operator=(const SecureString&) = default;
    SecureString(SecureString&& other) noexcept = default;
    SecureString& operator=(SecureString&& other) noexcept = default;
    ~SecureString() = default;  // the allocator wipes

    std::string_view view() const noexcept { return {chars_.data(), chars_.size()}; }
    std::span<const std::uint8_t> bytes() const noexcept {
        return {reinterpret_cast<const std::uint8_t*>(chars_.data()), chars_.size()};
    }
    std::size_t size() const noexcept { return chars_.size(); }
    bool empty() const noexcept { return chars_.empty(); }
    void clear() noexcept {
        OPENSSL_cleanse(chars_.data(), chars_.size());
        chars_.clear();
    }

    friend bool operator==(const SecureString& a, const SecureString& b) noexcept {
        return a.size() == b.size() && CRYPTO_memcmp(a.chars_.data(), b.chars_.data(), a.size()) == 0;
    }

  private:
    std::vector<char, WipingAllocator<char>> chars_;
};

}  // namespace tarnwell::platform
