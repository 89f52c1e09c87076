/*
 * Keeps an SFTP session and its files in memory. Each client operation passes through record,
 * which logs the call and then throws if a failure is set for its first word, so effects that
 * follow it happen only on success. Opened files live in a map by path and are shared with the
 * test, which can fill or inspect their content directly. A file has its own lock, failure and
 * lists of reads and writes, apart from those of the client.
 */
#pragma once

// An in-memory stand-in for an SFTP session and its open files, as the handle registry and the
// SFTP tools see them: each operation is recorded ("ls /x", "rm /x force recurse") and answered
// from what the test set, or fails with the failure the test set.

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ssh/sftp/SftpClient.h"
#include "ssh/sftp/SftpHandle.h"

namespace tarnwell::testing_fakes {

// A remote file's bytes, read and written at offsets.
struct FakeSftpFile : ssh::SftpHandle {
    void close() override {
        std::lock_guard lock(mutex);
        // Counted before the failure is thrown, so a test can see that a failing close was tried.
        ++closes;
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
    long read(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
        std::lock_guard lock(mutex);
        // Recorded ahead of the failure and end checks, with the size asked for and not the size
        // returned.
        reads.push_back({offset, buffer.size()});
        if (failure) {
            std::rethrow_exception(failure);
        }
        // An offset at or past the end is end of file, so empty content gives -1 at once. The
        // check also keeps the unsigned subtraction below from wrapping.
        if (offset >= content.size()) {
            return -1;
        }
        // With 10 bytes of content, offset 4, a buffer of 8 and maxRead 5, this is the least of 8,
        // 6 and 5, so 5 bytes are returned and the caller has to ask again for the last one.
        std::size_t n = std::min<std::size_t>({buffer.size(), content.size() - offset, maxRead});
        std::copy_n(content.begin() + static_cast<long>(offset), n, buffer.begin());
        return static_cast<long>(n);
    }
    void write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
        std::lock_guard lock(mutex);
        // Unlike a failing read, a failing write leaves no record, and the content stays as it
        // was.
        if (failure) {
            std::rethrow_exception(failure);
        }
        // A write past the end fills the gap with zero bytes: 2 bytes at offset 5 of a 3-byte file
        // give 7 bytes, with positions 3 and 4 zero. A write inside the content keeps its length.
        if (content.size() < offset + data.size()) {
            content.resize(offset + data.size());
        }
        std::copy(data.begin(), data.end(), content.begin() + static_cast<long>(offset));
        writes.push_back({offset, data.size()});
    }

    std::mutex mutex;
    std::string content;
    std::size_t maxRead = SIZE_MAX;  // the most one read returns, as a server may cut replies
    std::vector<std::pair<std::uint64_t, std::size_t>> reads, writes;
    // Applies to close, read and write alike, and stays in force until the test clears it.
    std::exception_ptr failure;
    int closes = 0;
};

struct FakeSftpClient : ssh::SftpClient {
    void close() override { record("close"); }
    std::string pwd() override {
        record("pwd");
        return cwd;
    }
    void cd(const std::string& dir) override {
        // A failure set for "cd" is thrown here, before the directory changes.
        record("cd " + dir);
        cwd = dir;
    }
    std::string getAbsolutePath(const std::string& path) override {
        record("realpath " + path);
        // The path comes back as given; a relative one is not joined to cwd.
        return path;
    }
    std::vector<ssh::SftpFile> ls() override {
        record("ls");
        return entries;
    }
    std::vector<ssh::SftpFile> ls(const std::string& path) override {
        record("ls " + path);
        // The same entries answer for each path and filter; the arguments show up only in the
        // recorded call.
        return entries;
    }
    std::vector<ssh::SftpFile> ls(const std::string& path, const std::string& filter, bool regex,
                                  std::int32_t maximum) override {
        // For example "ls /x *.txt glob 100".
        record("ls " + path + " " + filter + (regex ? " regex " : " glob ") +
               std::to_string(maximum));
        return entries;
    }
    ssh::SftpFileAttributes stat(const std::string& path) override {
        record("stat " + path);
        return attributes;
    }
    ssh::SftpFileAttributes statLink(const std::string& path) override {
        record("lstat " + path);
        return attributes;
    }
    void mkdir(const std::string& dir) override { record("mkdir " + dir); }
    void mkdirs(const std::string& path) override { record("mkdirs " + path); }
    void rm(const std::string& path, bool force, bool recurse) override {
        record("rm " + path + (force ? " force" : "") + (recurse ? " recurse" : ""));
    }
    void rmdir(const std::string& path) override { record("rmdir " + path); }
    void rename(const std::string& from, const std::string& to, bool posix) override {
        record("rename " + from + " " + to + (posix ? " posix" : ""));
    }
    void symlink(const std::string& target, const std::string& link) override {
        record("symlink " + target + " " + link);
    }
    void chmod(const ssh::PosixPermissions& permissions, const std::string& path) override {
        record("chmod " + permissions.asMaskString() + " " + path);
    }
    void chown(const std::string& owner, const std::string& path) override {
        record("chown " + owner + " " + path);
    }
    void chown(const std::string& owner, const std::string& group,
               const std::string& path) override {
        // Both chown forms share the key "chown" in failures; the colon tells them apart in the
        // log.
        record("chown " + owner + ":" + group + " " + path);
    }
    std::shared_ptr<ssh::SftpHandle> openFile(const std::string& path,
                                              std::int32_t flags) override {
        record("open " + path + " " + std::to_string(flags));
        auto it = files.find(path);
        // The first open of a path creates an empty file whatever the flags say. Later opens
        // return the same object, so they share its content and its close count.
        if (it == files.end()) {
            it = files.emplace(path, std::make_shared<FakeSftpFile>()).first;
        }
        return it->second;
    }

    // Records the call, then raises the failure set for it (by the call's first word) if any.
    void record(const std::string& call) {
        std::exception_ptr f;
        {
            std::lock_guard lock(mutex);
            calls.push_back(call);
            // Only the first word is looked up, so a failure under "rm" hits each path. For a call
            // without a space, such as "pwd", find returns npos and substr yields the whole text.
            auto it = failures.find(call.substr(0, call.find(' ')));
            if (it != failures.end()) {
                f = it->second;
            }
        }
        if (f) {
            std::rethrow_exception(f);
        }
    }

    std::mutex mutex;
    std::vector<std::string> calls;
    std::map<std::string, std::exception_ptr> failures;  // "rm" -> what rm throws
    std::string cwd = "/";
    std::vector<ssh::SftpFile> entries;
    ssh::SftpFileAttributes attributes;
    std::map<std::string, std::shared_ptr<FakeSftpFile>> files;
};

}  // namespace tarnwell::testing_fakes
