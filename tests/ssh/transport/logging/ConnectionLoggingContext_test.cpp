/*
 * Tests how per-connection log files are chosen, named, filled, rolled and closed. Each test sets
 * the fixture's property map first, then builds a context whose two callbacks read that map and
 * the attributes stored per connection. Opening a connection yields a file or none, depending on
 * level and filters, and lines go to the file of the connection bound to the logging thread. The
 * last two tests cover name tokens with timestamp patterns, and rolling by size.
 */
#include "ssh/transport/ConnectionLoggingContext.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "ssh/common/Event.h"
#include "ssh/common/EventCodes.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/FileLoggingContext.h"
#include "ssh/common/SshConnection.h"

namespace tarnwell::ssh {
namespace {

namespace fs = std::filesystem;

class ConnectionLoggingTest : public ::testing::Test {
  protected:
    using Attributes = ConnectionLoggingContext::Attributes;

    ConnectionLoggingTest() {
        std::string templ = (fs::temp_directory_path() / "tw-connlog-XXXXXX").string();
        // mkdtemp overwrites the XXXXXX in place, which is why the template is a mutable string.
        // The path is then copied into dir.
        dir = ::mkdtemp(templ.data());
    }
    ~ConnectionLoggingTest() override {
        // The binding outlives a test body, so it is cleared here; a later test in the same thread
        // may count on nothing being bound, as the routing test does with its first check.
        ConnectionBinding::setCurrent(nullptr);
        fs::remove_all(dir);
    }

    std::shared_ptr<ConnectionLoggingContext> make(LogLevel managerLevel = LogLevel::NONE) {
        return std::make_shared<ConnectionLoggingContext>(
            "client", managerLevel,
            [this](std::string_view key, std::string_view def) {
                // The map is read at the time of each lookup, not copied when the context is
                // built. A key that is not set gives the caller's default.
                auto it = properties.find(std::string(key));
                return it == properties.end() ? std::string(def) : it->second;
            },
            [this](const Connection& c) { return attributes.at(&c); });
    }
    std::shared_ptr<Connection> connection(Attributes a) {
        auto c = std::make_shared<Connection>(nullptr);
        // The key is the bare address. A later connection may get the address of a freed one, and
        // the assignment then replaces the old entry.
        attributes[c.get()] = std::move(a);
        return c;
    }
    static Attributes standard() {
        Attributes a;
        a.id = "0b9f2c56-6c4e-4f7e-9d7b-5d2f0e1a1111";
        a.remoteHost = "127.0.0.1";
        a.remotePort = 22;
        a.localAddress = "127.0.0.1";
        a.localPort = 40000;
        return a;
    }
    std::vector<fs::path> files() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir)) {
            out.push_back(e.path());
        }
        // Directory iteration has no fixed order, so the paths are sorted to let tests compare the
        // whole list.
        std::sort(out.begin(), out.end());
        return out;
    }
    // A missing file reads as an empty string, so a check that text is absent also passes without
    // a file. Pair it with a check that some other text is present.
    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir;
    std::map<std::string, std::string> properties;
    std::map<const Connection*, Attributes> attributes;
};

