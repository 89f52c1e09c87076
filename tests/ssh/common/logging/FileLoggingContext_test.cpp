/*
 * Tests a log file that rolls by size and copes with whatever happens to its path, then the
 * IOUtils helpers for sizes, settings files and rolled names. The RollingFile tests write through
 * a FileLoggingContext, mostly on a clock they move by hand, and judge it by the files on disk and
 * the text on stderr. Before a write the context looks at the size and at what is now at the path,
 * so the tests change the folder between two writes and examine the result of the second. Refusals
 * throw while the context is being built, but go to stderr once it is running.
 */
#include "ssh/common/FileLoggingContext.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "ssh/common/Exceptions.h"
#include "ssh/common/IOUtils.h"
#include "ssh/common/logging/LogTestSupport.h"

namespace tarnwell::ssh {
namespace {

using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

// Only the permission bits are kept. A missing file gives 0, which can't pass for the expected
// 0600.
mode_t modeOf(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class RollingFile : public ::testing::Test {
  protected:
    std::unique_ptr<FileLoggingContext> open(const std::string& name, int maxFiles, int64_t maxSize,
                                             int64_t idle = 30000) {
        // The clock reads the fixture's now_, so time stands still until a test adds to it, and
        // the context must not outlive the fixture.
        return std::make_unique<FileLoggingContext>(LogLevel::INFO, folder_ / name, maxFiles,
                                                    maxSize, idle, [this] { return now_.load(); });
    }
    TempFolder folder_;
    std::atomic<int64_t> now_{1'000'000};
};

// 58 characters and the line end make 60 bytes, the unit for the size sums below.
const std::string kLine60 = std::string(58, 'x') + "\r\n";

// The size is compared before a write and not after it, so a file can end above its maximum by
// part of the last write: here 120 bytes with a limit of 100.
TEST_F(RollingFile, RollsAtTheFirstWriteAfterPassingTheMaximum) {
    auto log = open("ostrel.log", 3, 100);
    log->logToFile(kLine60, true);
    log->logToFile(kLine60, true);  // 60 bytes before it: not yet over
    EXPECT_EQ(readFile(folder_ / "ostrel.log").size(), 120u);
    EXPECT_FALSE(std::filesystem::exists(folder_ / "ostrel.1.log"));
    log->logToFile(kLine60, true);  // 120 > 100: roll first
    EXPECT_EQ(readFile(folder_ / "ostrel.1.log").size(), 120u);
    EXPECT_EQ(readFile(folder_ / "ostrel.log"), kLine60);
    EXPECT_EQ(modeOf(folder_ / "ostrel.log"), 0600u);
    EXPECT_EQ(modeOf(folder_ / "ostrel.1.log"), 0600u);
}

TEST_F(RollingFile, ExactlyTheMaximumDoesNotRoll) {
    auto log = open("ostrel.log", 3, 120);
    log->logToFile(kLine60, true);
    log->logToFile(kLine60, true);
    // The file holds 120 bytes at this point. Only a size above the maximum rolls, so this write
    // still goes in and makes it 180.
    log->logToFile(kLine60, true);
    EXPECT_FALSE(std::filesystem::exists(folder_ / "ostrel.1.log"));
    EXPECT_EQ(readFile(folder_ / "ostrel.log").size(), 180u);
}

TEST_F(RollingFile, KeepsMaxFilesBackupsShiftingEachOnePlace) {
    writeFile(folder_ / "ostrel.1.log", "one");
    writeFile(folder_ / "ostrel.2.log", "two");
    writeFile(folder_ / "ostrel.3.log", "three");
    // The 200 bytes were there before the context was opened and still count, so the very first
    // write rolls.
    writeFile(folder_ / "ostrel.log", std::string(200, 'L'));
    auto log = open("ostrel.log", 3, 100);
    log->logToFile("new\r\n", true);
    // The shift starts at the highest number: three is dropped, two moves to 3, one to 2, and the
    // live file becomes 1. Going the other way would overwrite a backup before it had moved.
    EXPECT_EQ(readFile(folder_ / "ostrel.1.log"), std::string(200, 'L'));
    EXPECT_EQ(readFile(folder_ / "ostrel.2.log"), "one");
    EXPECT_EQ(readFile(folder_ / "ostrel.3.log"), "two");
    EXPECT_FALSE(std::filesystem::exists(folder_ / "ostrel.4.log"));
    EXPECT_EQ(readFile(folder_ / "ostrel.log"), "new\r\n");
    EXPECT_EQ(modeOf(folder_ / "ostrel.log"), 0600u);
}

TEST_F(RollingFile, NoBackupsWhenMaxFilesBelowOne) {
    auto log = open("ostrel.log", 0, 100);
    // 150 bytes are over the limit of 100, but with no backups allowed the next write empties the
    // file instead of renaming it, and only "b" remains.
    log->logToFile(std::string(150, 'a'), true);
    log->logToFile("b", true);
    EXPECT_EQ(readFile(folder_ / "ostrel.log"), "b");
    EXPECT_FALSE(std::filesystem::exists(folder_ / "ostrel.1.log"));
}

TEST_F(RollingFile, DeletedFileIsRecreated) {
    auto log = open("ostrel.log", 3, 1000);
    log->logToFile("first\r\n", true);
    // An open descriptor would go on writing to the removed file without any error, so the context
    // has to notice that the name is gone. The new file gets the owner-only mode again.
    std::filesystem::remove(folder_ / "ostrel.log");
    log->logToFile("second\r\n", true);
    EXPECT_EQ(readFile(folder_ / "ostrel.log"), "second\r\n");
    EXPECT_EQ(modeOf(folder_ / "ostrel.log"), 0600u);
}

TEST_F(RollingFile, ReplacedFileIsReopenedAndAppendedTo) {
    auto log = open("ostrel.log", 3, 1000);
    log->logToFile("a long first line\r\n", true);
    writeFile(folder_ / "other", "short\n");
    // The rename puts a different file at the path. Writing must move over to it and start at its
    // own end, after 6 bytes, not at the position reached in the old file.
    std::filesystem::rename(folder_ / "other", folder_ / "ostrel.log");
    log->logToFile("next\r\n", true);
    EXPECT_EQ(readFile(folder_ / "ostrel.log"), "short\nnext\r\n");
}

TEST_F(RollingFile, TruncatedFileIsAppendedAtItsNewEnd) {
    auto log = open("ostrel.log", 3, 1000);
    log->logToFile("a long first line\r\n", true);
    // The file is the same one, only shorter. A write at the old position of 19 would leave a run
    // of zero bytes in front of the line.
    std::filesystem::resize_file(folder_ / "ostrel.log", 0);
    log->logToFile("next\r\n", true);
    EXPECT_EQ(readFile(folder_ / "ostrel.log"), "next\r\n");
}

TEST_F(RollingFile, IdleFileIsClosedAndReopenedAtTheNextWrite) {
    auto log = open("ostrel.log", 3, 1000, 30000);
    log->logToFile("a\r\n", true);
    EXPECT_TRUE(log->isOpen());
    // Exactly the idle limit is enough to make the file due for closing. Reopening must append, so
    // the first line is still there afterwards.
    now_ += 30000;
    log->logToFile("b\r\n", true);
    EXPECT_EQ(readFile(folder_ / "ostrel.log"), "a\r\nb\r\n");
    EXPECT_TRUE(log->isOpen());
}

TEST_F(RollingFile, VanishedFolderReportsDropsForFiveSecondsThenRetries) {
    const auto sub = folder_ / "sub";
    auto log = std::make_unique<FileLoggingContext>(LogLevel::INFO, sub / "ostrel.log", 3, 1000,
                                                    30000, [this] { return now_.load(); });
    log->logToFile("a\r\n", true);
    // Closed first, so the next write has to open the file by its path, which fails without the
    // folder.
    log->closeLog();
    std::filesystem::remove_all(sub);

    ::testing::internal::CaptureStderr();
    log->logToFile("lost\r\n", true);
    std::string err = ::testing::internal::GetCapturedStderr();
    // rfind with position 0 tests for a prefix; what follows the first line of the message is left
    // open.
    EXPECT_EQ(err.rfind("Failed to log to ostrel.log\n", 0), 0u) << err;
    EXPECT_FALSE(log->isHealthy());
    // INFO is an enabled level, yet the answer is no while the file can't be written, which lets
    // callers skip building the text.
    EXPECT_FALSE(log->isLogging(LogLevel::INFO));

    ::testing::internal::CaptureStderr();
    now_ += 4999;
    log->logToFile("dropped silently\r\n", true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    ::testing::internal::CaptureStderr();
    // With the 4999 before, this completes the 5000 since the failure. The level counts as logged
    // again, the write is tried, fails and is reported anew, and that failure starts the next wait
    // of 5000.
    now_ += 1;
    EXPECT_TRUE(log->isLogging(LogLevel::INFO));
    log->logToFile("tries again\r\n", true);
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Failed to log to ostrel.log\n", 0), 0u) << err;

    // Once the folder is back the next due write succeeds.
    std::filesystem::create_directories(sub);
    now_ += 5000;
    log->logToFile("back\r\n", true);
    EXPECT_TRUE(log->isHealthy());
    EXPECT_EQ(readFile(sub / "ostrel.log"), "back\r\n");
}

// A link or FIFO someone put at the log's path neither receives the log nor holds the writer,
// whether it is there at the start or replaces the file later.
TEST_F(RollingFile, ALinkOrFifoAtThePathIsRefusedNotWrittenThrough) {
    const auto target = folder_ / "elsewhere";
    writeFile(target, "kept\n");
    const auto link = folder_ / "linked.log";
    std::filesystem::create_symlink(target, link);
    const auto fifo = folder_ / "fifo.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader keeps the FIFO open, so a blocking open would succeed and write into it.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // Both are refused while the context is being built, so no object exists that could write to
    // them later.
    for (const auto& path : {link, fifo}) {
        EXPECT_THROW(open(path.filename().string(), 3, 1000), IOException) << path;
    }

    auto log = open("ostrel.log", 3, 1000);
    log->logToFile("first\r\n", true);
    std::filesystem::remove(folder_ / "ostrel.log");
    // The same trap after a good start: the name now leads to the target, and the line must end up
    // on stderr as a failure and not in that file.
    std::filesystem::create_symlink(target, folder_ / "ostrel.log");
    ::testing::internal::CaptureStderr();
    log->logToFile("secret line\r\n", true);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Failed to log to ostrel.log\n", 0), 0u) << err;

    EXPECT_EQ(readFile(target), "kept\n");
    char buffer[64];
    // With no data in the FIFO a non-blocking read returns 0, or -1 if a writer still has it open.
    // A positive count would mean that log text got through.
    EXPECT_LE(::read(reader, buffer, sizeof buffer), 0);
    ::close(reader);
}

// Whoever owns a file at the log's path may read it: no line goes there, whether the file is
// there at the start or replaces ours later, and file logging stops with one word on stderr.
TEST_F(RollingFile, AFileOfAnotherUserIsNeverWritten) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user needs root";
    }
    const auto path = folder_ / "ostrel.log";
    // Returns nothing because ASSERT_EQ needs a void function; a failure leaves only this lambda.
    // Mode 0666 makes the file writable for everyone, so its owner is the one reason left to
    // refuse it.
    const auto theirs = [&] {
        writeFile(path, "");
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    };
    const std::string refusal = path.string() + " belongs to another user; file logging is off";
    theirs();
    try {
        open("ostrel.log", 3, 1000);
        ADD_FAILURE() << "opened";
    } catch (const IOException& e) {
        EXPECT_EQ(std::string(e.what()), refusal);
    }

    std::filesystem::remove(path);
    auto log = open("ostrel.log", 3, 1000);
    log->logToFile("ours\r\n", true);
    std::filesystem::remove(path);
    theirs();
    ::testing::internal::CaptureStderr();
    log->logToFile("secret\r\n", true);
    // Twice the wait after which a failed write is tried again. A foreign owner is final, unlike a
    // vanished folder: three attempts give a single line on stderr, and even ERROR is no longer
    // logged.
    now_ += 10000;
    log->logToFile("secret later\r\n", true);
    log->raw(LogLevel::INFO, "secret raw");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), refusal + "\n");
    EXPECT_FALSE(log->isLogging(LogLevel::ERROR));
    EXPECT_EQ(readFile(path), "");
}

