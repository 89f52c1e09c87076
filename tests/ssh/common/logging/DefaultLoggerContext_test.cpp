/*
 * Checks the logging context from the text of a single line up to outputs that are rebuilt while
 * the program runs. A fixed clock and UTC make whole lines comparable, so many tests check the
 * exact text, including its line ends. A context reads its properties file, or the process
 * properties if there is none, builds console and file outputs from them, and passes each line to
 * those that accept its level. With a watcher it repeats this when the file changes, on another
 * thread, so those tests poll for the result. The clock, the process properties and the captured
 * stderr are shared by the whole process and have to be put back.
 */
#include "ssh/common/DefaultLoggerContext.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <thread>
#include <vector>

#include "ssh/common/ConsoleLoggingContext.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/FileLoggingContext.h"
#include "ssh/common/Properties.h"
#include "ssh/common/SshException.h"
#include "ssh/common/ThreadNames.h"
#include "ssh/common/logging/LogTestSupport.h"

namespace tarnwell::ssh {
namespace {

using testing::eventually;
using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

using std::chrono::milliseconds;
using std::chrono::system_clock;

class FixedClock : public ::testing::Test {
  protected:
    void SetUp() override {
        // The expected dates are UTC; the machine's own time zone would shift them.
        testing::useUtc();
        // 19 Dec 2026 10:36:17,123 UTC
        DefaultLoggerContext::setClock(
            [] { return system_clock::time_point(milliseconds(1797676577123LL)); });
    }
    // The clock is static, so without this the frozen time would carry over into other tests.
    void TearDown() override { DefaultLoggerContext::setClock({}); }

