/*
 * Prepares buffers for a cipher transform: checkRanges makes sure that offsets and length fit, and
 * prepareInput resolves partial overlap between input and output. The range check has to run
 * first, because prepareInput forms its pointers untested.
 */
#include "ssh/components/AbstractSshCipher.h"

#include <cstring>
#include <functional>

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh::cipher_detail {

void checkRanges(std::span<const uint8_t> src, std::size_t srcOffset, std::span<uint8_t> dest,
                 std::size_t destOffset, std::size_t length, std::size_t outputExtra) {
    if (srcOffset > src.size() || length > src.size() - srcOffset) {
        throw IllegalStateException("Input buffer of " + std::to_string(src.size()) +
                                    " bytes is too small for requested transform length " +
                                    std::to_string(length));
    }
    // Each subtraction relies on the test before it to keep from wrapping. With 40 bytes, offset 4
    // and length 32, 4 bytes remain, so an outputExtra of 16 throws.
    if (destOffset > dest.size() || length > dest.size() - destOffset ||
        outputExtra > dest.size() - destOffset - length) {
        throw IllegalStateException("Output buffer of " + std::to_string(dest.size()) +
                                    " bytes is too small for requested transform length " +
                                    std::to_string(length));
    }
}

const uint8_t* prepareInput(std::span<const uint8_t> src, std::size_t srcOffset,
                            std::span<uint8_t> dest, std::size_t destOffset, std::size_t length) {
    const uint8_t* in = src.data() + srcOffset;
    uint8_t* out = dest.data() + destOffset;
    // Exact in-place use needs no move.
    if (in == out || length == 0) {
        return in;
    }
    // std::less orders pointers into unrelated arrays, which the built-in < does not guarantee.
    const std::less<const uint8_t*> before;
    // With length 16, input at 0 and output at 4 overlap; output at 16 does not.
    const bool disjoint = !before(in, out + length) || !before(out, in + length);
    if (disjoint) {
        return in;
    }
    // Moving the input onto the output turns partial overlap into exact in-place use. Where the
    // two share bytes, the source is overwritten.
    std::memmove(out, in, length);
    return out;
}

}  // namespace tarnwell::ssh::cipher_detail
