#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::ssh {

// The RFC 4716 style frame shared by several key files: a begin line, "Name: value" header lines
// (a trailing backslash continues a line), a Base64 body and an end line. One thread at a time:
// reading fills the object's header map.
class Base64EncodedFileFormat {
  public:
    virtual ~Base64EncodedFileFormat() = default;

    // The begin marker occurs and the first end marker stands at position 1 or later.
    static bool isFormatted(std::span<const std::uint8_t> text, std::string_view begin,
                            std::string_view end);

    // The decoded body (empty when the Base64 is rejected); fills the header map. IOException
    // "Incorrect file format!" when the text ends before the body, "Invalid file format!" when
    // it ends inside it.
    std::vector<std::uint8_t> getKeyBlob(std::span<const std::uint8_t> text);
    // A complete framed file: headers broken into pieces of the line width (each but the last
    // ends in a backslash) and the Base64 body in lines of at most 70 characters.
    std::vector<std::uint8_t> formatKey(std::span<const std::uint8_t> blob) const;

    const std::map<std::string, std::string>& getHeaders() const { return headers_; }
    void setHeaderValue(const std::string& name, const std::string& value) {
        headers_[name] = value;
    }
    std::string getHeaderValue(const std::string& name) const;

  protected:
    Base64EncodedFileFormat(std::string begin, std::string end)
        : begin_(std::move(begin)), end_(std::move(end)) {}

  private:
    std::string begin_;
    std::string end_;
    std::map<std::string, std::string> headers_;
    int lineWidth_ = 70;
};

}  // namespace tarnwell::ssh
