#pragma once

// Local files of the copy tests, read and written as bytes.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tarnwell::ssh::test {

// Writes `content` to `path`, making its folders.
inline void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tarnwell::ssh::test
