#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwell::mcp {

// Header fields as the client sent them: names compare case-insensitively (ASCII), values are
// kept byte for byte, neither trimmed nor percent-decoded.
class HttpHeaders {
  public:
    using Field = std::pair<std::string, std::string>;

    static bool nameEquals(std::string_view a, std::string_view b) noexcept {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            unsigned char x = static_cast<unsigned char>(a[i]);
            unsigned char y = static_cast<unsigned char>(b[i]);
            if (x >= 'A' && x <= 'Z')
                x = static_cast<unsigned char>(x + 32);
            if (y >= 'A' && y <= 'Z')
                y = static_cast<unsigned char>(y + 32);
            if (x != y)
                return false;
        }
        return true;
    }

    // Appends a field; an existing one of the same name stays.
    void add(std::string name, std::string value) {
        fields_.emplace_back(std::move(name), std::move(value));
    }
    // Replaces every field of that name with one.
    void set(std::string name, std::string value) {
        erase(name);
        add(std::move(name), std::move(value));
    }
    void erase(std::string_view name) {
        std::erase_if(fields_, [&](const Field& f) { return nameEquals(f.first, name); });
    }
    // The first field of that name; the view lives as long as the headers are unchanged.
    std::optional<std::string_view> get(std::string_view name) const {
        for (const auto& f : fields_) {
            if (nameEquals(f.first, name))
                return std::string_view(f.second);
        }
        return std::nullopt;
    }
    std::vector<std::string_view> getAll(std::string_view name) const {
        std::vector<std::string_view> out;
        for (const auto& f : fields_) {
            if (nameEquals(f.first, name))
                out.emplace_back(f.second);
        }
        return out;
    }
    bool has(std::string_view name) const { return get(name).has_value(); }
    std::size_t size() const noexcept { return fields_.size(); }
    const std::vector<Field>& fields() const noexcept { return fields_; }

  private:
    std::vector<Field> fields_;
};

// One HTTP request as the server received it. The body is complete (the transport has read
// and bounded it before any handler runs).
struct HttpRequest {
    std::string method;  // as sent ("POST")
    std::string target;  // the request target as sent: path and query
    std::string path;    // the target before '?', not percent-decoded
    std::string query;   // the target after '?', without it, not decoded
    HttpHeaders headers;
    std::string body;
    std::string remoteAddress;
    int remotePort = 0;
};

struct HttpResponse {
    int status = 200;
    HttpHeaders headers;
    std::string body;

    void setHeader(std::string name, std::string value) {
        headers.set(std::move(name), std::move(value));
    }
    void setContent(std::string content, std::string contentType) {
        body = std::move(content);
        headers.set("Content-Type", std::move(contentType));
    }
};

// The outcome of a filter: pass the request on, or it has been answered.
enum class FilterResult { Continue, Handled };
using HttpFilter = std::function<FilterResult(const HttpRequest&, HttpResponse&)>;
using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

}  // namespace tarnwell::mcp