    // Formats a line on a fresh thread that first takes the given name. The test's own thread
    // keeps its name, which other tests expect to be "main".
    static std::string lineOn(const std::string& thread, LogLevel level, std::string_view message,
                              std::vector<std::string> args = {},
                              const std::exception* failure = nullptr) {
        std::string out;
        std::thread worker([&] {
            ThreadNames::setCurrent(thread);
            out = DefaultLoggerContext::prepareLog(level, message, failure, args);
        });
        // The worker writes to a local by reference, so the result can be read only after the
        // join.
        worker.join();
        return out;
    }
};

constexpr std::string_view kDate = "19 Dec 2026 10:36:17,123";

TEST_F(FixedClock, HeaderPadsThreadAndLevel) {
    struct Case {
        std::string thread;
        LogLevel level;
        // The name is right-aligned to 20 characters, so "main" gets 16 blanks in front and a name
        // of exactly 20 gets none. The level is right-aligned too: three blanks before INFO, two
        // before DEBUG.
        std::string header;
    };
    const std::vector<Case> cases = {
        {"main", LogLevel::INFO, " [                main]   INFO - "},
        {"main", LogLevel::DEBUG, " [                main]  DEBUG - "},
        {"main", LogLevel::WARN, " [                main]   WARN - "},
        {"main", LogLevel::TRACE, " [                main]  TRACE - "},
        {"main", LogLevel::ERROR, " [                main]  ERROR - "},
        {"main", LogLevel::NONE, " [                main]   NONE - "},
        {"exactly-twenty-chars", LogLevel::INFO, " [exactly-twenty-chars]   INFO - "},
        // Longer names are written whole, never cut.
        {"a-thread-name-of-25-chars", LogLevel::INFO, " [a-thread-name-of-25-chars]   INFO - "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lineOn(c.thread, c.level, "m"), std::string(kDate) + c.header + "m\r\n")
            << c.thread << " " << logLevelName(c.level);
    }
}

TEST_F(FixedClock, DateFieldsArePaddedAndMonthIsEnglish) {
    // 05 Mar 2026 07:08:09,007 UTC
    DefaultLoggerContext::setClock(
        [] { return system_clock::time_point(milliseconds(1772694489007LL)); });
    // The date takes exactly 24 characters. Every field that can be short is short here, so a
    // missing zero would change the text, above all in the milliseconds, where 7 has to become
    // 007.
    EXPECT_EQ(lineOn("t", LogLevel::INFO, "x").substr(0, 24), "05 Mar 2026 07:08:09,007");
}

TEST_F(FixedClock, MainThreadIsNamedMain) {
    const std::string line = DefaultLoggerContext::prepareLog(LogLevel::INFO, "x", nullptr, {});
    EXPECT_EQ(line, std::string(kDate) + " [                main]   INFO - x\r\n");
}

TEST(LogMessage, PlaceholdersFillLeftToRight) {
    struct Case {
        // Placeholders without an argument stay as they are, and surplus arguments are dropped.
        // Inserted text is not scanned again: "{} {}" with "{}" and "B" gives "{} B", not "B {}".
        std::string message;
        std::vector<std::string> args;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"Took {}ms", {"5"}, "Took 5ms"},
        {"a {} b {} c", {"X"}, "a X b {} c"},
        {"value {} is fine", {"X", "Y"}, "value X is fine"},
        {"kept {} as is", {}, "kept {} as is"},
        {"no placeholders", {"X"}, "no placeholders"},
        {"{}{}", {"a", "b"}, "ab"},
        {"{}", {"null"}, "null"},
        {"x{", {"A"}, "x{"},
        {"{} {}", {"{}", "B"}, "{} B"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DefaultLoggerContext::formatMessage(c.message, c.args), c.expected) << c.message;
    }
}

TEST(LogMessage, ArgumentTexts) {
    // An empty pointer, an empty optional and a null C string are all written as the word null;
    // none of them may be dereferenced.
    const std::shared_ptr<int> none;
    const std::optional<std::string> absent;
    const char* nullText = nullptr;
    EXPECT_EQ(toLogText(none), "null");
    EXPECT_EQ(toLogText(absent), "null");
    EXPECT_EQ(toLogText(nullText), "null");
    EXPECT_EQ(toLogText(nullptr), "null");
    EXPECT_EQ(toLogText(true), "true");
    // A pointer that holds something is logged as the value it points to, not as an address.
    EXPECT_EQ(toLogText(std::make_shared<int>(7)), "7");
    EXPECT_EQ(toLogText(std::vector<std::string>{"rsa-sha2-512", "ssh-ed25519"}),
              "[rsa-sha2-512, ssh-ed25519]");
    EXPECT_EQ(toLogText(LogLevel::DEBUG), "DEBUG");
    // A byte has to appear as a number; streamed directly it would be written as a character.
    EXPECT_EQ(toLogText(static_cast<uint8_t>(200)), "200");
    EXPECT_EQ(toLogText(std::filesystem::path("/tmp/a")), "/tmp/a");
}

TEST_F(FixedClock, FailureTraceFollowsWithCausesAndExtraLineEnd) {
    std::exception_ptr cause;
    // Thrown and caught so that current_exception can supply the exception_ptr that SshException
    // takes as its cause.
    try {
        throw IOException(std::string("disk full"));
    } catch (...) {
        cause = std::current_exception();
    }
    const SshException failure("Write failed", SshException::INTERNAL_ERROR, cause);
    const std::string line = lineOn("main", LogLevel::ERROR, "Took {}ms", {"5"}, &failure);
    // The message line ends in CR LF, the lines of the trace in a plain LF, and one more CR LF
    // closes the entry. Each level of the trace shows the type without its namespace, then the
    // message.
    EXPECT_EQ(line, std::string(kDate) +
                        " [                main]  ERROR - Took 5ms\r\n"
                        "SshException: Write failed\n"
                        "Caused by: IOException: disk full\n"
                        "\r\n");
    const IllegalStateException bare;
    // Without a message the type stands alone, with no colon after it.
    EXPECT_EQ(DefaultLoggerContext::formatFailure(bare), "IllegalStateException\n");
    const std::runtime_error foreign("plain");
    // Only the end is compared, because the type name of an exception from outside this library
    // may be spelled differently by each platform.
    EXPECT_NE(DefaultLoggerContext::formatFailure(foreign).find(": plain\n"), std::string::npos);
}

// ----- the console output -----

class ConsoleOutput : public FixedClock {
  protected:
    void SetUp() override {
        FixedClock::SetUp();
        // An anonymous temporary file that disappears when closed. The console contexts are locals
        // of the test body, so they are gone before TearDown closes the stream they write to.
        stream_ = std::tmpfile();
    }
    void TearDown() override {
        std::fclose(stream_);
        FixedClock::TearDown();
    }
    // Returns everything written so far. The flush and the rewind are both needed, because a stdio
    // stream may not switch from writing to reading without one of them, and reading has to start
    // at the beginning.
    std::string written() {
        std::fflush(stream_);
        std::rewind(stream_);
        std::string out;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, stream_)) > 0) {
            out.append(buffer, n);
        }
        return out;
    }
    std::FILE* stream_ = nullptr;
};

