/*
 * Remembers typed secrets and blanks them out of text. Masking first marks the bytes to hide for
 * each secret, then rebuilds the text in one pass, so overlapping finds from different secrets
 * merge. One mutex guards the list for both adding and masking.
 */
#include "ssh/shell/ShellSecrets.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <unordered_set>

namespace tarnwell::ssh {

void ShellSecrets::add(std::span<const std::uint8_t> secret) {
    // mask relies on no stored secret being empty: its size() - 1 would wrap around.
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
    // Held throughout, as the views in runs point into the stored secrets.
    std::lock_guard lock(mutex_);
    if (secrets_.empty() || text.empty()) {
        return;
    }
    const std::string_view view(text);
    std::vector<bool> hidden(text.size(), false);
    bool any = false;
    auto hide = [&](std::size_t at, std::size_t n) {
        std::fill_n(hidden.begin() + static_cast<std::ptrdiff_t>(at), n, true);
        any = true;
    };
    for (const auto& secret : secrets_) {
        const std::string_view s = secret.view();
        const std::size_t k = std::min(RUN, s.size());
        if (text.size() >= k) {
            std::unordered_set<std::string_view> runs;
            std::array<bool, 256> starts{};
            for (std::size_t i = 0; i + k <= s.size(); ++i) {
                runs.insert(s.substr(i, k));
                starts[static_cast<unsigned char>(s[i])] = true;
            }
            // With the secret abcdefgh and the text xbcdefghy, the runs at 1 and 2 match, bytes 1
            // to 7 are hidden and the result is x********y. The starts table spares most positions
            // a hash lookup.
            for (std::size_t i = 0; i + k <= text.size(); ++i) {
                if (starts[static_cast<unsigned char>(text[i])] && runs.count(view.substr(i, k))) {
                    hide(i, k);
                }
            }
        }
        if (tail) {
            // Longest start first, so the shorter ones need no look. The whole secret is left out
            // because the runs above find it.
            for (std::size_t n = std::min(s.size() - 1, text.size()); n > 0; --n) {
                if (view.substr(text.size() - n) == s.substr(0, n)) {
                    hide(text.size() - n, n);
                    break;
                }
            }
        }
    }
    if (!any) {
        return;
    }
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (!hidden[i]) {
            shown.push_back(text[i++]);
            continue;
        }
        shown += MASK;
        while (i < text.size() && hidden[i]) {
            ++i;
        }
    }
    // Wiped before the assignment, which may free the old buffer with the secret still in it.
    OPENSSL_cleanse(text.data(), text.size());
    text = std::move(shown);
}

}  // namespace tarnwell::ssh
