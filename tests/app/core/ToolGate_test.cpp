/*
 * Checks the fixed table of gated tools and the gate that decides whether a destructive one may
 * run. The table tests cover order, naming, uniqueness and exact lookup. The gate tests first turn
 * command-line text into a policy, then pass table entries with JSON arguments to verify, which
 * yields a refusal text or nothing when the tool may run.
 */
#include "app/core/ToolGate.h"

#include <gtest/gtest.h>

#include <set>

namespace tarnwell::app {
namespace {

using Json = nlohmann::ordered_json;

TEST(StandardGatedToolTest, TableIsCompleteOrderedAndNamed) {
    const auto& values = StandardGatedTool::values();
    // The count is exact, and positions 20 and 46 are checked as well, so adding or moving an
    // entry means updating these numbers.
    ASSERT_EQ(values.size(), 61u);
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto& t = values[i];
        EXPECT_EQ(t.ordinal(), static_cast<int>(i));
        EXPECT_TRUE(names.insert(t.toolName()).second) << t.toolName();
        // The constant is the upper-case name with "expect_" read as "EXPECT_SHELL_".
        std::string expected(t.toolName());
        // The prefix is seven characters long, so "expect_open" becomes "expect_shell_open" and
        // then EXPECT_SHELL_OPEN.
        if (expected.rfind("expect_", 0) == 0) {
            expected = "expect_shell_" + expected.substr(7);
        }
        for (auto& c : expected) {
            // Passing a negative char to toupper is undefined, hence the detour through unsigned
            // char.
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        EXPECT_EQ(t.name(), expected);
        EXPECT_EQ(t.destructive(), t.toolName() == "sftp_rm" || t.toolName() == "sftp_rmdir");
    }
    EXPECT_EQ(values.front().toolName(), "halvard_register");
    EXPECT_EQ(values.back().toolName(), "ssh_exec");
    EXPECT_EQ(values[20].name(), "EXPECT_SHELL_OPEN");
}

TEST(StandardGatedToolTest, LookupIsExact) {
    const auto* rm = StandardGatedTool::fromToolName("sftp_rm");
    ASSERT_NE(rm, nullptr);
    EXPECT_EQ(rm->ordinal(), 46);
    EXPECT_TRUE(rm->destructive());
    for (const char* name : {"SFTP_RM", "Sftp_rm", " sftp_rm", "sftp_rm ", "get_version", ""}) {
        EXPECT_EQ(StandardGatedTool::fromToolName(name), nullptr) << name;
    }
}

TEST(SimpleToolGateTest, PolicyFromCommandLine) {
    struct Case {
        std::optional<std::string> text;
        SimpleToolGate::DeletePolicy policy;
    };
    // Only "allow", in any letter case, lifts the prompt. Near misses such as "allowed" and a
    // missing option keep it.
    const Case cases[] = {
        {std::nullopt, SimpleToolGate::DeletePolicy::PROMPT},
        {"prompt", SimpleToolGate::DeletePolicy::PROMPT},
        {"", SimpleToolGate::DeletePolicy::PROMPT},
        {"allowed", SimpleToolGate::DeletePolicy::PROMPT},
        {"yes", SimpleToolGate::DeletePolicy::PROMPT},
        {"allow", SimpleToolGate::DeletePolicy::ALLOW},
        {"ALLOW", SimpleToolGate::DeletePolicy::ALLOW},
        {"Allow", SimpleToolGate::DeletePolicy::ALLOW},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SimpleToolGate::fromCli(c.text).policy(), c.policy) << c.text.value_or("<none>");
    }
}

TEST(SimpleToolGateTest, OnlyBooleanTrueConfirmsUnderPrompt) {
    const auto prompt = SimpleToolGate::fromCli("prompt");
    const auto allow = SimpleToolGate::fromCli("allow");
    const auto& rm = *StandardGatedTool::fromToolName("sftp_rm");
    const auto& rmdir = *StandardGatedTool::fromToolName("sftp_rmdir");
    const std::string refusal = "Confirmation required for destructive operation.";
    struct Case {
        Json args;
        bool runs;
    };
    const Case cases[] = {
        {Json::object(), false},   {{{"confirm", false}}, false},   {{{"confirm", "true"}}, false},
        {{{"confirm", 1}}, false}, {{{"confirm", nullptr}}, false}, {{{"confirm", true}}, true},
    };
    // The text "true" and the number 1 do not count as confirmation. The allow policy lets the
    // call run whatever the arguments hold.
    for (const auto& c : cases) {
        auto result = prompt.verify(rm, c.args);
        EXPECT_EQ(!result.has_value(), c.runs) << c.args.dump();
        if (result) {
            EXPECT_EQ(*result, refusal);
        }
        EXPECT_FALSE(allow.verify(rmdir, c.args).has_value()) << c.args.dump();
    }
    // Tools outside the destructive pair need no confirmation, even though some of them change
    // data.
    for (const char* name : {"ssh_exec", "sftp_rename", "shell_write", "scp_copy_to"}) {
        EXPECT_FALSE(prompt.verify(*StandardGatedTool::fromToolName(name), Json::object())) << name;
    }
}

}  // namespace
}  // namespace tarnwell::app
