#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnwell::app {

// A tool known to the destructive-operation gate.
class GatedTool {
  public:
    virtual ~GatedTool() = default;
    // Exactly the name under which the tool is registered.
    virtual std::string_view toolName() const = 0;
    virtual bool destructive() const = 0;
};

// The fixed table of the gated tools, in the order in which the tool set registers them.
// `get_version` is registered first and is not in the table.
class StandardGatedTool final : public GatedTool {
  public:
    static constexpr std::size_t COUNT = 61;

    std::string_view toolName() const override { return toolName_; }
    bool destructive() const override { return destructive_; }
    // The constant's name: the tool name in upper case, "expect_" becoming "EXPECT_SHELL_".
    std::string_view name() const { return name_; }
    int ordinal() const { return ordinal_; }

    static const std::array<StandardGatedTool, COUNT>& values();

    // Exact, case-sensitive lookup of a tool name; nullptr when the name is not in the table.
    static const StandardGatedTool* fromToolName(std::string_view toolName);

    StandardGatedTool(int ordinal, std::string_view name, std::string_view toolName,
                      bool destructive)
        : ordinal_(ordinal), name_(name), toolName_(toolName), destructive_(destructive) {}

  private:
    int ordinal_;
    std::string_view name_;
    std::string_view toolName_;
    bool destructive_;
};

// The gate the tool set asks before a gated tool runs.
class ToolGate {
  public:
    virtual ~ToolGate() = default;
    // Empty when the call may run, otherwise the refusal message. Only reads the arguments.
    virtual std::optional<std::string> verify(const GatedTool& tool,
                                              const nlohmann::ordered_json& arguments) const = 0;
};

class SimpleToolGate final : public ToolGate {
  public:
    enum class DeletePolicy { PROMPT, ALLOW };

    static constexpr std::string_view REFUSAL = "Confirmation required for destructive operation.";

    explicit SimpleToolGate(DeletePolicy policy) : policy_(policy) {}

    // ALLOW when the text equals "allow" ignoring case; PROMPT for every other text and for none.
    static SimpleToolGate fromCli(const std::optional<std::string>& policy);

    DeletePolicy policy() const { return policy_; }

    // Lets the call through when the tool is not destructive, under ALLOW, or when "confirm" is
    // the JSON boolean true.
    std::optional<std::string> verify(const GatedTool& tool,
                                      const nlohmann::ordered_json& arguments) const override;

  private:
    DeletePolicy policy_;
};

}  // namespace tarnwell::app
