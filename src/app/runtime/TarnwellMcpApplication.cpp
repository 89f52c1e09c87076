/*
 * Turns the command line and environment into settings and runs one McpRuntime with them until it
 * stops. execute() parses the options into members, then call() fills the gaps from environment
 * variables, builds and starts the runtime, and blocks. The exit code is 0 after help, version or
 * a normal stop, 1 when start-up fails and 2 when the arguments do not parse.
 */
#include "app/runtime/TarnwellMcpApplication.h"
#include "app/core/TextUtils.h"

#include <openssl/crypto.h>
#include <CLI/CLI.hpp>

#include <cctype>
#include <cstdlib>
#include <iostream>

#include "app/core/ArtifactVersion.h"
#include "app/runtime/McpRuntime.h"
#include "device/HalvardDeviceStore.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/ExitHooks.h"
#include "ssh/common/Log.h"

namespace tarnwell::app {

namespace {

// Keeps unset and empty apart: an unset variable gives nullopt, one set to nothing gives an empty
// string.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// Shows a negatable flag by its plain names: CLI11 would append the negation's value
// ("--no-update-check{false}"), which reads like a value label the flag does not take.
class HelpFormatter : public CLI::Formatter {
  public:
    std::string make_option_name(const CLI::Option* opt, bool positional) const override {
        // get_fnames() lists only flag names that carry a value of their own, such as a negation,
        // so other options keep the CLI11 format. The update flag comes out as
        // "--update-check,--no-update-check".
        if (positional || opt->get_fnames().empty()) {
            return CLI::Formatter::make_option_name(opt, positional);
        }
        std::string names;
        for (const auto& s : opt->get_snames()) {
            names += (names.empty() ? "-" : ",-") + s;
        }
        for (const auto& l : opt->get_lnames()) {
            names += (names.empty() ? "--" : ",--") + l;
        }
        return names;
    }
};

// The failure and its causes as one sentence, without the kinds of failure: "Unable to load
// persistent OAuth clients from /x: OAuth client store must contain a JSON array".
std::string plainMessage(std::exception_ptr failure) {
    std::string out;
    // Follows at most eight failures down the cause chain, which also ends a chain that loops. A
    // message already contained in the text is skipped: "A: B" caused by "B" stays "A: B", and "A"
    // caused by "B" becomes the same.
    for (int depth = 0; failure && depth < 8; ++depth) {
        std::string message = ssh::exceptionMessage(failure).value_or("");
        if (!message.empty() && out.find(message) == std::string::npos) {
            out += (out.empty() ? "" : ": ") + message;
        }
        failure = ssh::exceptionCause(failure);
    }
    return out.empty() ? "unexpected internal error" : out;
}

}  // namespace

TarnwellMcpApplication::TarnwellMcpApplication()
    : halvardService_(
          std::make_shared<device::HalvardService>(device::HalvardDeviceStore::defaultStore())) {}

// Off unless clearly turned on, the reverse of McpRuntime::updateChecksEnabled: unset, blank or
// unknown text gives false, " Yes " gives true.
bool TarnwellMcpApplication::isTrue(const std::optional<std::string>& value) {
    if (!value) {
        return false;
    }
    std::string v = app::text::asciiLower(app::text::trim(*value));
    return v == "1" || v == "true" || v == "yes" || v == "on";
}

std::string TarnwellMcpApplication::versionLine() {
    return ArtifactVersion::current();
}

int TarnwellMcpApplication::execute(const std::vector<std::string>& args, std::ostream& out,
                                    std::ostream& err) {
    CLI::App cli("Tarnwell Ostrel MCP server", "tarnwell-mcp");
    cli.formatter(std::make_shared<HelpFormatter>());
    cli.set_help_flag("-h,--help", "Show this help message and exit.");
    cli.set_version_flag(
        "-V,--version", [] { return versionLine(); }, "Print version information and exit.");

    std::string modeText = "stdio";
    cli.add_option("--mode", modeText, "Transport mode: stdio, http")
        ->type_name("<mode>")
        // No validator text after the label: the help shows "<mode>" alone.
        ->check(CLI::IsMember({"stdio", "http"}).description(""));
    cli.add_option("--host", host, "HTTP bind host (HTTP mode)")->type_name("<host>");
    // The resolver would take 70000 as 4464 and 65536 as "any free port".
    cli.add_option("--port", port, "HTTP bind port (HTTP mode)")
        ->type_name("<port>")
        ->check(CLI::Range(0, 65535).description(""));
    cli.add_option("--endpoint", endpoint, "MCP HTTP endpoint path")->type_name("<endpoint>");
    std::string issuerText;
    auto* issuerOption =
        cli.add_option("--oauth-issuer", issuerText,
                       "Public OAuth issuer URL (default: request origin; env: MCP_OAUTH_ISSUER)")
            ->type_name("<oauthIssuer>");
    std::string stateDirText;
    auto* stateDirOption =
        cli.add_option("--oauth-state-dir", stateDirText,
                       "OAuth client registration state directory (default: ~/.halvard-mcp; env: "
                       "MCP_OAUTH_STATE_DIR)")
            ->type_name("<oauthStateDirectory>");
    cli.add_option("--destructive-policy", destructivePolicy,
                   "Delete-operation tool gate policy: prompt|allow")
        ->type_name("<destructivePolicy>");
    cli.add_flag("--debug-requests", debugRequests, "Log MCP tool requests to stderr");
    bool updateFlag = true;
    auto* updateOption =
        cli.add_flag("--update-check,!--no-update-check", updateFlag,
                     "Enable weekly version checks (default: true; env: MCP_UPDATE_CHECK)");

    // "--name=" with nothing after it gives the option an empty value (CLI11 would call it
    // missing); the option then counts as given. CLI11 wants the arguments last first.
    std::vector<std::string> reversed;
    for (auto it = args.rbegin(); it != args.rend(); ++it) {
        // "--host=" is pushed as "" and then "--host", which CLI11, reading from the back, sees as
        // the name followed by an empty value. "--host=a=" is left alone, since its first "=" is
        // not its last character, and a bare "--=" is too short to hold a name.
        if (it->size() > 3 && it->rfind("--", 0) == 0 && it->back() == '=' &&
            it->find('=') == it->size() - 1) {
            reversed.emplace_back();
            reversed.push_back(it->substr(0, it->size() - 1));
        } else {
            reversed.push_back(*it);
        }
    }
    try {
        cli.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        out << cli.help();
        out.flush();
        return 0;
    } catch (const CLI::CallForVersion& e) {
        out << e.what() << "\n";
        out.flush();
        return 0;
    } catch (const CLI::ParseError& e) {
        err << e.what() << "\n" << cli.help();
        err.flush();
        return 2;
    }
    mode = modeText == "http" ? ModeOption::http : ModeOption::stdio;
    // count() tells an option that was given from one left at its default. Only a given one fills
    // the member, so "--oauth-issuer=" sets an empty issuer, and that still keeps call() from
    // reading MCP_OAUTH_ISSUER.
    if (issuerOption->count() > 0) {
        oauthIssuer = issuerText;
    }
    if (stateDirOption->count() > 0) {
        oauthStateDirectory = stateDirText;
    }
    // Left unset when neither form of the flag was given, which lets MCP_UPDATE_CHECK decide in
    // call().
    if (updateOption->count() > 0) {
        updateCheck = updateFlag;
    }
    return call();
}

int TarnwellMcpApplication::call() {
    const bool http = mode == ModeOption::http;
    // Standard output carries JSON-RPC in stdio mode: the stack's console logging must not.
    ssh::Log::setConsoleTarget(http ? ssh::ConsoleTarget::StandardOutput
                                    : ssh::ConsoleTarget::StandardError);
    SimpleToolGate gate = SimpleToolGate::fromCli(destructivePolicy);
    McpRuntime::Mode runtimeMode = http ? McpRuntime::Mode::HTTP : McpRuntime::Mode::STDIO;
    // The flag can only switch logging on: with --debug-requests given, MCP_DEBUG_REQUESTS=0 has
    // no effect.
    bool debug = debugRequests ? true : isTrue(env("MCP_DEBUG_REQUESTS"));
    bool updates =
        updateCheck ? *updateCheck : McpRuntime::updateChecksEnabled(env("MCP_UPDATE_CHECK"));
    std::optional<std::string> token = env("MCP_TOKEN");
    std::optional<std::string> issuer = oauthIssuer ? oauthIssuer : env("MCP_OAUTH_ISSUER");

    std::shared_ptr<McpRuntime> runtime;
    try {
        runtime =
            std::make_shared<McpRuntime>(halvardService_, gate, runtimeMode, host, port, endpoint,
                                         token, debug, issuer, oauthStateDirectory, updates);
        if (token) {
            OPENSSL_cleanse(token->data(), token->size());  // the runtime keeps its own copy
        }
        runtime->start();
    } catch (...) {
        // runtime is still null when its constructor threw. After a failed start() it must be
        // closed, because the update checker and some of the server parts may already exist.
        if (runtime) {
            runtime->close();
        }
        // The user reads what failed; kinds and causes are for the log.
        std::cerr << "tarnwell-mcp: start-up failed: " << plainMessage(std::current_exception())
                  << std::endl;
        ssh::Log::error("Start-up failed", std::current_exception());
        return 1;
    }
    // The hook shares ownership, so the runtime stays alive for as long as the hook holds it. Its
    // close() also releases the thread blocked below.
    auto hook = ssh::ExitHooks::add("tarnwell-mcp-shutdown", [runtime] { runtime->close(); });
    try {
        runtime->blockUntilStopped();
    } catch (...) {
        // Closes before removing the hook, so there is no moment when an open runtime has nothing
        // registered to close it. The normal path keeps the same order, and a second close() is
        // harmless because close() can be repeated.
        runtime->close();
        ssh::ExitHooks::remove(hook);
        throw;
    }
    runtime->close();
    ssh::ExitHooks::remove(hook);
    return 0;
}

}  // namespace tarnwell::app
