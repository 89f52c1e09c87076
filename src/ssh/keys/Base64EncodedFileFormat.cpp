/*
 * Converts between a binary key blob and a text file framed by the begin and end lines given to
 * the constructor. Reading goes strictly forward through one line reader: text before the begin
 * line is skipped, header lines go into the object's map, and the rest is joined as Base64 until
 * the end line. Writing runs the same layout in reverse from the same map. Reading never clears
 * that map, so headers set earlier or read from a previous file stay unless the new file has the
 * same name.
 */
#include "ssh/keys/Base64EncodedFileFormat.h"

#include <optional>

#include "ssh/common/Base64.h"
#include "ssh/common/EncodingUtils.h"
#include "ssh/common/Exceptions.h"
#include "ssh/keys/SshKeyUtils.h"

namespace tarnwell::ssh {

namespace {

constexpr std::size_t kBodyWidth = 70;

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Lines ended by LF, CR or CR LF.
class LineReader {
  public:
    explicit LineReader(std::string text) : text_(std::move(text)) {}
    std::optional<std::string> next() {
        // Text that ends in a line break gives no extra empty line, while two LFs in a row do give
        // one.
        if (pos_ >= text_.size()) {
            return std::nullopt;
        }
        const std::size_t end = text_.find_first_of("\r\n", pos_);
        if (end == std::string::npos) {
            std::string line = text_.substr(pos_);
            pos_ = text_.size();
            return line;
        }
        std::string line = text_.substr(pos_, end - pos_);
        pos_ = end + 1;
        // A CR LF pair counts as one break: in "a\r\nb" the CR is at 1, pos_ becomes 2, finds the
        // LF there and moves to 3, so the next line is "b".
        if (text_[end] == '\r' && pos_ < text_.size() && text_[pos_] == '\n') {
            ++pos_;
        }
        return line;
    }

  private:
    std::string text_;
    std::size_t pos_ = 0;
};

}  // namespace

bool Base64EncodedFileFormat::isFormatted(std::span<const std::uint8_t> text,
                                          std::string_view begin, std::string_view end) {
    const std::string s = EncodingUtils::getUTF8String(text);
    if (s.find(begin) == std::string::npos) {
        return false;
    }
    const std::size_t at = s.find(end);
    return at != std::string::npos && at >= 1;
}

std::string Base64EncodedFileFormat::getHeaderValue(const std::string& name) const {
    const auto it = headers_.find(name);
    return it == headers_.end() ? std::string() : it->second;
}

std::vector<std::uint8_t> Base64EncodedFileFormat::getKeyBlob(std::span<const std::uint8_t> text) {
    LineReader lines(EncodingUtils::getUTF8String(text));
    const IOException incorrect(std::string("Incorrect file format!"));
    while (true) {
        auto line = lines.next();
        if (!line) {
            throw incorrect;
        }
        if (endsWith(SshKeyUtils::trim(*line), begin_)) {
            break;
        }
    }
    std::string body;
    while (true) {
        auto next = lines.next();
        if (!next) {
            throw incorrect;
        }
        std::string line = SshKeyUtils::trim(*next);
        const std::size_t colon = line.find(": ");
        // The first line without ": " is already body text and must be kept. Base64 has no colon,
        // so it can't pass for a header.
        if (colon == std::string::npos || colon < 1) {
            body = line;
            break;
        }
        // Joining changes the tail only, so colon stays valid: "Comment: ab\" followed by "cd" is
        // stored as "abcd".
        while (!line.empty() && line.back() == '\\') {
            line.pop_back();
            auto more = lines.next();
            if (!more) {
                throw incorrect;
            }
            line += SshKeyUtils::trim(*more);
        }
        headers_[line.substr(0, colon)] = line.substr(colon + 2);
    }
    while (true) {
        auto next = lines.next();
        if (!next) {
            throw IOException(std::string("Invalid file format!"));
        }
        const std::string line = SshKeyUtils::trim(*next);
        if (endsWith(line, end_)) {
            break;
        }
        body += line;
    }
    auto blob = Base64::decode(body);
    return blob ? std::move(*blob) : std::vector<std::uint8_t>();
}

std::vector<std::uint8_t> Base64EncodedFileFormat::formatKey(
    std::span<const std::uint8_t> blob) const {
    std::string out = begin_ + "\n";
    const std::size_t width = static_cast<std::size_t>(lineWidth_);
    for (const auto& [name, value] : headers_) {
        const std::string header = name + ": " + value;
        // With width 70, a 150-character header gives pieces of 70, 70 and 10; the first two also
        // get a backslash, making 71.
        for (std::size_t at = 0; at < header.size(); at += width) {
            out += header.substr(at, width);
            if (at + width < header.size()) {
                out += "\\";
            }
            out += "\n";
        }
    }
    // RFC 4716 allows 72 bytes a line; the encoder gives one line, broken here.
    // An empty blob still gets its (empty) body line, so that the end line is read as the end.
    const std::string base64 = Base64::encodeBytes(blob, false);
    std::size_t at = 0;
    do {
        out += base64.substr(at, kBodyWidth);
        out += "\n";
        at += kBodyWidth;
    } while (at < base64.size());
    out += end_ + "\n";
    return std::vector<std::uint8_t>(out.begin(), out.end());
}

}  // namespace tarnwell::ssh
