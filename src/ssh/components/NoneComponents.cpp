/*
 * Checks the ranges of a packet and then moves its bytes unchanged to the destination.
 */
#include "ssh/components/NoneComponents.h"

#include <cstring>

namespace tarnwell::ssh {

void NoneCipher::transform(std::span<const uint8_t> src, std::size_t srcOffset,
                           std::span<uint8_t> dest, std::size_t destOffset, std::size_t length) {
    if (length == 0) {
        return;
    }
    cipher_detail::checkRanges(src, srcOffset, dest, destOffset, length);
    if (src.data() + srcOffset != dest.data() + destOffset) {
        // memmove, because source and destination may overlap at different offsets of one buffer.
        std::memmove(dest.data() + destOffset, src.data() + srcOffset, length);
    }
}

}  // namespace tarnwell::ssh
