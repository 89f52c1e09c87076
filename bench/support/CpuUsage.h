#pragma once

// CPU time and context switches of a client under measurement, and their report per GiB moved.
// Our own client is measured with getrusage (RUSAGE_SELF: every thread of this process); an
// OpenSSH client with RUSAGE_CHILDREN (its waited processes) plus, for a process still running,
// its /proc times.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tarnwell::bench {

struct Usage {
    double cpuSeconds = 0;  // user + system
    double switches = 0;    // voluntary + involuntary
    Usage operator-(const Usage& o) const { return {cpuSeconds - o.cpuSeconds, switches - o.switches}; }
    Usage operator+(const Usage& o) const { return {cpuSeconds + o.cpuSeconds, switches + o.switches}; }
};

// `who` is RUSAGE_SELF or RUSAGE_CHILDREN.
inline Usage usageOf(int who) {
    rusage r{};
    ::getrusage(who, &r);
    const auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return {secs(r.ru_utime) + secs(r.ru_stime), double(r.ru_nvcsw + r.ru_nivcsw)};
}

// A running process's own CPU time and context switches, all threads, from /proc; zero for a
// process that is gone. Switches of threads that already ended are not counted.
inline Usage usageOfProcess(pid_t pid) {
    Usage u;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name in parentheses may hold spaces; the fields are counted after it.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 <= line.size()) {
        std::istringstream fields(line.substr(close + 2));
        std::string f;
        double utime = 0, stime = 0;
        for (int i = 3; fields >> f; ++i) {
            if (i == 14) utime = std::stod(f);
            if (i == 15) {
                stime = std::stod(f);
                break;
            }
        }
        u.cpuSeconds = (utime + stime) / double(::sysconf(_SC_CLK_TCK));
    }
    // A process's status counts the switches of its first thread only: add up its threads.
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        std::ifstream status(task.path() / "status");
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                u.switches += std::stod(line.substr(line.find(':') + 1));
            }
        }
    }
    return u;
}

// Counters cpu_s_per_GiB and switches_per_GiB over the whole run, and its bytes processed, for
// `bytesPerIteration` moved in each iteration.
inline void reportPerGiB(benchmark::State& state, const Usage& used, std::size_t bytesPerIteration) {
    const double gib = double(state.iterations()) * double(bytesPerIteration) / double(std::size_t{1} << 30);
    state.counters["cpu_s_per_GiB"] = used.cpuSeconds / gib;
    state.counters["switches_per_GiB"] = used.switches / gib;
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytesPerIteration));
}

}  // namespace tarnwell::bench
