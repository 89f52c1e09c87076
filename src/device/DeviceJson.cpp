/*
 * Reads single members out of parsed JSON without throwing on an unexpected shape. Each lookup
 * first checks that the document is an object, so a null or array reply looks like one with the
 * member absent. The wipe walks the whole tree and clears its string values in place.
 */
#include "device/DeviceJson.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "device/DeviceEncoding.h"

namespace tarnwell::device::DeviceJson {

bool has(const nlohmann::json& doc, std::string_view name) {
    return doc.is_object() && doc.find(name) != doc.end();
}

std::optional<std::string> text(const nlohmann::json& doc, std::string_view name) {
    if (!doc.is_object()) {
        return std::nullopt;
    }
    auto it = doc.find(name);
    if (it == doc.end()) {
        return std::nullopt;
    }
    if (it->is_string()) {
        return it->get<std::string>();
    }
    if (it->is_number() || it->is_boolean()) {
        // The JSON spelling becomes the text: 3600 gives "3600" and true gives "true".
        return it->dump();
    }
    return std::string();
}

std::string textOrEmpty(const nlohmann::json& doc, std::string_view name) {
    return text(doc, name).value_or(std::string());
}

std::optional<std::int64_t> integer(const nlohmann::json& doc, std::string_view name) {
    if (!doc.is_object()) {
        return std::nullopt;
    }
    auto it = doc.find(name);
    if (it == doc.end()) {
        return std::nullopt;
    }
    // Must come before the is_number_integer test, which is true for unsigned numbers as well.
    if (it->is_number_unsigned()) {
        // Kept unsigned by the parser from 2^63 on: out of range like a too-large fraction.
        const auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(v);
    }
    if (it->is_number_integer()) {
        return it->get<std::int64_t>();
    }
    if (it->is_number_float()) {
        double v = it->get<double>();
        // The limits lie just inside 2^63 (about 9.22e18), because casting a double outside the
        // range is undefined. 3599.9 becomes 3599.
        if (!std::isfinite(v) || v >= 9.2e18 || v <= -9.2e18) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(v);
    }
    if (it->is_string()) {
        const auto& s = it->get_ref<const std::string&>();
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        // The whole string must be used up, so "3600s" and " 3600" are absent; a value too large
        // for 64 bits sets ec.
        if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) {
            return v;
        }
    }
    return std::nullopt;
}

void wipe(nlohmann::json& doc) noexcept {
    if (doc.is_string()) {
        DeviceEncoding::wipe(doc.get_ref<std::string&>());
    } else if (doc.is_structured()) {
        for (auto& v : doc) {
            wipe(v);
        }
    }
}

}  // namespace tarnwell::device::DeviceJson
