#pragma once

// Runs the key tools of the machine (ssh-keygen, openssl, puttygen) in a temp folder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ssh/keys/KeyTestSupport.h"

namespace tarnwell::ssh::keytest {

// Key tools run in one temporary folder. Unlike test::run, output() keeps standard output alone,
// since the tools' warnings on standard error would spoil the key lines read back.
class KeyTool {
  public:
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path path(const std::string& name) const { return dir_ / name; }

    // Runs a shell command in the folder; false when it fails.
    bool run(const std::string& command) const {
        const std::string line =
            "cd '" + dir().string() + "' && { " + command + " ; } >/dev/null 2>&1 </dev/null";
        return std::system(line.c_str()) == 0;
    }
    // Standard output of a command run in the folder; empty when it fails.
    std::string output(const std::string& command) const {
        const auto out = path(".out");
        if (!run(command + " >'" + out.string() + "'")) {
            return "";
        }
        return test::readText(out);
    }
    std::vector<uint8_t> read(const std::string& name) const { return test::readBytes(path(name)); }
    void write(const std::string& name, const std::string& text) const {
        test::writeBytes(path(name), text);
    }
    void write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        write(name, std::string(bytes.begin(), bytes.end()));
    }

  private:
    test::TempDir dir_;
};

// The Base64 field of an OpenSSH public-key line ("type base64 comment").
inline std::string publicKeyField(const std::string& line) {
    std::istringstream in(line);
    std::string type, blob;
    in >> type >> blob;
    return blob;
}

}  // namespace tarnwell::ssh::keytest
