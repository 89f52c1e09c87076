/*
 * Checks how AdaptiveConfiguration turns a settings file, process properties and match values into
 * the value of a key. Most tests write a small file into a temporary folder, load it and look keys
 * up; the later ones go through getConfiguration, which keeps one shared instance per path.
 * Properties are process-wide, so whatever a test sets has to be removed again. Bad content fails
 * the load, a bad pattern or number fails only the lookup, and a missing file counts as empty.
 */
#include "ssh/common/AdaptiveConfiguration.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <thread>

#include "ssh/common/Exceptions.h"
#include "ssh/common/Properties.h"
#include "ssh/common/logging/LogTestSupport.h"

namespace tarnwell::ssh {
namespace {

using testing::TempFolder;
using testing::writeFile;

class Settings : public ::testing::Test {
  protected:
    std::unique_ptr<AdaptiveConfiguration> load(const std::string& text) {
        writeFile(file_, text);
        return std::make_unique<AdaptiveConfiguration>(file_);
    }
    // Runs after a failed assertion too, so a property set through property() cannot leak into the
    // next test.
    void TearDown() override {
        for (const auto& p : properties_) {
            Properties::remove(p);
        }
    }
    void property(const std::string& name, const std::string& value) {
        Properties::set(name, value);
        properties_.push_back(name);
    }
    TempFolder folder_;
    // Its initializer uses folder_, so it has to stay declared after it.
    std::filesystem::path file_ = folder_ / "ssh.cfg";
    std::vector<std::string> properties_;
};

TEST_F(Settings, FallBackOrder) {
    // Each case: file text, properties, key, match values, expected (default "dflt").
    struct Case {
        // Shown when a case fails, since all cases run in one test.
        const char* name;
        // Keys ignore case and the last line wins, so "Ciphers aes256-ctr,aes128-ctr" followed by
        // "ciphers aes128-ctr" gives "aes128-ctr". A hash starts a comment only at the beginning
        // of a line, after optional blanks; in "30 # seconds" it belongs to the value. An indented
        // "match b" inside a section opens no new section, so a "Level A" after it still belongs
        // to the section before.
        std::string file;
        // Unlike keys in the file, property names are case-sensitive. A plain lookup uses the
        // prefix "tarnwell."; a match value serves as a prefix of its own, so "hx.Level" set to 9
        // beats the global line "Level 1" when "hx" is asked for.
        std::vector<std::pair<std::string, std::string>> properties;
        // Port is a multi-valued key, so its global lines are invisible to getProperty, and the
        // lookup goes on to the property or the default.
        std::string key;
        // The order of the match values decides, not the order of the sections: with {"b", "a"}
        // the section for b answers although the one for a stands first in the file. A pattern has
        // to cover the whole value, so "host1" does not match "host12".
        std::vector<std::string> match;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"default when nothing is set", "", {}, "Ciphers", {}, "dflt"},
        {"global line", "Ciphers aes256-ctr\n", {}, "Ciphers", {}, "aes256-ctr"},
        {"keys ignore case, later line wins",
         "Ciphers aes256-ctr,aes128-ctr\nciphers aes128-ctr\n",
         {},
         "CIPHERS",
         {},
         "aes128-ctr"},
        {"global line before property",
         "Ciphers a\n",
         {{"tarnwell.Ciphers", "b"}},
         "Ciphers",
         {},
         "a"},
        {"property when no line",
         "",
         {{"tarnwell.IdleConnectionTimeout", "60"}},
         "IdleConnectionTimeout",
         {},
         "60"},
        {"property name is case-sensitive",
         "",
         {{"tarnwell.idleconnectiontimeout", "60"}},
         "IdleConnectionTimeout",
         {},
         "dflt"},
        {"value keeps inner spaces and hash",
         "KeepAliveInterval 30 # seconds\n",
         {},
         "KeepAliveInterval",
         {},
         "30 # seconds"},
        {"multi-valued key not seen", "Port 2222\n", {}, "Port", {}, "dflt"},
        {"multi-valued key falls to property",
         "Port 2222\n",
         {{"tarnwell.Port", "22"}},
         "Port",
         {},
         "22"},
        {"comments skipped", "# Ciphers x\n#Ciphers y\n   #Ciphers z\n", {}, "Ciphers", {}, "dflt"},
        {"section ignored without match values", "match host1\nLevel 3\n", {}, "Level", {}, "dflt"},
        {"section for a matching value", "match host1\nLevel 3\n", {}, "Level", {"host1"}, "3"},
        {"section pattern matches the whole value",
         "match host1\nLevel 3\n",
         {},
         "Level",
         {"host12"},
         "dflt"},
        {"pattern is a regular expression",
         "match host[0-9]+\\.example\nLevel 4\n",
         {},
         "Level",
         {"host42.example"},
         "4"},
        {"section before global", "Level 1\nmatch h.*\nLevel 2\n", {}, "Level", {"hx"}, "2"},
        {"global when the section lacks the key",
         "Level 1\nmatch h.*\nOther 2\n",
         {},
         "Level",
         {"hx"},
         "1"},
        {"match-value property before global",
         "Level 1\n",
         {{"hx.Level", "9"}},
         "Level",
         {"hx"},
         "9"},
        {"first match value wins",
         "match a\nLevel A\nmatch b\nLevel B\n",
         {},
         "Level",
         {"b", "a"},
         "B"},
        {"sections in pattern order",
         "match z.*\nLevel Z\nmatch a.*\nLevel A\n",
         {},
         "Level",
         {"ab"},
         "A"},
        {"same pattern ignoring case merges",
         "match H\nK 1\nmatch h\nK 2\nJ 3\n",
         {},
         "K",
         {"H"},
         "2"},
        {"indented match is a key in a section",
         "match a\n  match b\nLevel A\n",
         {},
         "Level",
         {"a"},
         "A"},
        {"keyword in any case", "MATCH a\nLevel A\n", {}, "Level", {"a"}, "A"},
        {"lines before the first section are global",
         "Level G\n\nmatch a\nX 1\n",
         {},
         "Level",
         {},
         "G"},
        {"section lines are not global", "match a\nLevel A\n", {}, "Level", {"zz"}, "dflt"},
    };
    for (const auto& c : cases) {
        for (const auto& [name, value] : c.properties) {
            Properties::set(name, value);
        }
        // Properties are set before the load and removed after the lookup, so no case sees those
        // of the one before. EXPECT rather than ASSERT lets the removal run after a mismatch as
        // well.
        auto config = load(c.file);
        EXPECT_EQ(config->getProperty(c.key, "dflt", c.match), c.expected) << c.name;
        for (const auto& [name, value] : c.properties) {
            Properties::remove(name);
        }
    }
}

TEST_F(Settings, PropertiesAreReadAfreshButSectionResultsAreCached) {
    auto config = load("match h\nLevel 1\n");
    EXPECT_EQ(config->getProperty("Level", "d"), "d");
    property("tarnwell.Level", "p");
    // The property was set after the load, so a lookup without match values cannot rely on a
    // stored earlier answer.
    EXPECT_EQ(config->getProperty("Level", "d"), "p");
    const std::vector<std::string> match{"h"};
    EXPECT_EQ(config->getProperty("Level", "d", match), "1");
    // The other spelling has to reach the same section entry, ahead of the property that is still
    // set.
    EXPECT_EQ(config->getProperty("level", "d", match), "1");
}

TEST_F(Settings, Conversions) {
    auto config = load(
        "N 42\nBig 9000000000\nBad 30 # seconds\nNeg -7\nB1 on\nB2 Yes\nB3 y\n"
        "B4 1\nB5 enabled\nB6 TRUE\nB7  true \n");
    EXPECT_EQ(config->getInt("N", 0), 42);
    EXPECT_EQ(config->getInt("Neg", 0), -7);
    EXPECT_EQ(config->getInt("Missing", 5), 5);
    // 9000000000 is beyond the 32-bit limit of 2147483647 but fits into 64 bits, so the same text
    // passes here and fails in getInt below.
    EXPECT_EQ(config->getLong("Big", 0), 9000000000LL);
    // A bad value names the setting and where it came from.
    const auto failure = [](const std::function<void()>& lookup) {
        try {
            lookup();
        } catch (const NumberFormatException& e) {
            // Returns the message instead of asserting, so each check can compare the whole text;
            // "no failure" marks a lookup that did not throw.
            return std::string(e.what());
        }
        return std::string("no failure");
    };
    const std::string in = " in " + file_.string() + " must be a decimal ";
    EXPECT_EQ(failure([&] { config->getInt("Big", 0); }),
              "Setting Big" + in + "32-bit integer, not \"9000000000\"");
    EXPECT_EQ(failure([&] { config->getInt("Bad", 0); }),
              "Setting Bad" + in + "32-bit integer, not \"30 # seconds\"");
    EXPECT_EQ(failure([&] { config->getLong("Bad", 0); }),
              "Setting Bad" + in + "64-bit integer, not \"30 # seconds\"");
    // The value now comes from a property, so the message has to name the property instead of the
    // file.
    property("tarnwell.Timeout", "abc");
    EXPECT_EQ(failure([&] { config->getInt("Timeout", 0); }),
              "Setting Timeout from the property tarnwell.Timeout must be a decimal 32-bit "
              "integer, not \"abc\"");
    // The default is the opposite of the expected result here and in the next loop, so a fallback
    // to the default would show up.
    for (const char* key : {"B1", "B2", "B3", "B6", "B7"}) {
        EXPECT_TRUE(config->getBoolean(key, false)) << key;
    }
    // A value that is present but not recognised counts as false; it does not bring the default
    // back.
    for (const char* key : {"B4", "B5"}) {
        EXPECT_FALSE(config->getBoolean(key, true)) << key;
    }
    EXPECT_TRUE(config->getBoolean("Missing", true));
    // parseBoolean does not forgive a leading blank, so the extra blanks around the value of B7
    // have to be gone before it is parsed.
    EXPECT_FALSE(AdaptiveConfiguration::parseBoolean(" on"));
}

TEST_F(Settings, MultiValuedKeysAreCollectedInOrder) {
    auto config = load("Port 22\nport 23\nPort 2222\nHostKey /a\nHostKey /b\nmatch x\nPort 1\n");
    // The 23 is missing because its key is spelled in lower case, and the 1 because it stands in a
    // section.
    EXPECT_EQ(config->getMultipleValues("Port"), (std::vector<std::string>{"22", "2222"}));
    EXPECT_EQ(config->getMultipleValues("HostKey"), (std::vector<std::string>{"/a", "/b"}));
    // "port" is not one of the exact names: an ordinary global line.
    EXPECT_EQ(config->getProperty("port", "d"), "23");
    const std::vector<std::string> match{"x"};
    // Inside a section Port is an ordinary key, so getProperty does find it there.
    EXPECT_EQ(config->getProperty("Port", "d", match), "1");
}

TEST_F(Settings, MalformedFilesFailTheLoad) {
    // Each text has a line with a key but no value: a global setting, a bare "match" with trailing
    // blanks, and a setting inside a section.
    for (const std::string text : {"Ciphers\n", "Level 1\nmatch   \n", "match a\nLonely\n"}) {
        writeFile(file_, text);
        try {
            AdaptiveConfiguration config(file_);
            ADD_FAILURE() << text << " loaded";
        } catch (const IllegalArgumentException& e) {
            EXPECT_NE(std::string(e.what()).find(" does not contain elements separated by "
                                                 "whitespace"),
                      std::string::npos);
        }
    }
}

TEST_F(Settings, InvalidPatternFailsTheLookupThatMeetsIt) {
    auto config = load("match a(\nLevel 1\n");
    // The unclosed parenthesis survives the load, and a lookup without match values does not touch
    // the pattern.
    EXPECT_EQ(config->getProperty("Level", "d"), "d");
    const std::vector<std::string> match{"a"};
    EXPECT_THROW(config->getProperty("Level", "d", match), IllegalArgumentException);
    EXPECT_EQ(config->getProperty("Other", "d", match), "d");
}

TEST_F(Settings, MissingFileIsNoError) {
    AdaptiveConfiguration config(folder_ / "none.cfg");
    EXPECT_EQ(config.getProperty("X", "d"), "d");
}

TEST_F(Settings, UnreadableFileFailsAndIsRetried) {
    // A socket at the path cannot be opened at all.
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (folder_ / "dir.cfg").string();
    // Socket paths have a small fixed limit. Being strictly shorter leaves room for the
    // terminating zero, which the zeroed address already holds.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_THROW(AdaptiveConfiguration::getConfiguration(folder_ / "dir.cfg"),
                 IllegalStateException);
    ::close(socket);
    // Closing a socket leaves its name in the folder, so the entry must be removed before a file
    // can take its place.
    std::filesystem::remove(folder_ / "dir.cfg");
    writeFile(folder_ / "dir.cfg", "X 1\n");
    // The failed attempt must not have been stored: the same path now loads, and the next line
    // expects that instance to be kept.
    auto& config = AdaptiveConfiguration::getConfiguration(folder_ / "dir.cfg");
    EXPECT_EQ(config.getProperty("X", "d"), "1");
    EXPECT_EQ(&AdaptiveConfiguration::getConfiguration(folder_ / "dir.cfg"), &config);
}