// Emptying a log that keeps no rolled files goes through the open file: a link someone swaps in
// at the path meanwhile leads nowhere.
TEST_F(RollingFile, EmptyingTheLogNeverFollowsTheName) {
    const auto path = folder_ / "ostrel.log";
    const auto held = folder_ / "held";
    const auto canary = folder_ / "canary";
    writeFile(canary, "precious");
    // Each line has 24 bytes against a limit of 10 and no backups are kept, so every write after a
    // successful one has to empty the file first.
    auto log = open("ostrel.log", 0, 10);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop.load()) {
            // Moves the log aside, puts a link to the canary in its place, then renames the log
            // back over the link. Between the last two steps the path leads to the canary, and
            // emptying by name at that moment would destroy it.
            if (::rename(path.c_str(), held.c_str()) == 0) {
                ::symlink(canary.c_str(), path.c_str());
                ::rename(held.c_str(), path.c_str());
            }
        }
    });
    ::testing::internal::CaptureStderr();
    // Stops early once the canary has changed. Writes that meet the link complain on stderr, which
    // is captured and thrown away.
    for (int i = 0; i < 3000 && readFile(canary) == "precious"; ++i) {
        now_ += 5000;  // every write is due, also after a failed one
        log->logToFile("a line longer than ten\r\n", true);
    }
    (void)::testing::internal::GetCapturedStderr();
    stop = true;
    // The thread uses locals of this test and the temporary folder, so it has to end before they
    // go.
    swapper.join();
    EXPECT_EQ(readFile(canary), "precious");
}

