#pragma once

#include <sstream>
#include <string>

#include "KeyTestSupport.h"
#include "ssh/common/Base64.h"

namespace tarnwell::ssh::test {

// The fixture keys made by ssh-keygen, by file name.
inline const char* const kSshKeygenKeys[] = {"rsa2048",  "rsa3072", "ecdsa256", "ecdsa384",
                                             "ecdsa521", "ed25519", "dsa",      "rsa8192"};

struct PubLine {
    std::string algorithm;
    std::string base64;
    Bytes blob;
};

inline PubLine pubLine(const std::string& file) {
    std::istringstream in(readText(fixture(file)));
    PubLine line;
    in >> line.algorithm >> line.base64;
    line.blob = Base64::decode(line.base64).value();
    return line;
}

}  // namespace tarnwell::ssh::test