TEST_F(ConsoleOutput, TestsItsLevel) {
    ConsoleLoggingContext console(LogLevel::INFO, stream_);
    EXPECT_TRUE(console.isLogging(LogLevel::ERROR));
    EXPECT_TRUE(console.isLogging(LogLevel::INFO));
    EXPECT_FALSE(console.isLogging(LogLevel::DEBUG));
    // log() has to test the level itself, since callers may skip isLogging; the hidden line must
    // leave no trace in the stream.
    console.log(LogLevel::DEBUG, "hidden", nullptr, {});
    console.log(LogLevel::WARN, "shown", nullptr, {});
    EXPECT_EQ(written(), std::string(kDate) + " [                main]   WARN - shown\r\n");
}

TEST_F(ConsoleOutput, RawWritesEmptyHeaderThenTextAndNewlineAddsEmptyLine) {
    ConsoleLoggingContext console(LogLevel::TRACE, stream_);
    console.raw(LogLevel::TRACE, "00 01 02");
    console.newline();
    // The raw text does not share the header's line: the header ends in CR LF with an empty
    // message, the dump follows with a plain LF, and newline() adds the last LF.
    EXPECT_EQ(written(), std::string(kDate) + " [                main]  TRACE - \r\n00 01 02\n\n");
}

TEST_F(ConsoleOutput, NoneConfiguredPassesNothing) {
    // NONE as the configured level shuts out even ERROR. As the level of a line it is still
    // formatted, as the header cases show.
    ConsoleLoggingContext console(LogLevel::NONE, stream_);
    for (auto level :
         {LogLevel::ERROR, LogLevel::WARN, LogLevel::INFO, LogLevel::DEBUG, LogLevel::TRACE}) {
        EXPECT_FALSE(console.isLogging(level));
    }
}

// ----- properties and outputs -----

class DefaultContext : public FixedClock {
  protected:
    TempFolder folder_;
    std::filesystem::path props_ = folder_ / "logging.properties";
};

TEST_F(DefaultContext, NoFileAndNoPropertiesMeansNoOutput) {
    // The second argument is false to switch the watcher off, so nothing changes the outputs after
    // the constructor.
    DefaultLoggerContext context(folder_ / "missing.properties", false);
    EXPECT_TRUE(context.getOutputs().empty());
    for (auto level :
         {LogLevel::ERROR, LogLevel::WARN, LogLevel::INFO, LogLevel::DEBUG, LogLevel::TRACE}) {
        EXPECT_FALSE(context.isLogging(level));
    }
}