TEST_F(RollingFile, CreatesMissingFoldersAndWritesLines) {
    auto log = std::make_unique<FileLoggingContext>(LogLevel::INFO, folder_ / "a" / "b" / "x.log",
                                                    3, 1000, 30000);
    EXPECT_TRUE(log->isLogging(LogLevel::INFO));
    EXPECT_FALSE(log->isLogging(LogLevel::DEBUG));
    log->raw(LogLevel::INFO, "dump");
    log->newline();
    const std::string content = readFile(folder_ / "a" / "b" / "x.log");
    // The raw text starts on a line of its own after a header ending in the level. Only that end
    // is compared, since other text may come before it.
    EXPECT_NE(content.find("   INFO - \r\ndump\r\n"), std::string::npos) << content;
}

// ----- IOUtils -----

TEST(IOUtils, FromByteSize) {
    struct Case {
        std::string text;
        int64_t bytes;  // -1: rejected
    };
    // Units ignore case. The plain and B forms count in thousands, the iB forms in 1024s: 10KB is
    // 10000 and 10KiB is 10240. Signs, blanks, a bare B and leftover letters are rejected. So is
    // anything past the largest int64_t, whether the digits alone exceed it or only the product
    // does, as with 99999999PB.
    const std::vector<Case> cases = {
        {"10", 10},
        {"10k", 10000},
        {"10KB", 10000},
        {"10KiB", 10240},
        {"20MB", 20000000},
        {"16MiB", 16777216},
        {"1g", 1000000000},
        {"2GIB", 2147483648LL},
        {"1T", 1000000000000LL},
        {"1tib", 1099511627776LL},
        {"3P", 3000000000000000LL},
        {"1PiB", 1125899906842624LL},
        {"0", 0},
        {"10 KB", -1},
        {"10B", -1},
        {"B", -1},
        {"-5", -1},
        {"+5", -1},
        {"", -1},
        {"5XB", -1},
        {"10KBB", -1},
        {"9223372036854775807", 9223372036854775807LL},
        {"9223372036854775808", -1},
        {"99999999PB", -1},
    };
    for (const auto& c : cases) {
        // Zero is a valid size, so only negative values mark a rejected input.
        if (c.bytes >= 0) {
            EXPECT_EQ(IOUtils::fromByteSize(c.text), c.bytes) << c.text;
        } else {
            try {
                IOUtils::fromByteSize(c.text);
                ADD_FAILURE() << c.text << " accepted";
            } catch (const IllegalArgumentException& e) {
                EXPECT_EQ(std::string(e.what()), "Invalid input " + c.text);
            }
        }
    }
}

