#pragma once

// Runs the key tools of the machine (ssh-keygen, openssl, puttygen) in a temp folder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarnwell::ssh::keytest {

class KeyTool {
  public:
    KeyTool() {
        char tmpl[] = "/tmp/keyfile-test-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    ~KeyTool() { std::filesystem::remove_all(dir_); }
    KeyTool(const KeyTool&) = delete;
    KeyTool& operator=(const KeyTool&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path path(const std::string& name) const { return dir_ / name; }

    // Runs a shell command in the folder; false when it fails.
    bool run(const std::string& command) const {
        const std::string line =
            "cd '" + dir_.string() + "' && { " + command + " ; } >/dev/null 2>&1 </dev/null";
        return std::system(line.c_str()) == 0;
    }
    // Standard output of a command run in the folder.
    std::string output(const std::string& command) const {
        const auto out = path(".out");
        if (!run(command + " >'" + out.string() + "'")) {
            return "";
        }
        auto bytes = read(".out");
        return {bytes.begin(), bytes.end()};
    }
    std::vector<uint8_t> read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    void write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        std::ofstream out(path(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    void write(const std::string& name, const std::string& text) const {
        write(name, std::vector<uint8_t>(text.begin(), text.end()));
    }

  private:
    std::filesystem::path dir_;
};

// The Base64 field of an OpenSSH public-key line ("type base64 comment").
inline std::string publicKeyField(const std::string& line) {
    std::istringstream in(line);
    std::string type, blob;
    in >> type >> blob;
    return blob;
}

}  // namespace tarnwell::ssh::keytest