TEST_F(DefaultContext, NoFileTakesProcessProperties) {
    // The upper-case TRUE is accepted as well as true.
    Properties::set("tarnwell.log.console", "TRUE");
    Properties::set("tarnwell.log.console.level", "WARN");
    DefaultLoggerContext context(folder_ / "missing.properties", false);
    // Removed before the first assertion, so a failing ASSERT cannot leave them behind. The
    // outputs checked below were built in the constructor and do not depend on them any more.
    Properties::remove("tarnwell.log.console");
    Properties::remove("tarnwell.log.console.level");
    const auto outputs = context.getOutputs();
    ASSERT_EQ(outputs.size(), 1u);
    // getOutputs gives the base type; the cast shows which kind of output was built and gives
    // access to its level.
    auto* console = dynamic_cast<ConsoleLoggingContext*>(outputs[0].get());
    ASSERT_NE(console, nullptr);
    EXPECT_EQ(console->getLevel(), LogLevel::WARN);
    EXPECT_TRUE(context.isLogging(LogLevel::WARN));
    EXPECT_FALSE(context.isLogging(LogLevel::INFO));
}

TEST_F(DefaultContext, WithoutFileKeysAreReadFromTheLiveProcessProperties) {
    DefaultLoggerContext context(folder_ / "missing.properties", false);
    EXPECT_EQ(context.getProperty("tw.test.later", "d"), "d");
    Properties::set("tw.test.later", "now");
    // The property did not exist when the context was built, so a copy taken in the constructor
    // would still give "d".
    EXPECT_EQ(context.getProperty("tw.test.later", "d"), "now");
    Properties::remove("tw.test.later");
}

TEST_F(DefaultContext, NoThreadSettingComesFromTheProperties) {
    writeFile(props_, "tarnwell.log.nothread=TRUE\n");
    // Without a second argument the property decides about the watcher. TRUE turns it off, and
    // false leaves it on.
    DefaultLoggerContext quiet(props_);
    EXPECT_FALSE(quiet.isWatching());
    writeFile(props_, "tarnwell.log.nothread=false\n");
    DefaultLoggerContext watched(props_);
    EXPECT_TRUE(watched.isWatching());
}

TEST_F(DefaultContext, FileWinsOverProcessPropertiesExceptInTokens) {
    // Must have no effect: once a file has been read, keys come from the file alone. If this were
    // honoured, there would be two outputs below instead of one.
    Properties::set("tarnwell.log.console", "true");
    // Tokens are the exception: ${tw.test.user} in the file is filled from the process properties
    // and turns the log name into ops.log.
    Properties::set("tw.test.user", "ops");
    writeFile(props_,
              "tarnwell.log.file=true\n"
              "tarnwell.log.file.path=" +
                  (folder_ / "logs").string() +
                  "/${tw.test.user}.log\n"
                  "tarnwell.log.file.maxFiles=3\n"
                  "tarnwell.log.file.maxSize=1KiB\n"
                  "kept=${tw.test.unset}/${}/x\n");
    DefaultLoggerContext context(props_, false);
    Properties::remove("tarnwell.log.console");
    const auto outputs = context.getOutputs();
    ASSERT_EQ(outputs.size(), 1u);
    auto* file = dynamic_cast<FileLoggingContext*>(outputs[0].get());
    ASSERT_NE(file, nullptr);
    // The test does not create the folder "logs", so building the output has to.
    EXPECT_EQ(file->getFile(), folder_ / "logs" / "ops.log");
    EXPECT_EQ(file->getMaxFiles(), 3);
    // 1KiB is 1024 bytes.
    EXPECT_EQ(file->getMaxSize(), 1024);
    // A token with no matching property stays as written, and so does one with an empty name.
    EXPECT_EQ(context.getProperty("kept", ""), "${tw.test.unset}/${}/x");
    // Tokens are expanded in the default too, and at the time of the lookup, which is why
    // tw.test.user is removed only afterwards.
    EXPECT_EQ(context.getProperty("absent", "${tw.test.user}"), "ops");
    Properties::remove("tw.test.user");

    // The reload line goes to the file with the properties file's name and path.
    const std::string content = readFile(folder_ / "logs" / "ops.log");
    EXPECT_EQ(content, std::string(kDate) +
                           " [                main]   INFO - Reloaded logging configuration "
                           "logging.properties [" +
                           props_.string() + "]\r\n");
    struct stat st {};
    ASSERT_EQ(::stat((folder_ / "logs" / "ops.log").c_str(), &st), 0);
    // The mask drops the file type bits. Only the owner may read or write the log.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DefaultContext, TokensExpandOnceLeftToRight) {
    Properties::set("tw.test.a", "${tw.test.b}");
    Properties::set("tw.test.b", "B");
    // The third token is a trap: it runs from its "${" to the next "}", which makes its name
    // "tw.test.a${tw.test.b". No such property exists, so the whole piece stays.
    writeFile(props_, "k=<${tw.test.a}|${tw.test.b}|${tw.test.a${tw.test.b}>\n");
    DefaultLoggerContext context(props_, false);
    // The first token becomes the text "${tw.test.b}", which is not expanded again, although the
    // same token in the second place gives B.
    EXPECT_EQ(context.getProperty("k", ""), "<${tw.test.b}|B|${tw.test.a${tw.test.b}>");
    Properties::remove("tw.test.a");
    Properties::remove("tw.test.b");
}