// What cannot be a settings file (a FIFO nobody writes, a device, a folder, more than 1 MiB) is
// skipped at once, as if missing.
TEST_F(Settings, WhatIsNoRegularFileOrTooLargeIsSkipped) {
    // Opening a FIFO for reading normally blocks until a writer appears, so a loader that simply
    // opened it would hang the test.
    ASSERT_EQ(::mkfifo((folder_ / "fifo.cfg").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", folder_ / "zero.cfg");
    std::filesystem::create_directory(folder_ / "dir.cfg");
    // Four bytes over 1 MiB: the line "X 1" plus 1048576 hash signs. The valid first line proves
    // that the file is skipped whole and not cut at the limit.
    writeFile(folder_ / "large.cfg", "X 1\n" + std::string(1 << 20, '#'));
    for (const char* name : {"fifo.cfg", "zero.cfg", "dir.cfg", "large.cfg"}) {
        auto& config = AdaptiveConfiguration::getConfiguration(folder_ / name);
        EXPECT_EQ(config.getProperty("X", "d"), "d") << name;
    }
}

TEST_F(Settings, ConcurrentFirstRequestsShareOneInstance) {
    writeFile(folder_ / "shared.cfg", "X 1\n");
    std::array<AdaptiveConfiguration*, 4> seen{};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            auto& config = AdaptiveConfiguration::getConfiguration(folder_ / "shared.cfg");
            // Each thread writes only its own slot, so the array needs no lock; it is read after
            // the joins.
            seen[i] = &config;
            EXPECT_EQ(config.getProperty("X", "d"), "1");
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (auto* config : seen) {
        EXPECT_EQ(config, seen[0]);
    }
}

TEST_F(Settings, ConfigNamePropertyChoosesTheFile) {
    writeFile(folder_ / "other.cfg", "X named\n");
    // The property has to be set before the call without a path, which takes the file name from
    // it.
    property("tarnwell.configName", (folder_ / "other.cfg").string());
    EXPECT_EQ(AdaptiveConfiguration::getConfiguration().getProperty("X", "d"), "named");
}

}  // namespace
}  // namespace tarnwell::ssh
