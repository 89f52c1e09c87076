#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwell::ssh {

// The bytes of an HTTP head being read: a view with a read position. The HTTP proxy handshake
// parses the head of the proxy's answer through it.
class HttpHeadBuffer {
  public:
    explicit HttpHeadBuffer(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

    bool hasRemaining() const noexcept { return position_ < bytes_.size(); }
    std::uint8_t get() noexcept { return bytes_[position_++]; }
    std::size_t position() const noexcept { return position_; }
    std::size_t size() const noexcept { return bytes_.size(); }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// A start line and a table of header fields. Names stored by the parser are lower case; lookups
// ignore case. Fields keep the order in which they were first stored.
class HttpHeader {
  public:
    virtual ~HttpHeader() = default;

    const std::string& getStartLine() const noexcept { return startLine_; }
    void setStartLine(std::string line) { startLine_ = std::move(line); }

    // Stores the field, replacing one of the same name (compared ignoring case).
    void setHeaderField(std::string name, std::string value);
    // The value of the first field whose name equals `name` ignoring case.
    std::optional<std::string> getHeaderField(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& fields() const noexcept {
        return fields_;
    }

    // The start line, CR LF, "name: value" CR LF for each field, and a final CR LF.
    std::string toString() const;

    // The next line of the buffer, up to the next LF (not included); CR bytes are dropped and
    // each other byte becomes the character of its value. Throws EOFException "Unexpected EOF
    // during HTTP header read" when the buffer ends before an LF.
    static std::string readLine(HttpHeadBuffer& buffer);

    // Reads the header block up to its empty line into a new field table. Throws EOFException
    // "Unexpected EOF whilst reading HTTP Headers" when the buffer ends first, IOException for a
    // corrupt field line.
    void processHeaderFields(HttpHeadBuffer& buffer);
    // Stores one header line; a line beginning with a space or tab continues `previousName`'s
    // value. Returns the name the line was stored under.
    std::optional<std::string> processNextLine(const std::string& line,
                                               const std::optional<std::string>& previousName);

  protected:
    // Overwrites the stored values before they are dropped (they may hold credentials).
    void wipeFields() noexcept;

  private:
    std::string startLine_;
    std::vector<std::pair<std::string, std::string>> fields_;
};

// An outgoing request head.
class HttpRequest : public HttpHeader {
  public:
    ~HttpRequest() override { wipeFields(); }

    // "Proxy-Authorization: Basic " + Base64 of the UTF-8 of "user:password".
    void setBasicAuthentication(std::string_view user, std::string_view password);
};

// An incoming response head: the start line split into version, status and reason (the reason's
// first word only).
class HttpResponse : public HttpHeader {
  public:
    // Reads the start line (skipping blank lines) and the header block. Throws IOException
    // "Failed to read HTTP repsonse header" for a start line of fewer than three words, "Failed
    // to read HTTP resposne header" for a status that is not a number, and the EOF and field
    // errors of the readers.
    void process(HttpHeadBuffer& buffer);
    void processResponse();

    const std::string& getVersion() const noexcept { return version_; }
    std::int32_t getStatus() const noexcept { return status_; }
    const std::string& getReason() const noexcept { return reason_; }

  private:
    std::string version_;
    std::int32_t status_ = 0;
    std::string reason_;
};

// True when the bytes so far are at least 5 long and end with CR LF CR LF.
bool isHTTPResponseComplete(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace tarnwell::ssh
