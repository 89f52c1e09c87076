/*
 * Converts names between the program's UTF-8 strings and the charset used on the wire. Writing
 * first checks that the input is well-formed, then either copies the bytes unchanged or encodes
 * them and decodes the result to prove that nothing was lost. Both checks come before the write to
 * the output, so a refused name leaves the writer untouched. Reading hands the charset straight to
 * the reader.
 */
#include "ssh/sftp/SftpCharset.h"

#include <cstdint>
#include <vector>

#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/EncodingUtils.h"
#include "ssh/sftp/SftpStatusException.h"

namespace tarnwell::ssh::SftpCharset {

bool isValidUtf8(std::string_view text) noexcept {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const auto b0 = static_cast<uint8_t>(text[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        // The lead byte gives the sequence length and its payload bits. A stray continuation byte
        // such as 0x80, or a byte from 0xF8 up, matches no pattern and ends in refusal.
        if ((b0 & 0xE0) == 0xC0) {
            len = 2;
            cp = b0 & 0x1F;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3;
            cp = b0 & 0x0F;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4;
            cp = b0 & 0x07;
        } else {
            return false;
        }
        // Comparing with the remaining length keeps text[i + k] in range; a sequence cut off at
        // the end is malformed.
        if (n - i < len) return false;
        for (size_t k = 1; k < len; ++k) {
            const auto b = static_cast<uint8_t>(text[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        // Overlong forms, surrogates and values beyond Unicode.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            return false;
        }
        i += len;
    }
    return true;
}

namespace {

[[noreturn]] void refuse(std::string_view text, std::string_view charset) {
    throw SftpStatusException(SftpStatusException::SSH_FX_INVALID_FILENAME,
                              "The name \"" + EncodingUtils::getUTF8String(
                                                  {reinterpret_cast<const uint8_t*>(text.data()),
                                                   text.size()}) +
                                  "\" cannot be encoded in " + std::string(charset));
}

}  // namespace

void writeString(ByteArrayWriter& out, std::string_view text, std::string_view charset) {
    if (!isValidUtf8(text)) refuse(text, charset);
    if (EncodingUtils::isUtf8(charset)) {
        out.writeBinaryString({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
        return;
    }
    // If the charset lacks a character, the substitute decodes to something other than the
    // original text, and the comparison below catches it.
    std::vector<uint8_t> bytes = EncodingUtils::encode(text, charset);
    // The converters substitute what they cannot hold; a name must come back unchanged.
    if (EncodingUtils::decode(bytes, charset) != text) refuse(text, charset);
    out.writeBinaryString(bytes);
}

std::string readString(ByteArrayReader& in, std::string_view charset) {
    return in.readString(charset);
}

}  // namespace tarnwell::ssh::SftpCharset
