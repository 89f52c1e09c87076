#include "oauth/FormOAuthAuthorizationProvider.h"

#include <openssl/crypto.h>

#include "ssh/common/Exceptions.h"

namespace tarnwell::oauth {

FormOAuthAuthorizationProvider::FormOAuthAuthorizationProvider(std::string_view password) {
    if (password.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) {
        throw ssh::IllegalArgumentException(std::string("OAuth form password cannot be blank"));
    }
    password_.assign(password.begin(), password.end());
}

bool FormOAuthAuthorizationProvider::passwordMatches(std::string_view supplied) const {
    // Compare over the configured length whatever the supplied length; a length mismatch fails
    // after the same amount of work.
    unsigned char diff = supplied.size() == password_.size() ? 0 : 1;
    platform::SecureBytes padded(password_.size(), 0);
    for (std::size_t i = 0; i < padded.size() && i < supplied.size(); ++i) {
        padded[i] = static_cast<std::uint8_t>(supplied[i]);
    }
    diff |= CRYPTO_memcmp(padded.data(), password_.data(), password_.size()) == 0 ? 0 : 1;
    return diff == 0;
}

}  // namespace tarnwell::oauth
