/*
 * Passes SSH payloads through unchanged or through a pair of zlib streams, one per direction. In
 * the zlib class, init must set up a direction before compress or uncompress may use it, and
 * calling it again for that direction starts a fresh stream. Both calls loop over zlib, writing
 * into a member area that grow enlarges up to maximum_. The returned span views that area, so the
 * next call in the same direction overwrites it. Stream state carries over between calls, so
 * packets must be handled in order.
 */
#include "ssh/components/Compression.h"

#include <algorithm>
#include <climits>

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {

namespace {

constexpr std::size_t kInitialArea = 65535;

// The second test subtracts instead of adding, so a huge length cannot wrap round. With 10 bytes,
// start 8 and length 3, 3 exceeds the 2 left and it throws.
void checkRange(std::span<const uint8_t> data, std::size_t start, std::size_t length) {
    if (start > data.size() || length > data.size() - start) {
        throw IllegalArgumentException("Payload range " + std::to_string(start) + "+" +
                                       std::to_string(length) + " exceeds " +
                                       std::to_string(data.size()) + " bytes");
    }
}

}  // namespace

std::span<const uint8_t> NoneCompression::compress(std::span<const uint8_t> data, std::size_t start,
                                                   std::size_t length) {
    checkRange(data, start, length);
    return data.subspan(start, length);
}

std::span<const uint8_t> NoneCompression::uncompress(std::span<const uint8_t> data,
                                                     std::size_t start, std::size_t length) {
    return compress(data, start, length);
}

ZLibCompression::ZLibCompression() : compressed_(kInitialArea), uncompressed_(kInitialArea) {}

ZLibCompression::~ZLibCompression() {
    if (deflating_) {
        deflateEnd(&deflater_);
    }
    if (inflating_) {
        inflateEnd(&inflater_);
    }
}

void ZLibCompression::setMaximumLength(std::size_t maximum) {
    maximum_ = std::max(maximum, kInitialArea);
}

void ZLibCompression::init(int mode, int level) {
    if (mode == COMPRESS_MODE) {
        if (deflating_) {
            // zlib's old state must be released before the struct is overwritten, or it would
            // leak. Clearing the flag keeps the destructor from ending the stream again if
            // deflateInit fails below.
            deflateEnd(&deflater_);
            deflating_ = false;
        }
        deflater_ = z_stream{};
        if (deflateInit(&deflater_, level) != Z_OK) {
            throw IOException("Failed to initialise compression at level " + std::to_string(level));
        }
        deflating_ = true;
    } else if (mode == DECOMPRESS_MODE) {
        if (inflating_) {
            inflateEnd(&inflater_);
            inflating_ = false;
        }
        // A zeroed struct selects zlib's default allocators and gives inflateInit the null next_in
        // it may inspect.
        inflater_ = z_stream{};
        if (inflateInit(&inflater_) != Z_OK) {
            throw IOException(std::string("Failed to initialise decompression"));
        }
        inflating_ = true;
    }
}

// Doubles the area, capped at maximum_: with the defaults the sizes are 65535, 131070, then
// 131328. False means there is no room left to gain.
bool ZLibCompression::grow(std::vector<uint8_t>& area) {
    if (area.size() >= maximum_) {
        return false;
    }
    area.resize(std::min(maximum_, area.size() * 2));
    return true;
}

std::span<const uint8_t> ZLibCompression::compress(std::span<const uint8_t> data, std::size_t start,
                                                   std::size_t length) {
    if (!deflating_) {
        throw IllegalStateException(std::string("Compression used before init"));
    }
    checkRange(data, start, length);
    // avail_in is a uInt, so a longer payload would be cut silently by the cast.
    if (length > UINT_MAX) {
        throw IOException(std::string("Failed to compress."));
    }
    deflater_.next_in = const_cast<Bytef*>(data.data() + start);
    deflater_.avail_in = static_cast<uInt>(length);
    std::size_t used = 0;
    for (;;) {
        // Set anew on each round because grow may move the vector's storage; the offset in used
        // stays valid.
        deflater_.next_out = compressed_.data() + used;
        deflater_.avail_out = static_cast<uInt>(compressed_.size() - used);
        const int rc = deflate(&deflater_, Z_SYNC_FLUSH);
        used = compressed_.size() - deflater_.avail_out;
        // Z_BUF_ERROR means that no progress was possible, which zlib does not treat as fatal.
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            throw IOException(std::string("Failed to compress."));
        }
        // Spare room shows that deflate had nothing more to write. A full area leaves that open,
        // so the loop grows it and asks again.
        if (deflater_.avail_out != 0) {
            break;  // the flush is complete
        }
        if (!grow(compressed_)) {
            throw IOException(std::string("Failed to compress."));
        }
    }
    return std::span<const uint8_t>(compressed_.data(), used);
}

std::span<const uint8_t> ZLibCompression::uncompress(std::span<const uint8_t> data,
                                                     std::size_t start, std::size_t length) {
    if (!inflating_) {
        throw IllegalStateException(std::string("Decompression used before init"));
    }
    checkRange(data, start, length);
    if (length > UINT_MAX) {
        throw IOException(std::string("Failed to uncompress."));
    }
    inflater_.next_in = const_cast<Bytef*>(data.data() + start);
    inflater_.avail_in = static_cast<uInt>(length);
    std::size_t used = 0;
    for (;;) {
        inflater_.next_out = uncompressed_.data() + used;
        inflater_.avail_out = static_cast<uInt>(uncompressed_.size() - used);
        const int rc = inflate(&inflater_, Z_SYNC_FLUSH);
        used = uncompressed_.size() - inflater_.avail_out;
        // Z_BUF_ERROR is left out on purpose: an empty payload gives it with the area untouched,
        // and the loop then ends with zero bytes.
        if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
            const std::string reason = inflater_.msg != nullptr ? inflater_.msg : "data error";
            throw IOException(std::string("Failed to uncompress."),
                              std::make_exception_ptr(IOException(reason)));
        }
        if (rc == Z_STREAM_END || inflater_.avail_out != 0) {
            break;
        }
        if (!grow(uncompressed_)) {
            // The area is full at the maximum: the payload fits only if nothing more comes out
            // (what is left of the input may be just the packet's empty flush block).
            uint8_t probe;
            inflater_.next_out = &probe;
            inflater_.avail_out = 1;
            // This call also consumes the leftover input. The next packet replaces next_in, so
            // anything unread here would be lost to the stream.
            const int last = inflate(&inflater_, Z_SYNC_FLUSH);
            if (inflater_.avail_out == 0 || last == Z_DATA_ERROR || last == Z_NEED_DICT ||
                last == Z_MEM_ERROR || last == Z_STREAM_ERROR) {
                throw IOException(std::string("Failed to uncompress."));
            }
            break;
        }
    }
    return std::span<const uint8_t>(uncompressed_.data(), used);
}

}  // namespace tarnwell::ssh
