#pragma once

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tarnwell::test {

// Runs a shell command (the real tools: ssh-keygen, ssh-keyscan, puttygen) and returns its
// standard output and standard error.
inline std::string shell(const std::string& command) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    std::array<char, 4096> buf;
    for (std::size_t n; p != nullptr && (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) {
        out.append(buf.data(), n);
    }
    if (p != nullptr) {
        ::pclose(p);
    }
    return out;
}

inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace tarnwell::test