// Settings files are read without waiting for anyone and within a bound, whatever is at the path.
TEST(IOUtils, ReadFileRefusesWhatIsNoRegularFileOrTooLarge) {
    TempFolder folder;
    const auto fifo = folder / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The link is followed and its target judged. Reading this device would never reach an end,
    // just as a blocking open of the FIFO above would wait for a writer.
    std::filesystem::create_symlink("/dev/zero", folder / "zero");
    std::filesystem::create_directory(folder / "dir");
    const size_t max = IOUtils::MAX_SETTINGS_FILE;
    // One byte over the limit is refused, while a file of exactly the limit is read whole.
    writeFile(folder / "large", std::string(max + 1, 'x'));
    writeFile(folder / "full", std::string(max, 'x'));
    const struct {
        std::string name;
        std::string refusal;  // empty: read whole
    } cases[] = {
        {"fifo", " is not a regular file"},
        {"zero", " is not a regular file"},
        {"dir", " is not a regular file"},
        {"large", " is larger than 1048576 bytes"},
        {"full", ""},
    };
    for (const auto& c : cases) {
        // The text already in out shows both rules: a successful read appends to it, giving 4 +
        // max characters, and a refusal leaves it alone.
        std::string out = "kept";
        const auto refused = IOUtils::readFile(folder / c.name, out);
        if (c.refusal.empty()) {
            EXPECT_FALSE(refused) << *refused;
            EXPECT_EQ(out.size(), 4 + max);
        } else {
            EXPECT_EQ(refused.value_or(""), (folder / c.name).string() + c.refusal);
            EXPECT_EQ(out, "kept");
        }
    }
    std::string out;
    // A missing file is thrown as an exception; the returned text is kept for files that exist but
    // are refused.
    EXPECT_THROW(IOUtils::readFile(folder / "missing", out), IOException);
}

