/*
 * Checks the process-wide property store: its seeding from the environment, plain set, get and
 * remove, and filling it from -D arguments. The store is static and shared by the tests, so those
 * that write use keys under test.core.
 */
#include "ssh/common/Properties.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace tarnwell::ssh {
namespace {

TEST(PropertiesTest, SeededFromTheEnvironment) {
    for (const char* key :
         {"user.home", "user.dir", "user.name", "os.name", "os.arch", "os.version"}) {
        EXPECT_TRUE(Properties::contains(key)) << key;
    }
    EXPECT_EQ(Properties::get("os.name", ""), "Linux");
    EXPECT_EQ(Properties::get("user.dir", ""), std::filesystem::current_path().string());
    // With HOME unset or empty, only the presence of user.home is checked.
    if (const char* home = std::getenv("HOME"); home && *home) {
        EXPECT_EQ(Properties::get("user.home", ""), home);
    }
}

TEST(PropertiesTest, SetGetRemoveAndDefaults) {
    EXPECT_FALSE(Properties::get("test.core.absent").has_value());
    EXPECT_EQ(Properties::get("test.core.absent", "fallback"), "fallback");
    Properties::set("test.core.key", "v1");
    EXPECT_EQ(Properties::get("test.core.key", "x"), "v1");
    Properties::set("test.core.key", "");
    EXPECT_EQ(Properties::get("test.core.key", "x"), "");  // set but empty is not absent
    Properties::remove("test.core.key");
    EXPECT_FALSE(Properties::contains("test.core.key"));
    EXPECT_EQ(Properties::snapshot().count("os.arch"), 1u);
}

TEST(PropertiesTest, DefineArgumentsAreTakenOutAnywhere) {
    // The first "=" splits key from value, so -Dtest.core.b=x=y stores "x=y", and a key without
    // "=" gets an empty value. "-D" and "-D=orphan" have no key, yet are taken out as well.
    std::vector<std::string> args = {"--transport",       "-Dtest.core.a=1",  "http",
                                     "-Dtest.core.b=x=y", "-Dtest.core.flag", "-D",
                                     "-D=orphan",         "--port",           "9"};
    auto rest = Properties::parseArguments(args);
    EXPECT_EQ(rest, (std::vector<std::string>{"--transport", "http", "--port", "9"}));
    EXPECT_EQ(Properties::get("test.core.a", ""), "1");
    EXPECT_EQ(Properties::get("test.core.b", ""), "x=y");
    EXPECT_EQ(Properties::get("test.core.flag", "unset"), "");
}

}  // namespace
}  // namespace tarnwell::ssh
