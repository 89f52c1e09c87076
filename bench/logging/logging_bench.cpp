// Cost of the logging paths that sit on the packet path: a disabled level test, line
// formatting, and a line through the rolling file output.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>

#include "ssh/common/DefaultLoggerContext.h"
#include "ssh/common/FileLoggingContext.h"
#include "ssh/common/Log.h"
#include "ssh/common/Properties.h"

namespace {

using namespace tarnwell::ssh;

// Times three stages of logging separately: a debug call on the default context, prepareLog()
// alone, and a full line written by a FileLoggingContext. Each uses the same message text, so the
// rows can be compared.
void BM_DisabledDebug(benchmark::State& state) {
    Properties::set("tarnwell.log.nothread", "true");
    Log::getDefaultContext();
    int sequence = 0;
    for (auto _ : state) {
        Log::debug("Received packet {} of {} bytes", ++sequence, 32768);
    }
}
BENCHMARK(BM_DisabledDebug);

void BM_PrepareLog(benchmark::State& state) {
    // Ready-made strings keep number conversion out of the timing.
    const std::array<std::string, 2> args{"12345", "32768"};
    for (auto _ : state) {
        benchmark::DoNotOptimize(DefaultLoggerContext::prepareLog(
            LogLevel::DEBUG, "Received packet {} of {} bytes", nullptr, args));
    }
}
BENCHMARK(BM_PrepareLog);

void BM_FileLine(benchmark::State& state) {
    // The process id keeps runs at the same time out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() /
                        ("tw-log-bench-" + std::to_string(::getpid()));
    {
        // The inner scope destroys the context before its folder is removed.
        FileLoggingContext file(LogLevel::DEBUG, folder / "bench.log", 2, 1000000, 30000);
        const std::array<std::string, 2> args{"12345", "32768"};
        for (auto _ : state) {
            file.log(LogLevel::DEBUG, "Received packet {} of {} bytes", nullptr, args);
        }
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_FileLine);

}  // namespace

BENCHMARK_MAIN();