TEST_F(DefaultContext, ConsoleAtWarnShowsNeitherEnabledNorReloadLine) {
    writeFile(props_, "tarnwell.log.console=true\ntarnwell.log.console.level=WARN\n");
    ::testing::internal::CaptureStderr();
    // Capturing starts before the constructor because the lines in question are written during
    // construction. Both are INFO lines, so a console at WARN has to hold them back.
    DefaultLoggerContext context(props_, false);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(DefaultContext, ConsoleAtInfoShowsEnabledThenReload) {
    writeFile(props_, "tarnwell.log.console=true\n");
    ::testing::internal::CaptureStderr();
    DefaultLoggerContext context(props_, false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The console reports itself first, since the reload line is written only when the outputs are
    // in place. No level is set here, so the default has to let INFO through.
    EXPECT_EQ(err, std::string(kDate) +
                       " [                main]   INFO - Console logging enabled\r\n" +
                       std::string(kDate) +
                       " [                main]   INFO - Reloaded logging configuration "
                       "logging.properties [" +
                       props_.string() + "]\r\n");
}

TEST_F(DefaultContext, InvalidValuesAreReportedAndOtherOutputsStay) {
    struct Case {
        // Appended as the last line of the file, where it overrides an earlier line for the same
        // key. Level names are case-sensitive, so "info" is refused, and a size may not have a
        // blank before its unit.
        std::string lines;
        std::string report;
    };
    const std::vector<Case> cases = {
        {"tarnwell.log.console.level=info\n", "invalid tarnwell.log.console.level \"info\""},
        {"tarnwell.log.file.level=LOUD\n", "invalid tarnwell.log.file.level \"LOUD\""},
        {"tarnwell.log.file.maxFiles=ten\n", "invalid tarnwell.log.file.maxFiles \"ten\""},
        {"tarnwell.log.file.maxSize=10 KB\n", "invalid tarnwell.log.file.maxSize \"10 KB\""},
    };
    for (const auto& c : cases) {
        writeFile(props_,
                  "tarnwell.log.console=true\ntarnwell.log.console.level=ERROR\n"
                  "tarnwell.log.file=true\ntarnwell.log.file.path=" +
                      (folder_ / "x.log").string() + "\n" + c.lines);
        ::testing::internal::CaptureStderr();
        DefaultLoggerContext context(props_, false);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.report), std::string::npos) << err;
        // A bad value costs only the output it belongs to: in the first case the console fails and
        // the file stays, in the other three it is the other way round.
        EXPECT_EQ(context.getOutputs().size(), 1u) << c.lines;
        // Logging goes on working after the bad load.
        context.log(LogLevel::ERROR, "still {}", nullptr, std::array<std::string, 1>{"fine"});
    }
}

