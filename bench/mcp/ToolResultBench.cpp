// Writing a large tool result as the server sends it: the pretty text of the result object (the
// text block), then the JSON-RPC message that carries that text and the object itself. The
// library's writer next to nlohmann's dump, which it replaced, on the same values; both must give
// the same bytes, which is checked before anything is timed.
//
//   build/bench/mcp/mcp_result_bench
#include <benchmark/benchmark.h>

#include <random>
#include <stdexcept>
#include <string>

#include "mcp/JsonRpc.h"
#include "mcp/Types.h"

namespace {

using namespace tarnwell::mcp;

constexpr std::size_t MIB = 1 << 20;

std::string base64Of(std::size_t bytes) {
    static const char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 random(1);
    std::string text((bytes + 2) / 3 * 4, 'A');
    for (auto& c : text)
        c = ALPHABET[random() % 64];
    return text;
}

// What a command prints: lines of text with quotes, tabs and some non-ASCII.
std::string outputOf(std::size_t bytes) {
    std::string text;
    for (int i = 0; text.size() < bytes; ++i) {
        text += "drwxr-xr-x 2 root root 4096 \"caf\xc3\xa9\"\tentry-" + std::to_string(i) + "\n";
    }
    return text;
}

// The results of the tools that send the most: a 1 MiB sftp_file_read in Base64, a 1 MiB ssh_exec
// output, and an sftp_ls of many small entries.
Json fileRead() {
    return Json{{"sftpFileHandle", "sftpfile-0b6c1d62-4a53-4d5e-9d0e-0c2f6f3f3b55"},
                {"offset", 0},
                {"bytesRead", MIB},
                {"data", base64Of(MIB)},
                {"encoding", "base64"}};
}
Json execOutput() {
    return Json{{"sshHandle", "ssh-1"}, {"command", "ls -l /"},    {"mode", "exec"},
                {"stateful", false},    {"stdout", outputOf(MIB)}, {"stderr", ""},
                {"exitCode", 0},        {"succeeded", true}};
}
Json listing() {
    Json entries = Json::array();
    for (int i = 0; i < 5000; ++i) {
        entries.push_back({{"filename", "file-" + std::to_string(i) + ".log"},
                           {"longName", "-rw-r--r-- 1 root root 4096 Jan 1 00:00 file.log"},
                           {"attributes",
                            {{"type", 1},
                             {"directory", false},
                             {"file", true},
                             {"link", false},
                             {"size", 4096 + i},
                             {"permissions", "-rw-r--r--"},
                             {"uid", 0},
                             {"gid", 0},
                             {"lastModifiedTime", 1700000000000LL + i}}}});
    }
    return Json{{"sftpHandle", "sftp-1"}, {"path", "/var/log"}, {"entries", std::move(entries)}};
}

Json shape(int which) {
    switch (which) {
        case 0:
            return fileRead();
        case 1:
            return execOutput();
        default:
            return listing();
    }
}
const char* NAMES[] = {"sftp_file_read 1 MiB base64", "ssh_exec 1 MiB output",
                       "sftp_ls 5000 entries"};

std::string nlohmannText(const Json& v, int indent) {
    return v.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// The message of an ok result whose text block holds `pretty`.
Json message(const Json& result, std::string pretty) {
    CallToolResult r;
    r.content.push_back(content::text(std::move(pretty)));
    r.structuredContent = result;
    return jsonRpcResult(7, std::move(r).toJson());
}

template <bool OURS>
void BM_ToolResult(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const Json result = shape(which);
    auto write = [](const Json& v, int indent) {
        return OURS ? toJsonText(v, indent) : nlohmannText(v, indent);
    };
    const std::string pretty = nlohmannText(result, 2);
    const Json sent = message(result, pretty);
    if (write(result, 2) != pretty || write(sent, -1) != nlohmannText(sent, -1)) {
        throw std::logic_error("the writers differ");
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        // What the server writes per call: the text block, then the message once.
        std::string text = write(result, 2);
        std::string wire = write(sent, -1);
        bytes += text.size() + wire.size();
        benchmark::DoNotOptimize(text.data());
        benchmark::DoNotOptimize(wire.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetLabel(NAMES[which]);
}

BENCHMARK_TEMPLATE(BM_ToolResult, false)
    ->Name("nlohmann_dump")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_ToolResult, true)
    ->Name("library_writer")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
