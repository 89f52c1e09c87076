/*
 * Drives the process-wide file watcher through callbacks and real edits in temp folders. Callbacks
 * arrive asynchronously, so the edit tests poll with a deadline, and what a callback shares with
 * the test body is atomic or held under a mutex. The tests in this process share one watcher
 * instance, and callbacks capture locals by reference, so a test that registers a file unregisters
 * it before those locals go away. Stopping cannot be undone, which is why that check ends in a
 * child's exit status.
 */
#include "ssh/common/FileWatchingService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "ssh/common/logging/LogTestSupport.h"

namespace tarnwell::ssh {
namespace {

using testing::eventually;
using testing::TempFolder;
using testing::writeFile;

TEST(FileWatchingService, ReportsWritesAndReplacementsOfRegisteredFilesOnly) {
    TempFolder folder;
    const auto watched = folder / "a.properties";
    std::mutex mutex;
    std::vector<std::filesystem::path> seen;
    auto& service = FileWatchingService::getInstance();
    // The file does not exist yet at this point; only its folder has to.
    service.registerFile(watched, [&](const std::filesystem::path& p) {
        std::lock_guard lock(mutex);
        seen.push_back(p);
    });
    auto count = [&] {
        std::lock_guard lock(mutex);
        return seen.size();
    };
    // Written before the watched file, so that a report for this unregistered sibling would
    // already be expected in `seen` when the paths are compared.
    writeFile(folder / "other.properties", "x=1\n");
    writeFile(watched, "x=1\n");
    ASSERT_TRUE(eventually([&] { return count() >= 1; }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen.front(), watched);
        for (const auto& p : seen) {
            EXPECT_EQ(p, watched);
        }
    }
    // Replacing by rename, as editors save.
    const size_t before = count();
    // Both names are in one folder, so the rename stays on one file system and replaces the target
    // in a single step. One edit may give several reports, hence the test for growth and not for
    // an exact count.
    writeFile(folder / "tmp", "x=2\n");
    std::filesystem::rename(folder / "tmp", watched);
    EXPECT_TRUE(eventually([&] { return count() > before; }));

    service.unregisterFile(watched);
    const size_t after = count();
    writeFile(watched, "x=3\n");
    // A registered sibling shows that the watcher has seen the later edit.
    std::atomic<bool> witnessed{false};
    service.registerFile(folder / "witness",
                         [&](const std::filesystem::path&) { witnessed = true; });
    writeFile(folder / "witness", "");
    ASSERT_TRUE(eventually([&] { return witnessed.load(); }));
    EXPECT_EQ(count(), after);
    service.unregisterFile(folder / "witness");
}

TEST(FileWatchingService, AFailingCallbackDoesNotStopTheWatcher) {
    TempFolder folder;
    const auto watched = folder / "b.properties";
    std::atomic<int> calls{0};
    auto& service = FileWatchingService::getInstance();
    service.registerFile(watched, [&](const std::filesystem::path&) {
        // `fetch_add` returns the old value, so only the first call throws; a count of 2 proves
        // that the callback was run again after the exception.
        if (calls.fetch_add(1) == 0) {
            throw std::runtime_error("reload failed");
        }
    });
    ::testing::internal::CaptureStderr();
    writeFile(watched, "x=1\n");
    const bool first = eventually([&] { return calls.load() >= 1; });
    writeFile(watched, "x=2\n");
    const bool second = eventually([&] { return calls.load() >= 2; });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_TRUE(service.isRunning());
    EXPECT_NE(err.find("reload failed"), std::string::npos) << err;
    service.unregisterFile(watched);
}

TEST(FileWatchingService, UnwatchableFolderFailsRegistration) {
    TempFolder folder;
    EXPECT_ANY_THROW(FileWatchingService::getInstance().registerFile(
        folder / "no-such-folder" / "x.properties", [](const std::filesystem::path&) {}));
}

// Stopping is for good, so it runs in a child process of its own.
TEST(FileWatchingServiceDeathTest, StopEndsTheThreadPromptlyAndRefusesRegistrations) {
    // This style starts the test binary afresh for the child. A plain fork would copy only the
    // calling thread and leave the child without a watcher thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto& service = FileWatchingService::getInstance();
            const auto start = std::chrono::steady_clock::now();
            service.stopThread();
            const bool prompt = std::chrono::steady_clock::now() - start < std::chrono::seconds(2);
            TempFolder folder;
            bool refused = false;
            try {
                // The folder exists, so a throw here comes from the stopped state and not from an
                // unwatchable folder.
                service.registerFile(folder / "x.properties", [](const std::filesystem::path&) {});
            } catch (const std::exception&) {
                refused = true;
            }
            service.stopThread();
            std::_Exit(prompt && refused && !service.isRunning() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarnwell::ssh