TEST_F(DefaultContext, LinesReachOnlyOutputsThatAcceptTheLevel) {
    writeFile(props_,
              "tarnwell.log.console=true\ntarnwell.log.console.level=DEBUG\n"
              "tarnwell.log.file=true\ntarnwell.log.file.level=WARN\n"
              "tarnwell.log.file.path=" +
                  (folder_ / "w.log").string() + "\n");
    ::testing::internal::CaptureStderr();
    // The console takes DEBUG and up, the file WARN and up, so the lines below part ways by level.
    DefaultLoggerContext context(props_, false);
    context.log(LogLevel::DEBUG, "debug line", nullptr, {});
    context.log(LogLevel::WARN, "warn line", nullptr, {});
    context.rawLine(LogLevel::DEBUG, "dump");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("debug line"), std::string::npos);
    EXPECT_NE(err.find("dump\n"), std::string::npos);
    // Comparing the whole content also shows that neither the raw dump nor the INFO line about the
    // reload got into the file.
    EXPECT_EQ(readFile(folder_ / "w.log"),
              std::string(kDate) + " [                main]   WARN - warn line\r\n");
    // One output that accepts the level is enough. The file alone would refuse DEBUG.
    EXPECT_TRUE(context.isLogging(LogLevel::DEBUG));
    EXPECT_FALSE(context.isLogging(LogLevel::TRACE));
}

TEST_F(DefaultContext, UnreadablePropertiesAreReportedAndKeepWhatWasRead) {
    writeFile(props_, "tarnwell.log.file=true\ntarnwell.log.file.path=" +
                          (folder_ / "r.log").string() + "\nbroken=\\u12\n");
    ::testing::internal::CaptureStderr();
    DefaultLoggerContext context(props_, false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Malformed \\uxxxx encoding."), std::string::npos) << err;
    // The entries before the broken line are used, so the file output exists in spite of the
    // error.
    EXPECT_EQ(context.getOutputs().size(), 1u);
}

TEST_F(DefaultContext, APropertiesFileThatIsNoRegularFileIsSkippedForTheProcessProperties) {
    // Opening a FIFO that nobody writes to would block, so the constructor has to look at the kind
    // of file before it reads.
    ASSERT_EQ(::mkfifo(props_.c_str(), 0600), 0);
    Properties::set("tarnwell.log.console", "true");
    ::testing::internal::CaptureStderr();
    DefaultLoggerContext context(props_, false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    Properties::remove("tarnwell.log.console");
    // Searching backwards from position 0 tests for a prefix. The rest is left open because the
    // console, once enabled, writes its own lines to stderr after this report.
    EXPECT_EQ(
        err.rfind("Logging properties not read: " + props_.string() + " is not a regular file\n",
                  0),
        0u)
        << err;
    // The single output is the console from the process property, which shows that a skipped file
    // is treated like a missing one.
    EXPECT_EQ(context.getOutputs().size(), 1u);
}

// ----- reload through the watcher -----

TEST_F(DefaultContext, EditingTheFileRebuildsTheOutputs) {
    const auto log1 = folder_ / "one.log";
    const auto log2 = folder_ / "two.log";
    writeFile(props_, "tarnwell.log.file=true\ntarnwell.log.file.path=" + log1.string() + "\n");
    DefaultLoggerContext context(props_, true);
    ASSERT_TRUE(context.isWatching());
    // Kept so that the outputs after the reload can be told from these.
    auto first = context.getOutputs();
    ASSERT_EQ(first.size(), 1u);

    writeFile(props_, "tarnwell.log.file=true\ntarnwell.log.file.path=" + log2.string() + "\n");
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(log2); }));
    // The new log file can appear a moment before the context exchanges its outputs, so its
    // existence alone does not end the wait.
    ASSERT_TRUE(eventually([&] {
        auto now = context.getOutputs();
        return now.size() == 1 && now[0] != first[0];
    }));
    EXPECT_NE(readFile(log2).find("Reloaded logging configuration logging.properties [" +
                                  props_.string() + "]"),
              std::string::npos);
}