TEST(IOUtils, RolledFileNames) {
    // The number goes in front of the last extension, so my.app.log becomes my.app.1.log, and at
    // the end if there is none.
    EXPECT_EQ(IOUtils::rolledFile("/l/ostrel.log", 1), "/l/ostrel.1.log");
    EXPECT_EQ(IOUtils::rolledFile("/l/server", 2), "/l/server.2");
    EXPECT_EQ(IOUtils::rolledFile("/l/my.app.log", 1), "/l/my.app.1.log");
    EXPECT_EQ(IOUtils::getFilenameExtension("server"), std::nullopt);
    EXPECT_EQ(IOUtils::getFilenameExtension("a.b.c"), "c");
    EXPECT_EQ(IOUtils::getFilenameWithoutExtension("a.b.c"), "a.b");
}

TEST(IOUtils, RolloverLeavesAGapWhereANumberWasMissing) {
    TempFolder folder;
    writeFile(folder / "server", "live");
    writeFile(folder / "server.2", "two");
    // Only numbers that exist are moved: 2 goes to 3, there is no 1 to move, and the live file
    // becomes 1. Number 2 stays empty, and no new live file is created.
    IOUtils::rollover(folder / "server", 3);
    EXPECT_EQ(readFile(folder / "server.1"), "live");
    EXPECT_FALSE(std::filesystem::exists(folder / "server.2"));
    EXPECT_EQ(readFile(folder / "server.3"), "two");
    EXPECT_FALSE(std::filesystem::exists(folder / "server"));
}

TEST(IOUtils, RolloverFailureNamesTheTarget) {
    TempFolder folder;
    try {
        IOUtils::rollover(folder / "absent.log", 2);
        ADD_FAILURE() << "no failure";
    } catch (const IOException& e) {
        // The text is compared letter for letter, and it names the target by its file name without
        // the folder.
        EXPECT_EQ(std::string(e.what()), "Faield to rename rolling log file to absent.1.log");
    }
}

}  // namespace
}  // namespace tarnwell::ssh
