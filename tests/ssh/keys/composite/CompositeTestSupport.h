/*
 * Loads the fixture vectors for the composite key tests and builds the length-prefixed byte
 * strings in which SSH carries names, keys and signatures.
 */
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/TestHex.h"
#include "ssh/common/ByteArrayWriter.h"

namespace tarnwell::ssh::composite_test {

using platform::testing::bytes;
using platform::testing::fromHex;

inline const nlohmann::json& vectors() {
    // Parsed on first use and kept for the rest of the run, so references into it stay valid; a
    // missing file makes the parse throw instead of giving empty data.
    static const nlohmann::json doc = [] {
        std::ifstream f(TARNWELL_SOURCE_DIR
                        "/tests/ssh/keys/composite/fixtures/composite-vectors.json");
        return nlohmann::json::parse(f);
    }();
    return doc;
}

inline std::vector<uint8_t> hexOf(const nlohmann::json& j, const char* field) {
    return fromHex(j.at(field).get<std::string>());
}

// string name, string body.
inline std::vector<uint8_t> wrap(std::string_view name, std::span<const uint8_t> body) {
    ByteArrayWriter w;
    w.writeString(name);
    w.writeBinaryString(body);
    return w.toByteArray();
}

// A blob: string name, string composite.
inline std::vector<uint8_t> blobOf(std::string_view name, std::span<const uint8_t> composite) {
    return wrap(name, composite);
}

}  // namespace tarnwell::ssh::composite_test