TEST_F(DefaultContext, FailedReloadIsReportedAndTheNextOneWorks) {
    const auto partial = folder_ / "partial.log";
    const auto good = folder_ / "good.log";
    writeFile(props_, "tarnwell.log.console=false\n");
    DefaultLoggerContext context(props_, true);
    ASSERT_TRUE(context.isWatching());
    ::testing::internal::CaptureStderr();
    // A broken escape fails the read; what came before it still applies.
    writeFile(props_, "tarnwell.log.file=true\ntarnwell.log.file.path=" + partial.string() +
                          "\nbroken=\\uZZZZ\n");
    // The results are stored instead of asserted, so that the captured stderr is always collected
    // before a check can end the test.
    const bool partialSeen = eventually([&] { return std::filesystem::exists(partial); });
    // Written only after the effect of the broken version was seen or the wait ran out. Two edits
    // in quick succession could be taken as one, and the broken one would go unread.
    writeFile(props_, "tarnwell.log.file=true\ntarnwell.log.file.path=" + good.string() + "\n");
    const bool goodSeen = eventually([&] { return std::filesystem::exists(good); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(partialSeen);
    EXPECT_TRUE(goodSeen);
    EXPECT_NE(err.find("Malformed \\uxxxx encoding."), std::string::npos) << err;
    // The file's existence does not yet prove that the outputs were exchanged, so this polls until
    // the only one left writes to the good log.
    EXPECT_TRUE(eventually([&] {
        auto outputs = context.getOutputs();
        auto* file =
            outputs.size() == 1 ? dynamic_cast<FileLoggingContext*>(outputs[0].get()) : nullptr;
        return file != nullptr && file->getFile() == good;
    }));
}

TEST_F(DefaultContext, WithoutWatcherEditsHaveNoEffect) {
    const auto later = folder_ / "later.log";
    writeFile(props_, "tarnwell.log.console=false\n");
    DefaultLoggerContext context(props_, false);
    EXPECT_FALSE(context.isWatching());
    // A watched sibling shows when the edit has been seen by the watcher.
    DefaultLoggerContext witness(folder_ / "witness.properties", true);
    // Edited before the witness file: once the later edit has taken effect, this one has had its
    // time as well. Without that signal the test would need a fixed sleep to show that nothing
    // happens.
    writeFile(props_, "tarnwell.log.file=true\ntarnwell.log.file.path=" + later.string() + "\n");
    writeFile(folder_ / "witness.properties", "tarnwell.log.file=true\ntarnwell.log.file.path=" +
                                                  (folder_ / "w.log").string() + "\n");
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(folder_ / "w.log"); }));
    EXPECT_FALSE(std::filesystem::exists(later));
    EXPECT_TRUE(context.getOutputs().empty());
}

TEST_F(DefaultContext, MissingFileIsPickedUpWhenCreated) {
    const auto log = folder_ / "created.log";
    // The watcher has to start although the file does not exist yet, and creating it has to count
    // as a change.
    DefaultLoggerContext context(props_, true);
    EXPECT_TRUE(context.getOutputs().empty());
    writeFile(props_, "tarnwell.log.file=true\ntarnwell.log.file.path=" + log.string() + "\n");
    EXPECT_TRUE(eventually([&] { return context.getOutputs().size() == 1; }));
}

TEST_F(DefaultContext, ConcurrentLinesStayWhole) {
    const auto log = folder_ / "c.log";
    writeFile(props_, "tarnwell.log.file=true\ntarnwell.log.file.path=" + log.string() + "\n");
    DefaultLoggerContext context(props_, false);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Both numbers are turned into text first, because the context takes its arguments
                // as strings.
                const std::array<std::string, 2> args{std::to_string(t), std::to_string(i)};
                context.log(LogLevel::INFO, "line {} {}", nullptr, args);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const std::string content = readFile(log);
    size_t lines = 0;
    // Each step moves past the two characters just found, so no line end is counted twice.
    for (size_t pos = 0; (pos = content.find("\r\n", pos)) != std::string::npos; pos += 2) {
        ++lines;
    }
    // Four threads with 50 lines each make 200, and the reload line written by the constructor is
    // one more.
    EXPECT_EQ(lines, 201u);
}

}  // namespace
}  // namespace tarnwell::ssh