// Each case gives the properties, the level handed to the constructor and the expected file level.
// An unknown level name falls back to the constructor's level. List entries are compared with
// their blanks, so "22, 2222" matches port 22 but not 2222, while a lone comma filters nothing.
TEST_F(ConnectionLoggingTest, SettingsTable) {
    struct Case {
        std::string name;
        LogLevel managerLevel;
        std::map<std::string, std::string> properties;
        std::function<void(Attributes&)> adjust;
        std::optional<LogLevel> fileLevel;  // none: no file
    };
    const auto at = [](int port) { return [port](Attributes& a) { a.remotePort = port; }; };
    const std::vector<Case> cases = {
        {"no properties", LogLevel::NONE, {}, {}, std::nullopt},
        {"general level", LogLevel::DEBUG, {{"tarnwell.log.connection.level", "DEBUG"}}, {},
         LogLevel::DEBUG},
        {"manager level over general", LogLevel::INFO,
         {{"tarnwell.log.connection.level", "INFO"}, {"tarnwell.log.connection.client.level", "TRACE"}},
         {}, LogLevel::TRACE},
        {"switch without level", LogLevel::NONE, {{"tarnwell.log.connection.client", "TRUE"}}, {},
         LogLevel::NONE},
        {"switch off", LogLevel::DEBUG, {{"tarnwell.log.connection.client", "false"}}, {},
         std::nullopt},
        {"lower-case level", LogLevel::INFO, {{"tarnwell.log.connection.client.level", "debug"}},
         {}, LogLevel::DEBUG},
        {"unknown level falls back", LogLevel::INFO,
         {{"tarnwell.log.connection.client.level", "verbose"}}, {}, LogLevel::INFO},
        {"port listed after a blank", LogLevel::INFO,
         {{"tarnwell.log.connection.remotePort", "22, 2222"}}, at(2222), std::nullopt},
        {"port listed first", LogLevel::INFO, {{"tarnwell.log.connection.remotePort", "22, 2222"}},
         at(22), LogLevel::INFO},
        {"comma alone passes", LogLevel::INFO, {{"tarnwell.log.connection.remoteAddr", ","}}, {},
         LogLevel::INFO},
        {"other remote address", LogLevel::INFO,
         {{"tarnwell.log.connection.remoteAddr", "10.0.0.1,server"}}, {}, std::nullopt},
        {"local port", LogLevel::INFO, {{"tarnwell.log.connection.localPort", "40000"}}, {},
         LogLevel::INFO},
        {"local address", LogLevel::INFO, {{"tarnwell.log.connection.client.localAddr", "::1"}}, {},
         std::nullopt},
        {"user not known yet", LogLevel::INFO, {{"tarnwell.log.connection.user", "admin"}}, {},
         std::nullopt},
        {"user known", LogLevel::INFO, {{"tarnwell.log.connection.user", "root,admin"}},
         [](Attributes& a) { a.user = "admin"; }, LogLevel::INFO},
        {"bad maxFiles", LogLevel::INFO, {{"tarnwell.log.connection.maxFiles", "ten"}}, {},
         std::nullopt},
        {"bad maxSize", LogLevel::INFO, {{"tarnwell.log.connection.maxSize", "big"}}, {},
         std::nullopt},
        {"bad timestamp pattern", LogLevel::INFO,
         {{"tarnwell.log.connection.timestampPattern", "yyyy-qq"}}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        properties = c.properties;
        auto context = make(c.managerLevel);
        Attributes a = standard();
        // An empty function stands for the standard attributes unchanged.
        if (c.adjust) {
            c.adjust(a);
        }
        auto conn = connection(a);
        // Malformed sizes, counts and timestamp patterns must not throw out of open; they show
        // only as a missing file.
        EXPECT_NO_THROW(context->open(conn));
        auto file = context->getFile(*conn);
        // A file at level NONE still counts as a file, as in the case "switch without level", so
        // presence and level are checked apart.
        ASSERT_EQ(file != nullptr, c.fileLevel.has_value());
        if (file) {
            EXPECT_EQ(file->getLevel(), *c.fileLevel);
        }
        context->close(conn);
        EXPECT_EQ(context->getFile(*conn), nullptr);
    }
}

TEST_F(ConnectionLoggingTest, DefaultFileNameModeAndRouting) {
    properties = {{"tarnwell.log.connection.level", "DEBUG"}};
    auto context = make(LogLevel::DEBUG);
    auto conn = connection(standard());
    context->open(conn);
    auto file = context->getFile(*conn);
    ASSERT_TRUE(file);
    // Without a filenameFormat the name has no folder part, so the file belongs to the working
    // directory and not to dir.
    EXPECT_EQ(file->getFile().parent_path(), fs::path());
    const std::string name = file->getFile().filename().string();
    EXPECT_TRUE(std::regex_match(
        name, std::regex(R"(\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d-\d{3}__0b9f2c56-6c4e-4f7e-9d7b-5d2f0e1a1111\.log)")))
        << name;
    context->close(conn);
    // The fixture removes only dir, so this file has to be deleted by hand.
    fs::remove(file->getFile());
}

TEST_F(ConnectionLoggingTest, LinesOfABoundThreadGoToTheConnectionsFileOnly) {
    properties = {{"tarnwell.log.connection.level", "INFO"},
                  {"tarnwell.log.connection.filenameFormat", (dir / "${remotePort}-${uuid}.log").string()}};
    auto context = make(LogLevel::INFO);
    auto first = connection(standard());
    Attributes other = standard();
    other.id = "other";
    other.remotePort = 2222;
    auto second = connection(other);
    context->open(first);
    context->open(second);

    EXPECT_FALSE(context->isLogging(LogLevel::ERROR));  // nothing bound
    ConnectionBinding::setCurrent(first);
    EXPECT_TRUE(context->isLogging(LogLevel::INFO));
    EXPECT_FALSE(context->isLogging(LogLevel::DEBUG));
    const std::string args[] = {"one"};
    context->log(LogLevel::INFO, "line {}", nullptr, args);
    ConnectionBinding::setCurrent(second);
    const std::string args2[] = {"two"};
    context->log(LogLevel::INFO, "line {}", nullptr, args2);

    // The names follow from the format: port 22 and the standard id for the first, port 2222 and
    // "other" for the second.
    const auto firstFile = dir / ("22-" + standard().id + ".log");
    const auto secondFile = dir / "2222-other.log";
    // Both files are still open here, so a line must be readable as soon as log returns.
    EXPECT_NE(read(firstFile).find("line one"), std::string::npos);
    EXPECT_EQ(read(firstFile).find("line two"), std::string::npos);
    EXPECT_NE(read(secondFile).find("line two"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(firstFile.c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The second connection is still the bound one. Closing it must end its logging even though
    // the first connection's file stays open.
    context->close(second);
    EXPECT_FALSE(context->isLogging(LogLevel::ERROR));  // late lines go to the default log
    context->close(first);
}

TEST_F(ConnectionLoggingTest, IdentificationFilterStartsTheFileOnceTheLineIsKnown) {
    properties = {{"tarnwell.log.connection.level", "INFO"},
                  {"tarnwell.log.connection.ident", "SSH-2.0-OpenSSH"},
                  {"tarnwell.log.connection.filenameFormat", (dir / "${ident}.log").string()}};
    auto context = make(LogLevel::INFO);
    auto conn = connection(standard());
    // The identification is still empty, so the filter cannot match and no file starts.
    context->open(conn);
    EXPECT_EQ(context->getFile(*conn), nullptr);

    // The filter value is only the beginning of this line, and that is enough to match. The
    // slashes test the file name: "../../etc/x" has to become ".._.._etc_x".
    attributes[conn.get()].identification = "SSH-2.0-OpenSSH_9.2p1 ../../etc/x";
    Event other(conn, EventCodes::EVENT_CONNECTED, true);
    other.addAttribute(std::string(EventAttributes::CONNECTION), std::static_pointer_cast<SshConnection>(conn));
    // The line is already known and would match, yet this event must not start the file; only the
    // negotiated-protocol event does.
    context->processEvent(other);
    EXPECT_EQ(context->getFile(*conn), nullptr);
    Event negotiated(conn, EventCodes::EVENT_NEGOTIATED_PROTOCOL, true);
    negotiated.addAttribute(std::string(EventAttributes::CONNECTION),
                            std::static_pointer_cast<SshConnection>(conn));
    context->processEvent(negotiated);
    auto file = context->getFile(*conn);
    ASSERT_TRUE(file);
    // The peer's line cannot lead the file into another folder.
    EXPECT_EQ(file->getFile(), dir / "SSH-2.0-OpenSSH_9.2p1 .._.._etc_x.log");
    context->close(conn);
}

TEST_F(ConnectionLoggingTest, FileNameTokens) {
    Attributes a = standard();
    const auto now = std::chrono::system_clock::now();
    // An unset user becomes an empty string, which leaves the leading dash.
    EXPECT_EQ(ConnectionLoggingContext::fileName("${user}-${remoteAddr}.log", "", a, now),
              "-127.0.0.1.log");
    a.user = "bob";
    // The blanks around the identification are trimmed before it enters the name.
    a.identification = "  SSH-2.0-x  ";
    EXPECT_EQ(ConnectionLoggingContext::fileName(
                  "${user}@${remoteAddr}_${remotePort}_${localAddr}_${localPort}_${ident}", "", a,
                  now),
              "bob@127.0.0.1_22_127.0.0.1_40000_SSH-2.0-x");
    // tm counts years from 1900 and months from 0, so 1 is February. mktime reads the fields as
    // local time, with -1 letting it work out daylight saving, so the expected text holds only if
    // the formatter uses local time too.
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 1;
    tm.tm_mday = 3;
    tm.tm_hour = 14;
    tm.tm_min = 5;
    tm.tm_sec = 9;
    tm.tm_isdst = -1;
    const auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm)) +
                   std::chrono::milliseconds(7);
    EXPECT_EQ(ConnectionLoggingContext::formatTimestamp("yyyy-MM-dd-HH-mm-ss-SSS", t),
              "2024-02-03-14-05-09-007");
    // Quoted text is copied as it stands and a doubled quote gives one quote. Hour 14 becomes 02
    // PM, and 3 February 2024 is a Saturday.
    EXPECT_EQ(ConnectionLoggingContext::formatTimestamp("dd MMM yy hh a 'at' E''", t),
              "03 Feb 24 02 PM at Sat'");
    EXPECT_THROW(ConnectionLoggingContext::formatTimestamp("'open", t), IllegalArgumentException);
}

TEST_F(ConnectionLoggingTest, FilesRollAsConfigured) {
    properties = {{"tarnwell.log.connection.level", "INFO"},
                  {"tarnwell.log.connection.maxSize", "1KB"},
                  {"tarnwell.log.connection.maxFiles", "2"},
                  {"tarnwell.log.connection.filenameFormat", (dir / "roll.log").string()}};
    auto context = make(LogLevel::INFO);
    auto conn = connection(standard());
    context->open(conn);
    ConnectionBinding::setCurrent(conn);
    const std::string line(200, 'x');
    // Forty lines of at least 200 characters make 8000 or more, several times the 1KB limit, so
    // more rolls happen than maxFiles keeps.
    for (int i = 0; i < 40; ++i) {
        context->log(LogLevel::INFO, line, nullptr, {});
    }
    context->close(conn);
    // The limit of two counts the rolled files, with the current one on top. As the whole folder
    // is compared, a third rolled file would fail the test.
    EXPECT_EQ(files(), (std::vector<fs::path>{dir / "roll.1.log", dir / "roll.2.log", dir / "roll.log"}));
}

}  // namespace
}  // namespace tarnwell::ssh
