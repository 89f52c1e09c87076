#pragma once

// A fixture around runs of the built program: a fresh HOME (and working directory) for each test
// case, the program in HTTP mode on a free loopback port, and a SIGTERM for a program still
// running at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/runtime/ProgramRunner.h"

namespace tarnwell::app::testing {

// An empty folder in the temp directory for the running test case, named from `prefix`.
inline fs::path freshHome(const std::string& prefix) {
    const fs::path home = fs::temp_directory_path() /
                          (prefix + std::to_string(::getpid()) + "-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home);
    fs::create_directories(home);
    return home;
}

class ProgramTest : public ::testing::Test {
  protected:
    // `prefix` starts the name of each test case's temp folder.
    explicit ProgramTest(std::string prefix) : prefix_(std::move(prefix)) {}

    void SetUp() override { home_ = freshHome(prefix_); }
    void TearDown() override {
        if (program_) {
            program_->terminate();
            ended(program_->finish(20s));
        }
        fs::remove_all(home_);
    }
    // What the fixture checks of how a program that ran until the end of the case ended.
    virtual void ended(const Outcome&) {}

    // HTTP mode on a free port with the further arguments and environment; returns once it listens.
    void serveHttp(const std::vector<std::string>& extraArgs, std::map<std::string, std::string> env) {
        port_ = freePort();
        std::vector<std::string> args{"--mode", "http", "--port", std::to_string(port_)};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        program_ = std::make_unique<Program>(args, std::move(env), home_);
        ASSERT_TRUE(awaitListening(port_));
    }
    long residentMiB() const { return residentKiB(program_->pid()) / 1024; }

    fs::path home_;
    int port_ = 0;
    std::unique_ptr<Program> program_;

  private:
    std::string prefix_;
};

}  // namespace tarnwell::app::testing
