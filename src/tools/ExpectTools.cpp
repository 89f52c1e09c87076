/*
 * Runs commands, su and sudo in interactive remote shells and reads or changes the settings of
 * those shells. A call reads its arguments, finds the shell in the handle registry, works on it
 * and answers with a JSON object or an error result. Commands for a shell that is already open go
 * through onShell, which ties them to the call's cancellation and notes a shell that has ended.
 * Those notes are kept in one list for the whole process, guarded by a mutex, and notFound
 * consults it when a later lookup fails. A child made by su gets a handle of its own and is then
 * used like its parent.
 */
#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "app/core/TextUtils.h"
#include "mcp/CallCancellation.h"
#include "platform/SecureString.h"
#include "ssh/common/Exceptions.h"
#include "ssh/shell/ExpectShell.h"
#include "tools/McpToolset.h"
#include "tools/SessionShellStreams.h"

namespace tarnwell::tools {

namespace H = app::McpToolsetHelpers;
using ssh::ExpectShell;

namespace {

// Reads what the process reports at this moment, so it belongs after the command's end, as
// expect_sudo does by waiting first. A command that failed shows in exitCode and succeeded; it
// does not turn the tool result into an error.
Json shellProcessPayload(const std::string& id, const ssh::ShellProcess& process) {
    Json r = Json::object();
    r["expectShellHandle"] = id;
    r["active"] = process.isActive();
    r["exitCode"] = process.getExitCode();
    r["succeeded"] = process.hasSucceeded();
    r["output"] = process.getCommandOutput();
    return r;
}

// Results carry the output twice (text and structured content); the server refuses one that
// does not fit one message, as sent.
mcp::CallToolResult sized(std::string_view tool, Json&& result, bool truncated) {
    // Cut output is an error even when the command itself succeeded, since a partial text would
    // otherwise pass for the whole. The payload is dropped with it, exit code included.
    if (truncated) {
        return H::error(std::string(tool) + " failed: the command's output exceeds " +
                        std::to_string(ssh::ShellInputStream::MAX_KEPT_OUTPUT) + " bytes");
    }
    // Output kept in full can still be too large here, because the message carries it twice: 600
    // plain letters take 1200 bytes. The second argument is the advice for that case.
    return H::ok(std::move(result), "redirect the command's output to a file and read it in parts");
}

// Brings a name into the form that is looked up, so " linux " becomes "LINUX".
std::string upperTrimmed(const std::string& text) {
    std::string t(app::text::trim(text));
    // The parameter is unsigned char because toupper is undefined for negative values other than
    // EOF, and bytes from 0x80 up are negative where char is signed.
    std::transform(t.begin(), t.end(), t.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return t;
}

// The password argument, taken into secure memory as soon as it is read.
std::optional<platform::SecureString> passwordArg(const Json& args) {
    auto password = H::stringArg(args, "password", false);
    // No password is a valid case: expect_su and expect_sudo then call the form of su or sudo that
    // takes none.
    if (!password) {
        return std::nullopt;
    }
    return platform::SecureString::take(*password);
}

using Lookup = std::shared_ptr<ExpectShell>;

// Children whose su shell has ended. The registry forgets a closed expect shell; a later call on
// one should still say why it is gone. The oldest are forgotten first.
class EndedShells {
  public:
    // Keeps the set and the queue in step: an identifier enters both or neither, so the queue
    // holds each one once. Recording a known identifier again changes nothing and does not make it
    // younger.
    void record(const std::string& id) {
        std::lock_guard lock(mutex_);
        if (!ids_.insert(id).second) {
            return;
        }
        order_.push_back(id);
        // The new identifier is already in both containers here, so at a limit of 4096 the 4097th
        // distinct one pushes out the first.
        if (order_.size() > LIMIT) {
            // The set entry goes first because front() is a reference into the queue and is gone
            // after pop_front.
            ids_.erase(order_.front());
            order_.pop_front();
        }
    }
    // Takes the lock as well, since a record on another thread may be rehashing the set; that is
    // why the mutex is mutable.
    bool contains(const std::string& id) const {
        std::lock_guard lock(mutex_);
        return ids_.count(id) != 0;
    }

  private:
    static constexpr std::size_t LIMIT = 4096;
    mutable std::mutex mutex_;
    std::unordered_set<std::string> ids_;
    std::deque<std::string> order_;
};

// One list for the whole process, built on first use; the language makes that initialisation
// thread-safe. Handles are remembered across all tools and registries that come through here.
EndedShells& endedShells() {
    static EndedShells ended;
    return ended;
}

// An empty pointer means the registry has no such expect shell; callers answer that with notFound
// before they touch the result. The shared pointer keeps the shell alive for the rest of the call
// even if the handle is closed meanwhile.
Lookup findShell(app::HandleRegistry& registry, const std::string& id) {
    return registry.expectShell(id);
}

// The error of a lookup that found nothing: `unknown` followed by the identifier, unless the
// handle was a child whose su shell has ended.
mcp::CallToolResult notFound(std::string_view unknown, const std::string& id) {
    // The list is asked only after a failed lookup, so a shell the registry still knows is not
    // reported as ended on the strength of an old note.
    if (endedShells().contains(id)) {
        return H::error("The su shell of expectShellHandle " + id +
                        " has ended; the handle is closed");
    }
    return H::error(std::string(unknown) + id);
}

// Runs a tool body that may read the shell: a cancelled call interrupts what it runs, and a
// child found without its su shell is remembered as such.
template <class Body>
mcp::CallToolResult onShell(std::string_view tool, const std::string& id, const Lookup& shell,
                            Body&& body) {
    // The predicate holds its own copy of the call. There may be no current call, and the
    // predicate then answers that nothing was cancelled.
    auto call = mcp::CallCancellation::current();
    // Must be declared before the body runs and live until it is done; as a temporary it would end
    // at once and a cancelled call would no longer interrupt the command.
    ssh::ShellCancellation::Scope scope([call] { return call && call->cancelled(); });
    auto result = guardedTool(tool, std::forward<Body>(body));
    // Looked at after the body, whether its result is ok or an error, because the command just run
    // may be what revealed the end of the shell. The identifier has to be noted now, as later
    // lookups may find nothing to ask.
    if (shell->hasEnded()) {
        endedShells().record(id);
    }
    return result;
}

// The property tools: one value read beside the handle; the lookup error is their only one.
template <class Read>
mcp::CallToolResult property(const Json& args, app::HandleRegistry& registry, std::string_view key,
                             Read read) {
    // The dereference relies on the required form of stringArg not returning empty. It stands
    // outside guardedTool, so a missing argument is not reported under a tool name.
    std::string id = *H::stringArg(args, "expectShellHandle", true);
    auto shell = findShell(registry, id);
    if (!shell) {
        return notFound("Unknown expectShellHandle: ", id);
    }
    Json r = Json::object();
    r["expectShellHandle"] = id;
    // The reader runs without guardedTool and without a cancellation scope, so it should be a
    // plain getter and not something that waits for the remote side.
    r[std::string(key)] = read(*shell);
    return H::ok(r);
}

// The three plain command tools: handle and command read and looked up outside the failure
// handling; `run` adds its key to {"expectShellHandle", "cmd"} and tells whether the output
// was cut.
template <class Run>
mcp::CallToolResult commandTool(const Json& args, app::HandleRegistry& registry,
                                std::string_view tool, Run run) {
    std::string id = *H::stringArg(args, "expectShellHandle", true);
    std::string cmd = *H::stringArg(args, "cmd", true);
    auto shell = findShell(registry, id);
    if (!shell) {
        return notFound("Unknown expectShellHandle: ", id);
    }
    // Capturing by reference is enough because the body is run before commandTool returns.
    return onShell(tool, id, shell, [&] {
        Json r = Json::object();
        r["expectShellHandle"] = id;
        r["cmd"] = cmd;
        // The body must run before r is moved into sized, as it still reads "cmd" from r and adds
        // its own key.
        bool truncated = run(*shell, r);
        return sized(tool, std::move(r), truncated);
    });
}

}  // namespace

// Builds an expect shell on top of an open shell channel. The handle checks come first and answer
// directly; the settings are then collected in a builder, and only a shell that was built gets a
// handle.
mcp::CallToolResult McpToolset::expectShellOpen(const Json& args, app::HandleRegistry& registry) {
    std::string shellId = *H::stringArg(args, "shellHandle", true);
    auto channel = registry.shell(shellId);
    if (!channel) {
        return H::error("Unknown or closed shellHandle: " + shellId);
    }
    // Two readers of one channel would each lose the other's bytes.
    if (registry.hasOpenExpectShell(shellId)) {
        return H::error("expect_open requires a shellHandle that no open expect shell reads: " +
                        shellId);
    }
    return guardedTool("expect_open", [&]() -> mcp::CallToolResult {
        // Zero and negative timeouts are raised to one second, so -5 becomes 1.
        int seconds = std::max(H::intArg(args, "startupTimeoutSeconds", 30), 1);
        bool detect = H::boolArg(args, "detectSettings", true);
        auto osArg = H::stringArg(args, "os", false);
        std::optional<ExpectShell::OS> os;
        // A blank os counts as not given and leads to the guess below, while a name that is not
        // recognised ends the call. The error quotes the argument as it was sent, not the trimmed
        // form.
        if (osArg && !app::text::isBlank(*osArg)) {
            os = ExpectShell::fromName(upperTrimmed(*osArg));
            if (!os) {
                return H::error("Invalid os value for expect_open: " + *osArg);
            }
        }
        auto encoding = H::stringArg(args, "encoding", false);
        auto prompt = H::stringArg(args, "passwordPrompt", false);
        auto errorText = H::stringArg(args, "passwordErrorText", false);

        app::SshOperations& ops = registry.sshOperations();
        ExpectShell::Builder builder;
        // The widening to 64 bits comes before the multiplication: 3000000 seconds are 3000000000
        // ms, more than a 32-bit int can hold.
        builder.withDetectSettings(detect)
            .withStartupTimeout(
                std::chrono::milliseconds(static_cast<std::int64_t>(seconds) * 1000))
            .withStreams(std::make_shared<SessionShellStreams>(ops, channel));
        // An os named by the caller wins. Otherwise the identification of the SSH server that owns
        // the channel is used, and if the owner or its connection is no longer registered, the
        // builder gets neither.
        if (os) {
            builder.withOS(*os);
        } else if (auto owner = registry.shellOwner(shellId)) {
            if (auto client = registry.ssh(*owner)) {
                try {
                    builder.withIdentification(ops.remoteIdentification(*client));
                } catch (const ssh::Exception&) {
                    // No identification to guess from: the family stays unknown.
                }
            }
        }
        // A blank encoding is ignored, whereas the prompt and the error text below are passed on
        // whenever they are present, with no test for blanks.
        if (encoding && !app::text::isBlank(*encoding)) {
            builder.withEncoding(*encoding);
        }
        if (prompt) {
            builder.withPasswordPrompt(*prompt);
        }
        if (errorText) {
            builder.withPasswordErrorText(*errorText);
        }
        auto shell = builder.build();
        // Registering comes after build(), so a failed start leaves no handle behind. The
        // shellHandle goes along to link the two, which is what the check for a second reader at
        // the top depends on.
        std::string id = registry.registerExpectShell(shell, shellId);
        Json r = Json::object();
        r["expectShellHandle"] = id;
        r["shellHandle"] = shellId;
        r["osType"] = shell->getOsType();
        r["osDescription"] = std::string(shell->getOsDescription());
        return H::ok(r);
    });
}

// Starts su in the shell and hands out a second handle for the resulting child; the parent keeps
// its own. The cancellation and the check for an ended shell apply to the parent, whose identifier
// is passed to onShell.
mcp::CallToolResult McpToolset::expectShellSu(const Json& args, app::HandleRegistry& registry) {
    std::string id = *H::stringArg(args, "expectShellHandle", true);
    std::string cmd = *H::stringArg(args, "cmd", true);
    auto secret = passwordArg(args);
    auto prompt = H::stringArg(args, "passwordPrompt", false);
    auto shell = findShell(registry, id);
    if (!shell) {
        return notFound("Unknown or closed expectShellHandle: ", id);
    }
    return onShell("expect_su", id, shell, [&] {
        std::shared_ptr<ExpectShell> child;
        if (secret) {
            ssh::ShellDefaultMatcher matcher;
            // The caller's prompt is used if there is one, else the prompt the parent shell is set
            // up with. Without a password the prompt argument has no effect.
            child = shell->su(cmd, *secret, prompt ? *prompt : shell->passwordPrompt(), matcher);
        } else {
            child = shell->su(cmd);
        }
        // Reached only if su returned a child, so a failed su registers nothing.
        std::string childId = registry.registerChildExpectShell(child, id, cmd);
        Json r = Json::object();
        r["expectShellHandle"] = id;
        r["childExpectShellHandle"] = childId;
        r["osType"] = child->getOsType();
        r["osDescription"] = std::string(child->getOsDescription());
        return H::ok(r);
    });
}

// Runs one sudo command to its end and reports the process. A non-zero exit code is still an ok
// result; the caller has to look at exitCode or succeeded.
mcp::CallToolResult McpToolset::expectShellSudo(const Json& args, app::HandleRegistry& registry) {
    std::string id = *H::stringArg(args, "expectShellHandle", true);
    std::string cmd = *H::stringArg(args, "cmd", true);
    auto secret = passwordArg(args);
    auto prompt = H::stringArg(args, "promptExpression", false);
    bool waitFor = H::boolArg(args, "waitFor", true);
    // Refused before the lookup, so this answer is the same for a handle that does not exist.
    if (!waitFor) {
        return H::error(
            "expect_sudo requires waitFor=true so the shell is left ready for the next command.");
    }
    auto shell = findShell(registry, id);
    if (!shell) {
        return notFound("Unknown or closed expectShellHandle: ", id);
    }
    return onShell("expect_sudo", id, shell, [&] {
        // One turn for the command and the wait for its end: a command sent meanwhile waits.
        ExpectShell::Turn turn(*shell);
        std::shared_ptr<ssh::ShellProcess> process;
        if (secret) {
            ssh::ShellDefaultMatcher matcher;
            // The prompt goes on as an optional, unset if the caller gave none; unlike expect_su,
            // there is no fallback to the shell's own prompt here.
            process = shell->sudo(cmd, *secret, prompt, matcher);
        } else {
            process = shell->sudo(cmd);
        }
        // Needed before the payload is built, which reads exit code and output just once.
        process->waitFor();
        return sized("expect_sudo", shellProcessPayload(id, *process), process->outputTruncated());
    });
}

mcp::CallToolResult McpToolset::expectShellExit(const Json& args, app::HandleRegistry& registry) {
    std::string id = *H::stringArg(args, "expectShellHandle", true);
    auto shell = findShell(registry, id);
    if (!shell) {
        return notFound("Unknown expectShellHandle: ", id);
    }
    return onShell("expect_exit", id, shell, [&] {
        // The shell is left first and the handle closed after it. If exit() throws, the registry
        // is not touched and the handle can still be used or closed.
        shell->exit();
        bool closed = registry.closeExpectShell(id);
        Json r = Json::object();
        r["expectShellHandle"] = id;
        // A registry that answers false still gives an ok result with closed=false here, whereas
        // expect_close turns the same answer into an error.
        r["closed"] = closed;
        return H::ok(r);
    });
}

// Does not change anything: an absent or negative timeout is refused as invalid, and a valid one
// is answered with the per-shell setting to use instead.
mcp::CallToolResult McpToolset::expectShellSetShellInitTimeout(const Json& args) {
    int timeoutMs = H::intArg(args, "timeoutMs", -1);
    if (timeoutMs < 0) {
        return H::error("expect_set_shell_init_timeout requires timeoutMs >= 0");
    }
    return H::error(
        "The legacy process-global ExpectShell init timeout is disabled. Use "
        "startupTimeoutSeconds on expect_open for each shell.");
}

mcp::CallToolResult McpToolset::expectShellExecute(const Json& args,
                                                   app::HandleRegistry& registry) {
    // The result carries no output, so there is nothing that could be cut and the lambda returns
    // false. The command is read back from r, where commandTool put it.
    return commandTool(args, registry, "expect_execute", [](ExpectShell& shell, Json& r) {
        shell.execute(r["cmd"].get<std::string>());
        r["executed"] = true;
        return false;
    });
}

mcp::CallToolResult McpToolset::expectShellExecuteWithExitCode(const Json& args,
                                                               app::HandleRegistry& registry) {
    return commandTool(args, registry, "expect_execute_with_exit_code",
                       [](ExpectShell& shell, Json& r) {
                           // A failing command is reported through this number in an ok result.
                           r["exitCode"] = shell.executeWithExitCode(r["cmd"].get<std::string>());
                           return false;
                       });
}

mcp::CallToolResult McpToolset::expectShellExecuteWithOutput(const Json& args,
                                                             app::HandleRegistry& registry) {
    return commandTool(args, registry, "expect_execute_with_output",
                       [](ExpectShell& shell, Json& r) {
                           // The process object is needed for both answers, the text and whether
                           // it was cut, so it is kept until the return.
                           auto process = shell.executeCommand(r["cmd"].get<std::string>());
                           r["output"] = process->getCommandOutput();
                           return process->outputTruncated();
                       });
}

mcp::CallToolResult McpToolset::expectShellExecuteCommand(const Json& args,
                                                          app::HandleRegistry& registry) {
    std::string id = *H::stringArg(args, "expectShellHandle", true);
    std::string cmd = *H::stringArg(args, "cmd", true);
    bool matchPrompt = H::boolArg(args, "matchPromptMarker", false);
    bool consume = H::boolArg(args, "consume", true);
    auto charset = H::stringArg(args, "charset", false);
    // Refused before any lookup, so no command is started whose process nobody could ask about
    // later.
    if (!consume) {
        return H::error(
            "expect_execute_command requires consume=true; asynchronous ShellProcess handles are "
            "not retained.");
    }
    auto shell = findShell(registry, id);
    if (!shell) {
        return notFound("Unknown or closed expectShellHandle: ", id);
    }
    return onShell("expect_execute_command", id, shell, [&] {
        // The literal true is the only value consume can still have at this point. An absent
        // charset is passed on unset.
        auto process = shell->executeCommand(cmd, matchPrompt, true, charset);
        return sized("expect_execute_command", shellProcessPayload(id, *process),
                     process->outputTruncated());
    });
}

mcp::CallToolResult McpToolset::expectShellGetCharacterEncoding(const Json& args,
                                                                app::HandleRegistry& registry) {
    return property(args, registry, "characterEncoding",
                    [](ExpectShell& s) { return s.getCharacterEncoding(); });
}

mcp::CallToolResult McpToolset::expectShellSetCharacterEncoding(const Json& args,
                                                                app::HandleRegistry& registry) {
    std::string id = *H::stringArg(args, "expectShellHandle", true);
    std::string name = *H::stringArg(args, "characterEncoding", true);
    auto shell = findShell(registry, id);
    if (!shell) {
        return notFound("Unknown expectShellHandle: ", id);
    }
    // Uses guardedTool alone, as no command is run: there is no cancellation scope, and an ended
    // shell is not noted here.
    return guardedTool("expect_set_character_encoding", [&] {
        shell->setCharacterEncoding(name);
        Json r = Json::object();
        r["expectShellHandle"] = id;
        // Read back from the shell and not copied from the argument, so the answer shows the
        // encoding now in force.
        r["characterEncoding"] = shell->getCharacterEncoding();
        return H::ok(r);
    });
}

mcp::CallToolResult McpToolset::expectShellGetNewline(const Json& args,
                                                      app::HandleRegistry& registry) {
    return property(args, registry, "newline",
                    [](ExpectShell& s) { return std::string(s.getNewline()); });
}

mcp::CallToolResult McpToolset::expectShellGetNumCommandsExecuted(const Json& args,
                                                                  app::HandleRegistry& registry) {
    return property(args, registry, "numCommandsExecuted",
                    [](ExpectShell& s) { return s.getNumCommandsExecuted(); });
}

mcp::CallToolResult McpToolset::expectShellGetOsType(const Json& args,
                                                     app::HandleRegistry& registry) {
    return property(args, registry, "osType", [](ExpectShell& s) { return s.getOsType(); });
}

mcp::CallToolResult McpToolset::expectShellGetOsDescription(const Json& args,
                                                            app::HandleRegistry& registry) {
    return property(args, registry, "osDescription",
                    [](ExpectShell& s) { return std::string(s.getOsDescription()); });
}

mcp::CallToolResult McpToolset::expectShellInStartup(const Json& args,
                                                     app::HandleRegistry& registry) {
    return property(args, registry, "inStartup", [](ExpectShell& s) { return s.inStartup(); });
}

mcp::CallToolResult McpToolset::expectShellIsClosed(const Json& args,
                                                    app::HandleRegistry& registry) {
    // Tells only about shells the registry still finds. Once a handle has been forgotten the
    // answer is an error from notFound, not closed=true.
    return property(args, registry, "closed", [](ExpectShell& s) { return s.isClosed(); });
}

}  // namespace tarnwell::tools
