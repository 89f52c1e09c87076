/*
 * Answers two questions about a tool call: which row of the fixed table a tool name stands for,
 * and whether the call may run. Name lookups go through a hash map that is built from the table on
 * first use and points back into it. The gate never looks at the name; it weighs the tool's
 * destructive flag, then the policy, then the "confirm" argument. All state here is constant once
 * built, apart from the policy each gate carries.
 */
#include "app/core/ToolGate.h"
#include "app/core/TextUtils.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <unordered_map>

namespace tarnwell::app {

namespace {

// Each row's ordinal equals its array index, so a new row has to keep the numbering unbroken and
// COUNT has to grow with it. Too many rows do not compile, nor do too few, because the type has no
// default constructor. Only sftp_rmdir and sftp_rm are marked destructive, so these are the two
// rows the gate can refuse.
const std::array<StandardGatedTool, StandardGatedTool::COUNT> TABLE{{
    {0, "HALVARD_REGISTER", "halvard_register", false},
    {1, "HALVARD_STATUS", "halvard_status", false},
    {2, "HALVARD_REGISTER_POLL", "halvard_register_poll", false},
    {3, "HALVARD_REVOKE_DEVICE", "halvard_revoke_device", false},
    {4, "SSH_CONNECT", "ssh_connect", false},
    {5, "SSH_STATUS", "ssh_status", false},
    {6, "SSH_CLOSE", "ssh_close", false},
    {7, "SOCKET_OPEN", "socket_open", false},
    {8, "SOCKET_STATUS", "socket_status", false},
    {9, "SOCKET_SET_OPTIONS", "socket_set_options", false},
    {10, "SOCKET_WRITE", "socket_write", false},
    {11, "SOCKET_READ", "socket_read", false},
    {12, "SOCKET_CLOSE", "socket_close", false},
    {13, "SOCKET_LISTEN_OPEN", "socket_listen_open", false},
    {14, "SOCKET_LISTEN_ACCEPT", "socket_listen_accept", false},
    {15, "SOCKET_LISTEN_CLOSE", "socket_listen_close", false},
    {16, "SHELL_OPEN", "shell_open", false},
    {17, "SHELL_WRITE", "shell_write", false},
    {18, "SHELL_READ", "shell_read", false},
    {19, "SHELL_CLOSE", "shell_close", false},
    {20, "EXPECT_SHELL_OPEN", "expect_open", false},
    {21, "EXPECT_SHELL_CLOSE", "expect_close", false},
    {22, "EXPECT_SHELL_GET_CHARACTER_ENCODING", "expect_get_character_encoding", false},
    {23, "EXPECT_SHELL_SET_CHARACTER_ENCODING", "expect_set_character_encoding", false},
    {24, "EXPECT_SHELL_SET_SHELL_INIT_TIMEOUT", "expect_set_shell_init_timeout", false},
    {25, "EXPECT_SHELL_IN_STARTUP", "expect_in_startup", false},
    {26, "EXPECT_SHELL_SU", "expect_su", false},
    {27, "EXPECT_SHELL_SUDO", "expect_sudo", false},
    {28, "EXPECT_SHELL_IS_CLOSED", "expect_is_closed", false},
    {29, "EXPECT_SHELL_EXIT", "expect_exit", false},
    {30, "EXPECT_SHELL_GET_NEWLINE", "expect_get_newline", false},
    {31, "EXPECT_SHELL_EXECUTE_WITH_OUTPUT", "expect_execute_with_output", false},
    {32, "EXPECT_SHELL_EXECUTE_WITH_EXIT_CODE", "expect_execute_with_exit_code", false},
    {33, "EXPECT_SHELL_EXECUTE", "expect_execute", false},
    {34, "EXPECT_SHELL_EXECUTE_COMMAND", "expect_execute_command", false},
    {35, "EXPECT_SHELL_GET_NUM_COMMANDS_EXECUTED", "expect_get_num_commands_executed", false},
    {36, "EXPECT_SHELL_GET_OS_TYPE", "expect_get_os_type", false},
    {37, "EXPECT_SHELL_GET_OS_DESCRIPTION", "expect_get_os_description", false},
    {38, "SFTP_OPEN", "sftp_open", false},
    {39, "SFTP_CLOSE", "sftp_close", false},
    {40, "SFTP_PWD", "sftp_pwd", false},
    {41, "SFTP_CD", "sftp_cd", false},
    {42, "SFTP_LS", "sftp_ls", false},
    {43, "SFTP_STAT", "sftp_stat", false},
    {44, "SFTP_MKDIR", "sftp_mkdir", false},
    {45, "SFTP_RMDIR", "sftp_rmdir", true},
    {46, "SFTP_RM", "sftp_rm", true},
    {47, "SFTP_RENAME", "sftp_rename", false},
    {48, "SFTP_SYMLINK", "sftp_symlink", false},
    {49, "SFTP_CHMOD", "sftp_chmod", false},
    {50, "SFTP_CHOWN", "sftp_chown", false},
    {51, "SFTP_FILE_OPEN", "sftp_file_open", false},
    {52, "SFTP_FILE_READ", "sftp_file_read", false},
    {53, "SFTP_FILE_WRITE", "sftp_file_write", false},
    {54, "SFTP_FILE_CLOSE", "sftp_file_close", false},
    {55, "TUNNEL_OPEN_LOCAL", "tunnel_open_local", false},
    {56, "TUNNEL_OPEN_REMOTE", "tunnel_open_remote", false},
    {57, "TUNNEL_CLOSE", "tunnel_close", false},
    {58, "SCP_COPY_TO", "scp_copy_to", false},
    {59, "SCP_COPY_FROM", "scp_copy_from", false},
    {60, "SSH_EXEC", "ssh_exec", false},
}};

// Keys and values refer to TABLE and its string literals instead of copying them, which holds
// because the table is constant and lives as long as the process.
const std::unordered_map<std::string_view, const StandardGatedTool*>& index() {
    static const auto built = [] {
        std::unordered_map<std::string_view, const StandardGatedTool*> map;
        for (const auto& tool : TABLE) {
            // A repeated name makes emplace report false. The exception leaves the static unbuilt,
            // so every later lookup tries again and throws too, instead of one row silently hiding
            // another.
            if (!map.emplace(tool.toolName(), &tool).second) {
                throw std::logic_error("Duplicate gated tool name: " +
                                       std::string(tool.toolName()));
            }
        }
        return map;
    }();
    return built;
}

}  // namespace

const std::array<StandardGatedTool, StandardGatedTool::COUNT>& StandardGatedTool::values() {
    return TABLE;
}

// "sftp_rm" gives row 46, while "SFTP_RM" gives nullptr. The pointer belongs to the table and must
// not be deleted.
const StandardGatedTool* StandardGatedTool::fromToolName(std::string_view toolName) {
    const auto& map = index();
    auto it = map.find(toolName);
    return it == map.end() ? nullptr : it->second;
}

// Anything unrecognised falls to the stricter policy. "Allow" gives ALLOW, but " allow" gives
// PROMPT, since the text is not trimmed and the lengths differ.
SimpleToolGate SimpleToolGate::fromCli(const std::optional<std::string>& policy) {
    if (policy && app::text::equalsIgnoreCase(*policy, "allow")) {
        return SimpleToolGate(DeletePolicy::ALLOW);
    }
    return SimpleToolGate(DeletePolicy::PROMPT);
}

std::optional<std::string> SimpleToolGate::verify(const GatedTool& tool,
                                                  const nlohmann::ordered_json& arguments) const {
    // Arguments are not examined on this path, so they may have any shape.
    if (!tool.destructive() || policy_ == DeletePolicy::ALLOW) {
        return std::nullopt;
    }
    if (arguments.is_object()) {
        auto it = arguments.find("confirm");
        // The type is tested before get<bool>(), which throws for other JSON types. {"confirm":
        // true} passes; "true" as a string, 1 and null are all refused.
        if (it != arguments.end() && it->is_boolean() && it->get<bool>()) {
            return std::nullopt;
        }
    }
    return std::string(REFUSAL);
}

}  // namespace tarnwell::app
