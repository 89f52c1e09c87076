/*
 * Checks how the static logging front end routes a line: to the current context if that accepts
 * the level, otherwise to the default context if that does. A recording context stands in as the
 * current one, and the default one is observed through its captured console output. The current
 * context, the default context and the console target are static state, so the order of setup,
 * logging and cleanup matters within each test.
 */
#include "ssh/common/Log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "ssh/common/DefaultLoggerContext.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Properties.h"

namespace tarnwell::ssh {
namespace {

// A context that records what it is given and accepts levels up to its own.
class RecordingContext : public AbstractLoggingContext {
  public:
    using AbstractLoggingContext::AbstractLoggingContext;
    // `failure` holds a copy of the exception's text, since the exception itself belongs to the
    // caller and may be gone when the test looks. It is empty when no failure was passed.
    struct Record {
        LogLevel level;
        std::string text;
        std::string failure;
    };
    void close() override {}
    // Arguments arrive already turned into strings; the placeholders are filled here with the
    // default context's formatter, so the expected texts also cover that step.
    void log(LogLevel level, std::string_view message, const std::exception* failure,
             std::span<const std::string> args) override {
        std::lock_guard lock(mutex);
        records.push_back({level, DefaultLoggerContext::formatMessage(message, args),
                           failure ? failure->what() : ""});
    }
    // The prefix tells raw text apart from a formatted line with the same words.
    void raw(LogLevel level, std::string_view text) override {
        std::lock_guard lock(mutex);
        records.push_back({level, "raw:" + std::string(text), ""});
    }
    void newline() override {
        std::lock_guard lock(mutex);
        records.push_back({LogLevel::NONE, "newline", ""});
    }
    std::mutex mutex;
    std::vector<Record> records;
};

// Each test runs in its own process under ctest; the default context they create reads no
// properties file, so it has no outputs.
class FrontEnd : public ::testing::Test {
  protected:
    // Set before the test body can create the default context.
    void SetUp() override { Properties::set("tarnwell.log.nothread", "true"); }
    // Recording contexts are locals of the test bodies, so the front end must drop its pointer
    // before anything logs again.
    void TearDown() override { Log::clearCurrentContext(); }
};

TEST_F(FrontEnd, WithoutContextNothingIsEnabled) {
    for (auto level :
         {LogLevel::ERROR, LogLevel::WARN, LogLevel::INFO, LogLevel::DEBUG, LogLevel::TRACE}) {
        EXPECT_FALSE(Log::isLevelEnabled(level));
    }
    // Both calls must give the same object, because later tests configure the default context
    // through one reference and log through the front end.
    EXPECT_EQ(&Log::getDefaultContext(), &Log::getDefaultContext());
    Log::info("goes nowhere {}", 1);
}

TEST_F(FrontEnd, CurrentContextTakesOnlyTheLevelsItAccepts) {
    RecordingContext current(LogLevel::INFO);
    Log::setupCurrentContext(current);
    EXPECT_EQ(Log::getCurrentContext(), &current);
    EXPECT_TRUE(Log::isInfoEnabled());
    EXPECT_FALSE(Log::isDebugEnabled());
    Log::info("Took {}ms", 5);
    Log::debug("declined {}", 1);
    // The exception is taken out as the failure and fills no placeholder, so `{}` receives "x" and
    // the text becomes "failed x".
    Log::error("failed {}", IOException(std::string("disk")), "x");
    Log::raw(LogLevel::INFO, "dump");
    Log::raw(LogLevel::TRACE, "declined dump");
    // The four records are the info line, the error line, the raw text and the line end that
    // follows it. The declined debug line and the declined raw text leave nothing, not even a line
    // end.
    ASSERT_EQ(current.records.size(), 4u);
    EXPECT_EQ(current.records[0].text, "Took 5ms");
    EXPECT_EQ(current.records[1].text, "failed x");
    EXPECT_EQ(current.records[1].failure, "disk");
    EXPECT_EQ(current.records[2].text, "raw:dump");
    EXPECT_EQ(current.records[3].text, "newline");
    Log::clearCurrentContext();
    EXPECT_EQ(Log::getCurrentContext(), nullptr);
}

TEST_F(FrontEnd, DeclinedLinesFallBackToTheDefaultContext) {
    auto& fallback = Log::getDefaultContext();
    fallback.enableConsole(LogLevel::DEBUG);
    RecordingContext current(LogLevel::INFO);
    Log::setupCurrentContext(current);
    ::testing::internal::CaptureStderr();
    // The current context stops at INFO, so this line is offered to the default one, whose console
    // takes DEBUG.
    Log::debug("to the default {}", "context");
    Log::info("to the current one");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("  DEBUG - to the default context\r\n"), std::string::npos) << err;
    // A line the current context accepted must not show up a second time on the default console.
    EXPECT_EQ(err.find("to the current one"), std::string::npos);
    ASSERT_EQ(current.records.size(), 1u);
    // A level counts as enabled when either context accepts it; here only the default one does.
    EXPECT_TRUE(Log::isDebugEnabled());
}

// The front end always follows raw text with a line end, so the console shows the header
// line, the text with its line end, and then an empty line.
TEST_F(FrontEnd, RawThroughTheDefaultConsoleEndsWithAnEmptyLine) {
    auto& fallback = Log::getDefaultContext();
    fallback.enableConsole(LogLevel::INFO);
    ::testing::internal::CaptureStderr();
    Log::raw(LogLevel::INFO, "41 42 [ AB ]");
    Log::raw(LogLevel::TRACE, "declined");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Only the end is compared, as the header line starts with text that differs between runs.
    const std::string tail = "   INFO - \r\n41 42 [ AB ]\n\n";
    // Guards the subtraction below, which is unsigned and would wrap if the output were shorter
    // than the tail.
    ASSERT_GE(err.size(), tail.size()) << err;
    EXPECT_EQ(err.substr(err.size() - tail.size()), tail) << err;
    EXPECT_EQ(err.find("declined"), std::string::npos);
}

TEST_F(FrontEnd, ExceptionPointerIsTheFailure) {
    RecordingContext current(LogLevel::TRACE);
    Log::setupCurrentContext(current);
    try {
        throw IllegalStateException(std::string("bad state"));
    } catch (...) {
        Log::warn("Caught {}", std::current_exception(), "it");
    }
    // A null exception pointer is accepted and logs the line without a failure.
    Log::warn("no failure", std::exception_ptr{});
    ASSERT_EQ(current.records.size(), 2u);
    EXPECT_EQ(current.records[0].text, "Caught it");
    EXPECT_EQ(current.records[0].failure, "bad state");
    EXPECT_EQ(current.records[1].failure, "");
}

TEST_F(FrontEnd, ConsoleTargetIsStandardErrorUntilSet) {
    EXPECT_EQ(Log::getConsoleTarget(), ConsoleTarget::StandardError);
    // Chosen before the console is enabled, and put back after the capture because the target is
    // static.
    Log::setConsoleTarget(ConsoleTarget::StandardOutput);
    auto& fallback = Log::getDefaultContext();
    fallback.enableConsole(LogLevel::INFO);
    ::testing::internal::CaptureStdout();
    Log::info("on standard output");
    const std::string out = ::testing::internal::GetCapturedStdout();
    Log::setConsoleTarget(ConsoleTarget::StandardError);
    EXPECT_NE(out.find("on standard output"), std::string::npos);
}

TEST(LogLevels, ExactNamesOnly) {
    EXPECT_EQ(Log::levelFromName("TRACE"), LogLevel::TRACE);
    EXPECT_EQ(Log::levelFromName("NONE"), LogLevel::NONE);
    // Names are matched without folding case or trimming blanks.
    EXPECT_THROW(Log::levelFromName("trace"), IllegalArgumentException);
    EXPECT_THROW(Log::levelFromName(" INFO"), IllegalArgumentException);
    EXPECT_EQ(logLevelName(LogLevel::WARN), "WARN");
}

}  // namespace
}  // namespace tarnwell::ssh
