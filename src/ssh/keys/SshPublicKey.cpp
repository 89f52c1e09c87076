/*
 * Hashes text in unsigned arithmetic, where overflow wraps; "ab" gives 31 * 97 + 98 = 3105.
 */
#include "ssh/keys/SshPublicKey.h"

namespace tarnwell::ssh {

int32_t stringHashCode(std::string_view text) noexcept {
    uint32_t h = 0;
    for (unsigned char c : text) {
        h = 31u * h + c;
    }
    return static_cast<int32_t>(h);
}

}  // namespace tarnwell::ssh
