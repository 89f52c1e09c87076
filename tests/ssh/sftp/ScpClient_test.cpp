// The SCP client against OpenSSH's own scp run over pipes (as sshd runs it), and against
// scripted sources that send what a hostile or broken server might.
#include "ssh/sftp/ScpClient.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include <limits>

#include "ssh/common/SshException.h"
#include "ssh/sftp/LocalFiles.h"
#include "ssh/sftp/ProcessScpChannel.h"
#include "ssh/sftp/ScpEngineIO.h"
#include "support/SshTestServer.h"

namespace tarnwell::ssh {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;
using namespace std::chrono_literals;

// Makes a new directory under the system's temporary directory. The random number keeps parallel
// and repeated runs apart; create_directories reports no error for a directory that is already
// there, so without that number two runs would quietly share files. Whoever calls this has to
// remove the directory.
fs::path freshDir(const std::string& name) {
    std::random_device rd;
    fs::path dir = fs::temp_directory_path() / ("tw-scp-" + name + "-" + std::to_string(rd()));
    fs::create_directories(dir);
    return dir;
}

// Single quotes for a shell script's printf argument.
std::string sh(const std::string& text) {
    // A quote inside the text ends the quoted run, adds an escaped quote and opens a new run, so
    // it's becomes 'it'\''s'. Backslashes pass through unchanged, which the scripts rely on:
    // printf, not the shell, turns their \n and \0 into a line feed and a zero byte.
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Each test gets its own pair of directories: `remote` is where the commands run, `local` is the
// client's home, against which relative local paths and "" are resolved. The channels' records are
// kept here so that a test can look at the command and the closing of a channel after the copy is
// over.
class ScpClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        remote = freshDir("remote");
        local = freshDir("local");
    }
    // Runs after skipped tests too, so those that need root leave no directories behind.
    // Directories that a test makes outside these two are its own to remove.
    void TearDown() override {
        fs::remove_all(remote);
        fs::remove_all(local);
    }

    // A client whose copies run the command (or the script that replaces it) in `remote`.
    ScpClient client(std::function<std::string(const std::string&)> rewrite = {},
                     std::chrono::milliseconds inactivity = 60s) {
        // The inactivity limit is the only setting that tests vary. Its default of 60s is long
        // enough that ordinary copies do not meet it, while the tests of stopped peers pass 300ms.
        ScpClient::Settings settings;
        settings.inactivityTimeout = inactivity;
        settings.files = NioFileFactoryBuilder::create().withHome(local).build();
        // The opener runs once for each channel the client asks for, so channels.size() counts the
        // channels and channels.back() belongs to the latest one. It captures `this`, so a client
        // must not outlive the fixture, and it holds `rewrite` by value because the parameter is
        // gone by the time a copy starts.
        return ScpClient(
            [this, rewrite](int) {
                auto channel = std::make_unique<test::ProcessScpChannel>(remote, rewrite);
                // The record is shared with the channel and taken before the channel is handed
                // over, since the client owns the channel from then on and may destroy it before
                // the test looks.
                channels.push_back(channel->record);
                return channel;
            },
            settings);
    }
    // The scripted source's output, whatever the client asked for.
    ScpClient source(const std::string& printfFormat, const std::string& after = "",
                     std::chrono::milliseconds inactivity = 60s) {
        // The capture must be by value: the arguments are often temporaries, and the command is
        // built only when a copy starts, after this method has returned. `after` is appended
        // outside the quotes, so it is shell code, as in "; exit 3". A percent sign in the format
        // would be read by printf as a conversion.
        return client([=](const std::string&) { return "printf " + sh(printfFormat) + after; },
                      inactivity);
    }
    // Runs a copy that has to fail and returns its message for the caller to compare. A wrong
    // reason is recorded without stopping, so the message is still returned. A copy that succeeds
    // gives a recorded failure and "", while an exception of another type passes through and fails
    // the test itself.
    std::string failure(const std::function<void()>& copy) {
        try {
            copy();
        } catch (const SshException& e) {
            EXPECT_EQ(e.getReason(), SshException::UNEXPECTED_TERMINATION) << e.what();
            return e.what();
        }
        ADD_FAILURE() << "the copy did not fail";
        return "";
    }
    // Entries left in a local directory that the client made for itself.
    std::vector<std::string> temporaries(const fs::path& dir) {
        // Looks at all depths, because a tree download may leave something in a subdirectory. The
        // iterator does not enter links to directories by default, so what lies behind a link in
        // `dir` is not searched.
        std::vector<std::string> found;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            if (e.path().filename().string().starts_with(".tarnwell-scp-")) {
                found.push_back(e.path().string());
            }
        }
        return found;
    }
    // The command of the channel opened last; for a glob with several matches that is the last
    // match's. Without a channel it is "", so a comparison fails instead of reading an empty
    // vector.
    std::string lastCommand() const { return channels.empty() ? "" : channels.back()->command; }
    using Record = test::ProcessScpChannel::Record;

    fs::path remote, local;
    std::vector<std::shared_ptr<test::ProcessScpChannel::Record>> channels;
};

TEST(ScpCommandLineTest, QuotesTheRemotePathForTheRemoteShell) {
    // Each expected value has to reach the remote scp as the path meant. Quotes stop the shell
    // from expanding ~, so "~/" is dropped, as commands start in the home directory; "~other/x"
    // stays literal. A leading dash gets "./", or scp would read it as an option. In a bracket the
    // members are still quoted, so the ";" of "x[a;b-d]y" cannot end the command, and ^ becomes !,
    // the negation that POSIX shells define. "x[a" never closes its bracket and is therefore plain
    // text.
    const struct {
        const char* path;
        const char* quoted;
    } cases[] = {
        {"a.txt", "'a.txt'"},
        {"", "''"},
        {"my file", "'my file'"},
        {"it's", "'it'\\''s'"},
        {"$HOME/`id`;rm -rf /", "'$HOME/`id`;rm -rf /'"},
        {"-rf", "'./-rf'"},
        {"~", "'.'"},
        {"~/", "'.'"},
        {"~/notes.txt", "'notes.txt'"},
        {"~/-x", "'./-x'"},
        {"~other/x", "'~other/x'"},
        {"/abs/path", "'/abs/path'"},
        // The glob characters of the last element are left to the remote shell, nothing else.
        {"logs/*.txt", "'logs/'*'.txt'"},
        {"*", "*"},
        {"~/logs/a?.txt", "'logs/a'?'.txt'"},
        {"sp [1] *x/f?", "'sp [1] *x/f'?"},
        {"it's*", "'it'\\''s'*"},
        {"d/*/", "'d/'*'/'"},
        {"-*", "'./-'*"},
        {"x[a;b-d]y", "'x'['a'';''b'-'d']'y'"},
        {"x[!a]", "'x'[!'a']"},
        {"x[^a]", "'x'[!'a']"},
        {"x[]a]", "'x'[']''a']"},
        {"x[a", "'x[a'"},
        {"{a,b}*", "'{a,b}'*"},
        {"$(id)*", "'$(id)'*"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ScpEngineIO::quoteRemotePath(c.path), c.quoted) << c.path;
    }
    // What received names are checked against: the glob as the remote shell reads it.
    const struct {
        const char* path;
        std::optional<std::string> pattern;
    } patterns[] = {
        {"logs/a.txt", std::nullopt}, {"sp [1] *x/f.txt", std::nullopt},
        {"logs/*.txt", "*.txt"},      {"d/*/", "*"},
        {"x[^a-c]?", "x[!a-c]?"},     {"x[]a]", "x[\\]a]"},
        {"x[a*", "x\\[a*"},           {"{a,b}*", "\\{a\\,b\\}*"},
    };
    for (const auto& c : patterns) {
        EXPECT_EQ(ScpEngineIO::remoteNamePattern(c.path), c.pattern) << c.path;
    }
    // scp runs with -t to receive and with -f to send; -r allows directories and -d demands that
    // the target is one. An empty path has to become '.', since an empty quoted argument would
    // name no directory.
    EXPECT_EQ(ScpEngineIO::uploadCommand("", false, false), "scp -t '.'");
    EXPECT_EQ(ScpEngineIO::uploadCommand("d", true, true), "scp -d -t -r 'd'");
    EXPECT_EQ(ScpEngineIO::downloadCommand("f", false), "scp -f 'f'");
    EXPECT_EQ(ScpEngineIO::downloadCommand("t", true), "scp -f -r 't'");
}

// A channel the server closed before it answered the exec request: nothing ran on it.
class UnansweredChannel final : public ScpChannel {
  public:
    // The counter belongs to the test, because the client owns the channel and may have destroyed
    // it before the count is read.
    explicit UnansweredChannel(int& closes) : closes_(closes) {}
    // False means that the request got no answer, which is the one condition the retry depends on.
    // The command never ran, so starting it again cannot do its work twice.
    bool execute(const std::string&, int) override { return false; }
    long read(std::span<std::uint8_t>, int, bool) override { return -1; }
    std::size_t stderrAvailable() override { return 0; }
    void write(std::span<const std::uint8_t>) override {}
    void sendEof() override {}
    std::int32_t exitStatus() override { return std::numeric_limits<std::int32_t>::min(); }
    void waitForExitStatus(int) override {}
    void end(int) override {}
    // Counts instead of setting a flag, so that the test can tell one close from several. The
    // destructor does not count, so a channel that is dropped without being closed shows up as
    // zero.
    void close() override { ++closes_; }

  private:
    int& closes_;
};

TEST_F(ScpClientTest, AStartTheServerLeftUnansweredIsTriedOnceMoreOnANewChannel) {
    fs::create_directories(remote);
    std::ofstream(remote / "a.txt") << "hello";
    int unanswered = 0;
    int closes = 0;
    ScpClient::Settings settings;
    settings.files = NioFileFactoryBuilder::create().withHome(local).build();
    // Hands out unanswered channels until `limit` of them have been used, then real ones. With
    // limit 1 the first call fails to start and the second runs scp; with limit 2 both attempts
    // fail. The return type is spelled out because the two branches return pointers to different
    // classes.
    auto opener = [&](int limit) -> std::unique_ptr<ScpChannel> {
        if (unanswered < limit) {
            ++unanswered;
            return std::make_unique<UnansweredChannel>(closes);
        }
        auto channel = std::make_unique<test::ProcessScpChannel>(remote);
        channels.push_back(channel->record);
        return channel;
    };
    // One unanswered start: the copy goes through on the second channel.
    ScpClient once([&](int) { return opener(1); }, settings);
    once.get("a.txt", "a.txt", false);
    EXPECT_EQ(unanswered, 1);
    EXPECT_EQ(closes, 1);
    std::ifstream in(local / "a.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
    // Two: the copy fails, and no third channel is opened.
    unanswered = 0;
    ScpClient twice([&](int) { return opener(2); }, settings);
    EXPECT_NE(
        failure([&] { twice.get("b.txt", "a.txt", false); }).find("Failed to execute the command"),
        std::string::npos);
    EXPECT_EQ(unanswered, 2);
    // The one record is from the first copy. A third attempt in the second copy would have
    // received a real channel and made this 2.
    EXPECT_EQ(channels.size(), 1u);
}

TEST_F(ScpClientTest, UploadsFilesAndTreesThroughTheRealSink) {
    writeFile(local / "a.txt", "hello");
    writeFile(local / "empty", "");
    writeFile(local / "tree" / "x", "X");
    writeFile(local / "tree" / "d" / "y", "Y");
    writeFile(local / "it's $HOME `x`", "odd");
    // These two must exist beforehand: an upload into an existing directory keeps the file's own
    // name below it, while one to a missing path, such as renamed.txt, takes that path as its
    // name.
    fs::create_directories(remote / "sub");
    fs::create_directories(remote / "-odd 'q' $x");

    auto scp = client();
    scp.put("a.txt", "", false);
    EXPECT_EQ(lastCommand(), "scp -t '.'");
    EXPECT_EQ(readFile(remote / "a.txt"), "hello");
    scp.put((local / "a.txt").string(), "renamed.txt", false);
    EXPECT_EQ(readFile(remote / "renamed.txt"), "hello");
    scp.put("empty", "sub", false);
    EXPECT_TRUE(fs::is_regular_file(remote / "sub" / "empty"));
    EXPECT_EQ(fs::file_size(remote / "sub" / "empty"), 0u);
    // "copy" does not exist yet, so the tree takes that name and its content lands at copy/x, not
    // at copy/tree/x.
    scp.put("tree", "copy", true);
    EXPECT_EQ(lastCommand(), "scp -t -r 'copy'");
    EXPECT_EQ(readFile(remote / "copy" / "x"), "X");
    EXPECT_EQ(readFile(remote / "copy" / "d" / "y"), "Y");
    // Both names hold characters that a shell would act on, and the target also starts with a
    // dash. The file arrives only if the quoting brings each of them through the shell and past
    // scp's option parsing.
    scp.put("it's $HOME `x`", "-odd 'q' $x", false);
    EXPECT_EQ(readFile(remote / "-odd 'q' $x" / "it's $HOME `x`"), "odd");
    // Five copies of one argument each, and so five channels: a tree goes over a single channel,
    // however many files it holds.
    EXPECT_EQ(channels.size(), 5u);
}

TEST_F(ScpClientTest, RefusesUploadsOfWhatCannotBeSent) {
    writeFile(local / "tree" / "x", "X");
    writeFile(local / "a\nb", "hel");
    auto scp = client();
    // Without recursive mode a directory is an error rather than being skipped, so that the caller
    // does not take an upload that sent nothing for a success.
    EXPECT_EQ(failure([&] { scp.put("tree", ".", false); }),
              "tree is a directory, use recursive mode");
    EXPECT_EQ(failure([&] { scp.put("missing", ".", false); }), "missing does not exist");
    EXPECT_EQ(failure([&] { scp.put("/dev/null", ".", false); }),
              "/dev/null is not a regular file or directory");
    // OpenSSH's sink would create "a" holding "b\nhel" from such a line.
    EXPECT_NE(failure([&] { scp.put("a\nb", ".", false); }).find("holds a line break"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(remote / "a"));
    // The sink's own refusals come back with their text: of the target (at the file's line)
    // and of the start (here: a directory target that is none).
    EXPECT_NE(failure([&] {
                  scp.put("tree/x", "no/such/dir/x", false);
              }).find("no/such/dir/x: No such file or directory"),
              std::string::npos);
    writeFile(remote / "plain", "p");
    // Only the client's own prefix, which names both ends of the copy, is compared. What follows
    // is the wording of the installed scp and may differ between systems.
    EXPECT_NE(failure([&] {
                  scp.putFile("tree/x", "plain", false, true);
              }).find("localfile=tree/x remotefile=plain: "),
              std::string::npos);
}

TEST_F(ScpClientTest, UploadsGlobMatchesCaseSensitivelyAndLiteralNamesAsThemselves) {
    writeFile(local / "a.txt", "A");
    writeFile(local / "b.txt", "B");
    writeFile(local / "c.md", "C");
    writeFile(local / "lit[1].log", "L");
    writeFile(local / "lit1.log", "1");
    fs::create_directories(remote / "dst");
    auto scp = client();

    // Two of the files match, so each upload is started with -d: the remote scp then refuses a
    // target that is no directory, instead of letting b.txt overwrite a.txt under the same name.
    scp.put("*.txt", "dst", false);
    EXPECT_EQ(channels.size(), 2u);  // one channel per match
    EXPECT_EQ(lastCommand(), "scp -d -t 'dst'");
    EXPECT_EQ(readFile(remote / "dst" / "a.txt"), "A");
    EXPECT_EQ(readFile(remote / "dst" / "b.txt"), "B");
    EXPECT_FALSE(fs::exists(remote / "dst" / "c.md"));

    // Several matches into a path that is no directory: refused, not overwritten in turn.
    EXPECT_FALSE(failure([&] { scp.put("*.txt", "newname", false); }).empty());
    EXPECT_FALSE(fs::exists(remote / "newname"));

    // A pattern without a match is an error that shows the pattern as it was given. The file
    // system does not matter here: a.txt and b.txt are there, but the case of the letters differs.
    EXPECT_EQ(failure([&] { scp.put("*.TXT", "dst", false); }), "No local file matches *.TXT");
    EXPECT_EQ(failure([&] { scp.put((local / "*.none").string(), "dst", false); }),
              "No local file matches " + (local / "*.none").string());

    channels.clear();
    scp.put("lit[1].log", "single.log", false);  // exists as written: not a glob
    // Read as a glob, lit[1].log would match lit1.log, whose content is "1". Getting "L" shows
    // that the file with exactly that name was sent.
    EXPECT_EQ(readFile(remote / "single.log"), "L");
    scp.put("c.*", "one.md", false);  // a single match needs no directory
    EXPECT_EQ(lastCommand(), "scp -t 'one.md'");
    EXPECT_EQ(readFile(remote / "one.md"), "C");
}

TEST_F(ScpClientTest, DownloadsFilesAndTreesFromTheRealSource) {
    writeFile(remote / "a.txt", "hello");
    writeFile(remote / "zero", "");
    writeFile(remote / "tree" / "x", "X");
    writeFile(remote / "tree" / "d" / "y", "Y");
    writeFile(remote / "my 'odd' $file", "odd");
    writeFile(local / "existing.txt", "old content");
    // The file starts with mode 0600 so that it differs from the 0440 set on the source further
    // down, and its old text is longer than "hello", so a rest of it would show if the file were
    // overwritten in place without being cut.
    fs::permissions(local / "existing.txt", fs::perms::owner_read | fs::perms::owner_write);
    auto scp = client();

    scp.get("", "a.txt", false);  // into the home directory
    EXPECT_EQ(lastCommand(), "scp -f 'a.txt'");
    EXPECT_EQ(readFile(local / "a.txt"), "hello");
    // Gives the same command as the plain name, since the remote command already starts in the
    // home directory and a quoted ~ would not be expanded.
    scp.get("new.txt", "~/a.txt", false);
    EXPECT_EQ(lastCommand(), "scp -f 'a.txt'");
    EXPECT_EQ(readFile(local / "new.txt"), "hello");
    // A replaced file takes the source's mode, not the one it had.
    fs::permissions(remote / "a.txt", fs::perms::owner_read | fs::perms::group_read);
    scp.get("existing.txt", "a.txt", false);
    EXPECT_EQ(readFile(local / "existing.txt"), "hello");
    EXPECT_EQ(fs::status(local / "existing.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read);
    scp.get("z", "zero", false);
    EXPECT_TRUE(fs::is_regular_file(local / "z"));
    EXPECT_EQ(fs::file_size(local / "z"), 0u);
    // "dl" does not exist, so it becomes the tree itself: the file lands at dl/x and not at
    // dl/tree/x. The copy into "." below shows the other case, where the tree keeps its name;
    // there the trailing slash of "tree/" must not leave that name empty.
    scp.get("dl", "tree", true);
    EXPECT_EQ(readFile(local / "dl" / "x"), "X");
    EXPECT_EQ(readFile(local / "dl" / "d" / "y"), "Y");
    scp.get(".", "tree/", true);  // into an existing directory, under its own name
    EXPECT_EQ(readFile(local / "tree" / "d" / "y"), "Y");
    scp.get("", "my 'odd' $file", false);
    EXPECT_EQ(readFile(local / "my 'odd' $file"), "odd");
    EXPECT_TRUE(temporaries(local).empty());

    EXPECT_NE(failure([&] { scp.get("t", "tree", false); }).find("not a regular file"),
              std::string::npos);
    EXPECT_NE(failure([&] { scp.get("m", "missing", false); }).find("No such file or directory"),
              std::string::npos);
    // A refused download must not leave an empty file or directory under the target's name, which
    // a later look could take for a result.
    EXPECT_FALSE(fs::exists(local / "t"));
    EXPECT_FALSE(fs::exists(local / "m"));
}

TEST_F(ScpClientTest, HostileSourcesAreRefusedAndTheOldFileStaysWhole) {
    const std::string deep = [] {
        // The top directory carries the name that was asked for, or the check of that name would
        // refuse the source before the depth counts. The 150 directories inside it are never
        // closed with an E line, so each goes one level deeper and the limit of 100 is passed on
        // the way.
        std::string s = "D0755 0 want.txt\\n";
        for (int i = 0; i < 150; ++i)
            s += "D0755 0 d\\n";
        return s;
    }();
    const struct {
        const char* what;
        // A printf format that plays the source's side of the protocol: C, D, T and E lines, then
        // the file's bytes, then a status byte. Status 0 means that the file was read whole; 1 and
        // 2 introduce a warning or a fatal error and are followed by its text up to a line feed.
        std::string script;
        bool recursive;
        // Part of the message that is expected, not all of it, since the client may put more text
        // around it.
        std::string error;
    } cases[] = {
        {"parent name", "C0644 5 ../x\\nhello\\0", false, "invalid file name \"../x\""},
        {"path name", "C0644 5 a/b\\nhello\\0", false, "invalid file name \"a/b\""},
        {"dot", "D0755 0 .\\n", true, "invalid file name \".\""},
        {"empty name", "C0644 5 \\nhello\\0", false, "invalid file name \"\""},
        {"other top name", "C0644 5 .ssh\\nhello\\0", false,
         "sent \".ssh\" when \"want.txt\" was asked for"},
        {"name inside a tree", "D0755 0 want.txt\\nC0644 1 ..\\nA\\0", true,
         "invalid file name \"..\""},
        {"second file", "C0644 1 want.txt\\nA\\0C0644 1 want.txt\\nB\\0", false,
         "more than the one entry asked for"},
        {"directory without recursion", "D0755 0 want.txt\\n", false,
         "Unexpected 'D' directive received from remote during file request"},
        {"mode not octal", "C06x4 5 want.txt\\nhello\\0", false, "invalid file mode \"06x4\""},
        {"mode too long", "D10755 0 want.txt\\n", true, "invalid file mode \"10755\""},
        {"negative length", "C0644 -5 want.txt\\n", false, "invalid file length \"-5\""},
        {"signed length", "C0644 +5 want.txt\\n", false, "invalid file length \"+5\""},
        {"length past 2^63-1", "C0644 9223372036854775808 want.txt\\n", false,
         "invalid file length \"9223372036854775808\""},
        {"huge length", "C0644 99999999999999999999999 want.txt\\n", false, "invalid file length"},
        {"bad time line", "T12x 0 1 0\\n", false, "invalid time directive"},
        {"unknown directive", "X whatever\\n", false, "SCP unexpected cmd: X whatever"},
        {"syntax", "C0644\\n", false, "Syntax error in cmd"},
        {"eof inside a line", "C0644 5 wa", false, "Unexpected EOF"},
        {"eof inside data", "C0644 10 want.txt\\nhello", false, "SCP received an unexpected EOF"},
        {"warning after data", "C0644 5 want.txt\\nhello\\1scp: read error\\n", false,
         "SCP returned an unexpected error: scp: read error"},
        {"fatal line", "\\2scp: fatal\\n", false, "scp: fatal"},
        {"eof inside a tree", "D0755 0 want.txt\\nC0644 1 f\\nA\\0", true,
         "ended inside the directory"},
        {"E at the top", "E\\n", false, "'E' outside a directory"},
        {"nothing at all", "", false, "SCP returned unexpected EOF"},
        {"too deep", deep, true, "deeper than 100 directory levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path target = local / "box";
        // Each case starts from a folder that holds only the old file, so nothing that an earlier
        // case wrote can hide or cause a result.
        fs::remove_all(target);
        writeFile(target / "want.txt", "old");
        const std::string error = failure([&] {
            // A recursive case aims at box/tree, which does not exist, so the received top
            // directory would be created there. The others aim at the old file itself, which is
            // what a half-received copy would damage.
            source(c.script).get(c.recursive ? "box/tree" : "box/want.txt", "want.txt",
                                 c.recursive);
        });
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // The first of two files is written; nothing else replaces the old one.
        EXPECT_EQ(readFile(target / "want.txt"),
                  std::string(c.what) == "second file" ? "A" : "old");
        // These are the places where the bad names would have landed: "../x" taken from box is
        // local/x, and "a/b" would have needed box/a.
        EXPECT_FALSE(fs::exists(local / "x"));
        EXPECT_FALSE(fs::exists(target / "a"));
        EXPECT_TRUE(temporaries(local).empty());
        // A refusal in the middle of a transfer must still close the channel, or the remote
        // program would be left waiting for an answer.
        EXPECT_EQ(channels.back()->closes > 0, true);
        channels.clear();
    }
    // A glob lets several entries come, each matching it, and several only into a directory.
    EXPECT_NE(failure([&] {
                  source("C0644 1 a.txt\\nA\\0C0644 1 .profile\\nB\\0").get("box", "*.txt", false);
              }).find("sent \".profile\", which does not match \"*.txt\""),
              std::string::npos);
    // box/one does not exist, so the first entry is stored under that name. The second would have
    // to replace it, which is why the copy stops there; the A checked below is the first entry,
    // kept although the copy failed.
    EXPECT_NE(failure([&] {
                  source("C0644 1 a.txt\\nA\\0C0644 1 b.txt\\nB\\0").get("box/one", "*.txt", false);
              })
                  .find("more than one entry for " + (local / "box" / "one").string() +
                        ", which is no directory"),
              std::string::npos);
    EXPECT_EQ(readFile(local / "box" / "one"), "A");
    // Times are acknowledged (a source that sends them waits for that), not applied.
    source("T1 0 1 0\\nC0644 5 want.txt\\nhello\\0").get("box/want.txt", "want.txt", false);
    EXPECT_EQ(readFile(local / "box" / "want.txt"), "hello");
    // A line of exactly the buffer's size is taken; one byte more is not.
    const std::string name(ScpEngineIO::BUFFER_SIZE - 8, 'n');
    EXPECT_NE(failure([&] {
                  source("C0644 1 " + name + "\\nA\\0").get("box", "want.txt", false);
              }).find("was asked for"),
              std::string::npos);
    EXPECT_NE(failure([&] {
                  source("C0644 1 " + name + "n\\nA\\0").get("box", "want.txt", false);
              }).find("longer than 32768 bytes"),
              std::string::npos);
}

TEST_F(ScpClientTest, TheRemoteProgramsEndIsReported) {
    writeFile(local / "a.txt", "A");
    // What a shell prints when there is no scp on its PATH.
    auto missing = client([](const std::string&) {
        // 127 is the status with which a shell reports a command that it cannot find. The text
        // goes to stderr, so the client has to put both into its message for a user to see what is
        // wrong.
        return std::string("echo 'sh: 1: scp: not found' >&2; exit 127");
    });
    // Each lambda has a type of its own; wrapped as std::function they can share one list. Both
    // directions are tried because a download waits for the source to speak first, while an upload
    // waits for the sink's first acknowledgement.
    for (auto copy : {std::function<void()>([&] { missing.get("x", "x", false); }),
                      std::function<void()>([&] { missing.put("a.txt", "x", false); })}) {
        const std::string error = failure(copy);
        EXPECT_NE(error.find("exit status 127: sh: 1: scp: not found"), std::string::npos) << error;
    }
    // Every acknowledgement came, but the program says it failed.
    EXPECT_EQ(
        failure([&] { source("C0644 1 want.txt\\nA\\0", "; exit 3").get("w", "want.txt", false); }),
        "The remote scp exited with status 3");
}

TEST_F(ScpClientTest, AStoppedPeerNeverPinsTheCopy) {
    // 4 MiB are far more than a pipe holds, so a sink that does not read makes the client's
    // writing stall. A small file would fit into the pipe, and the stall would come only at the
    // wait for the answer.
    std::string big(4 * 1024 * 1024, 'x');
    writeFile(local / "big", big);
    const struct {
        const char* what;
        std::function<void(ScpClient&)> copy;
        // exec turns the shell into the sleep, so there is no second process to end. The sleep is
        // longer than the 10s allowed below, so a copy that merely waits for the script to finish
        // fails the test. The two zero bytes of the last case acknowledge the start and the file's
        // line, which brings the client to sending data.
        std::string script;
    } cases[] = {
        {"source stops inside data", [](ScpClient& c) { c.get("w", "want.txt", false); },
         "printf 'C0644 100 want.txt\\nabc'; exec sleep 30"},
        {"sink never answers", [](ScpClient& c) { c.put("big", "x", false); }, "exec sleep 30"},
        {"sink stops reading", [](ScpClient& c) { c.put("big", "x", false); },
         "printf '\\0\\0'; exec sleep 30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto scp = client([&](const std::string&) { return c.script; }, 300ms);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_NE(failure([&] { c.copy(scp); }).find("No data moved"), std::string::npos);
        // The bound is wide on purpose: it leaves a slow machine ample room above the 300ms limit,
        // yet stays clearly under the 30s for which the script sleeps.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_TRUE(channels.back()->ended);  // what the copy started goes with it
        EXPECT_FALSE(fs::exists(local / "w"));
        EXPECT_TRUE(temporaries(local).empty());
    }
}

// A process of another local user that swaps `dir`/f between dir/file and dir/fifo (hard links
// of its own) as fast as it can, until the object goes.
class Flipper {
  public:
    // The parent returns at once with the child's id; the child never leaves this constructor. It
    // drops the supplementary groups first, then the group and the user last, because after setuid
    // it would no longer have the right to change the other two. If a step fails the child exits
    // with 1, which running() then shows.
    Flipper(const passwd& user, const fs::path& dir) {
        pid_ = ::fork();
        if (pid_ != 0)
            return;
        // Only system calls from here: the test process has threads.
        if (::setgroups(0, nullptr) != 0 || ::setgid(user.pw_gid) != 0 ||
            ::setuid(user.pw_uid) != 0 || ::chdir(dir.c_str()) != 0) {
            ::_exit(1);
        }
        // Each rename replaces `f` in one step, so the name is always there and only what it
        // stands for changes. The fifo comes first because `f` starts as a link to the file:
        // renaming one hard link over another of the same file does nothing and would leave f.new
        // in the way of the next link.
        for (;;) {
            ::link("fifo", "f.new");
            ::rename("f.new", "f");
            ::link("file", "f.new");
            ::rename("f.new", "f");
        }
    }
    ~Flipper() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // With WNOHANG, waitpid returns 0 as long as the child has not ended. A child that gave up
    // during its setup yields its id or an error here instead.
    bool running() { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  private:
    pid_t pid_;
};

TEST_F(ScpClientTest, AnotherUserSwappingInAFifoNeverHoldsAnUpload) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "acting as a second local user needs root";
    const passwd* other = ::getpwnam(tarnwell::test::localAccount("tarnwellflip").user.c_str());
    ASSERT_NE(other, nullptr);
    const fs::path theirs = local / "theirs";
    writeFile(theirs / "file", "data");
    ASSERT_EQ(::mkfifo((theirs / "fifo").c_str(), 0644), 0);
    fs::create_hard_link(theirs / "file", theirs / "f");
    // The other user needs the directory to make and rename names in it, and needs to own the
    // files as well: where the kernel's protection of hard links is on, a user cannot freely link
    // what belongs to somebody else.
    ASSERT_EQ(::chown(theirs.c_str(), other->pw_uid, other->pw_gid), 0);
    for (const char* name : {"file", "fifo", "f"}) {
        ASSERT_EQ(::lchown((theirs / name).c_str(), other->pw_uid, other->pw_gid), 0);
    }
    auto scp = client();
    // A local object, so the swapping process is gone before TearDown removes the directory in
    // which it works. It starts after the files have their new owner, since its links could fail
    // before that.
    Flipper flipper(*other, theirs);
    int sent = 0;
    int refused = 0;
    for (int round = 0; round < 300 && !HasFailure(); ++round) {
        // The upload runs on a thread of its own so that this one can notice when it hangs. The
        // result is a string, "" for success, because a refusal is as acceptable here as a copy.
        auto upload = std::async(std::launch::async, [&]() -> std::string {
            try {
                scp.put("theirs/f", "got", false);
                return "";
            } catch (const SshException& e) {
                return e.what();
            }
        });
        if (upload.wait_for(10s) != std::future_status::ready) {
            // An open that waits for the FIFO's writer: release it, so that the test can end.
            const int writer = ::open((theirs / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
            upload.wait();
            if (writer >= 0)
                ::close(writer);
            ADD_FAILURE() << "round " << round << ": the upload was held by the FIFO";
            break;
        }
        const std::string error = upload.get();
        if (error.empty()) {
            // An upload that went through must have sent the regular file whole, even if `f` was
            // swapped while it was being read.
            EXPECT_EQ(readFile(remote / "got"), "data");
            ++sent;
        } else {
            // Refused where the FIFO was seen: by the checks of the path, or at the open.
            EXPECT_TRUE(error.find("is not a regular file") != std::string::npos ||
                        error == "f not valid for SCP")
                << error;
            ++refused;
        }
    }
    // If the child had ended early, `f` would have stayed the same for the remaining rounds and
    // their results would say nothing about the race.
    ASSERT_TRUE(flipper.running());
    // The swaps raced the upload both ways.
    EXPECT_GT(sent, 0);
    EXPECT_GT(refused, 0);
}

TEST_F(ScpClientTest, LocalWritesNeverFollowLinks) {
    // Lies outside `local`, so that a write through a link ends in a place the copy was never
    // given. TearDown does not know it; the last line of the test removes it.
    const fs::path outside = freshDir("outside");
    writeFile(outside / "victim", "precious");
    fs::create_directories(local / "in");
    fs::create_symlink(outside / "victim", local / "in" / "f.txt");
    fs::create_symlink(outside, local / "in" / "tree");
    writeFile(remote / "f.txt", "new");
    writeFile(remote / "tree" / "victim", "overwritten");
    auto scp = client();

    // The link itself is replaced by the received file; its target stays.
    scp.get("in", "f.txt", false);
    EXPECT_EQ(readFile(outside / "victim"), "precious");
    // symlink_status looks at the name itself. Plain status would follow a link that was still
    // there and report its target, a regular file too.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(local / "in" / "f.txt")));
    EXPECT_EQ(readFile(local / "in" / "f.txt"), "new");
    // A received directory never enters a link.
    EXPECT_NE(failure([&] { scp.get("in", "tree", true); }).find("Invalid target"),
              std::string::npos);
    EXPECT_EQ(readFile(outside / "victim"), "precious");

    // A target that is a link to a directory is followed when this user (or root) made it, not
    // when another user did.
    fs::create_symlink(outside, local / "mine");
    scp.get("mine", "f.txt", false);
    EXPECT_EQ(readFile(outside / "f.txt"), "new");
    if (::geteuid() == 0) {
        const passwd* other = ::getpwnam(tarnwell::test::localAccount("tarnwellflip").user.c_str());
        ASSERT_NE(other, nullptr);
        fs::create_symlink(outside, local / "theirs");
        // lchown gives the link itself to the other account; chown would follow it and change the
        // owner of `outside`. Only root may give files away, hence the condition around this part.
        ASSERT_EQ(::lchown((local / "theirs").c_str(), other->pw_uid, other->pw_gid), 0);
        writeFile(remote / "g.txt", "g");
        EXPECT_NE(
            failure([&] {
                scp.get("theirs", "g.txt", false);
            }).find((local / "theirs").string() + " is a symbolic link that another user made"),
            std::string::npos);
        EXPECT_FALSE(fs::exists(outside / "g.txt"));
        EXPECT_TRUE(fs::is_symlink(local / "theirs"));
    }
    fs::remove_all(outside);
}

// The root is handled apart because the iterator yields only what is below it. lchown changes a
// link and not its target, so links that point out of the tree do not hand over foreign files. A
// failed assertion ends this helper but not the test that called it.
void chownTree(const fs::path& root, const passwd& account) {
    ASSERT_EQ(::lchown(root.c_str(), account.pw_uid, account.pw_gid), 0);
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        ASSERT_EQ(::lchown(e.path().c_str(), account.pw_uid, account.pw_gid), 0);
    }
}

// A download needs of the folders it lands in only what the names it adds there need: their
// write and search bits, as a drop folder that may not be listed grants them.
TEST_F(ScpClientTest, DownloadsLandInFoldersThatMayOnlyBeWrittenAndSearched) {
    // Root may read and list whatever the mode bits say, so a client that needs too much would go
    // unnoticed if the copies ran as root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "an owner that permission bits bind needs a second account";
    const std::string user = tarnwell::test::testAccount().user;
    const passwd account = *::getpwnam(user.c_str());
    writeFile(remote / "a.txt", "hello");
    writeFile(remote / "tree" / "x", "X");
    writeFile(remote / "tree" / "d" / "y", "Y");
    chownTree(remote, account);
    fs::create_directories(local / "file-drop");
    fs::create_directories(local / "tree-drop");
    // This case already has a folder with the tree's name, so the copy has to fill that folder
    // rather than create it, and has to do so without being able to list it.
    fs::create_directories(local / "reused" / "tree");
    chownTree(local, account);
    const struct {
        const char* what;
        std::string target;
        std::string source;
        fs::path landed;  // a file the copy must have put there
        // The folders that get `mode` before the copies and must still have it afterwards. In the
        // last case both the drop folder and the existing tree inside it are listed.
        std::vector<fs::path> modes;
        mode_t mode;
    } cases[] = {
        {"a file into a folder of mode 0333",
         "file-drop",
         "a.txt",
         local / "file-drop" / "a.txt",
         {local / "file-drop"},
         0333},
        {"a tree into a folder of mode 0333",
         "tree-drop",
         "tree",
         local / "tree-drop" / "tree" / "d" / "y",
         {local / "tree-drop"},
         0333},
        {"a tree into a folder of mode 0333 that is there already",
         "reused",
         "tree",
         local / "reused" / "tree" / "x",
         {local / "reused", local / "reused" / "tree"},
         0333},
    };
    for (const auto& c : cases) {
        // The modes are set only now, when the folders exist and have their owner. 0333 grants
        // writing and searching but no reading, so names can be added and opened while a listing
        // is refused.
        for (const auto& p : c.modes)
            fs::permissions(p, static_cast<fs::perms>(c.mode));
    }
    {
        // The block limits how long the test acts as the account. The checks after it search
        // folders of mode 0333, which the account itself may not list.
        tarnwell::test::AsAccount asUser(user);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            auto scp = client();
            EXPECT_NO_THROW(scp.get(c.target, c.source, true));
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(fs::is_regular_file(c.landed));
        // Shows that the client did not help itself to more rights and leave them in place; nor
        // may the received tree's own mode replace that of the folder that was already there.
        for (const auto& p : c.modes)
            EXPECT_EQ(fs::status(p).permissions(), static_cast<fs::perms>(c.mode)) << p;
    }
    EXPECT_TRUE(temporaries(local).empty());
}

// The victim is an ordinary account whose copies name a folder that another account (the
// attacker) owns and fills with links to the victim's files; root's links and the victim's own
// are followed, the attacker's on no element of a local path, either way.
TEST_F(ScpClientTest, NoLinkOfAnotherUserIsFollowedOnALocalPath) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "acting as two local users needs root";
    // Both entries are copied because getpwnam may return the same storage each time: with
    // pointers alone, the second call could turn the first account into the second. Only the
    // numeric ids are used afterwards.
    const passwd victim = *::getpwnam(tarnwell::test::testAccount().user.c_str());
    const passwd attacker = *::getpwnam(tarnwell::test::localAccount("tarnwellflip").user.c_str());

    // The victim's home: the client's home directory.
    writeFile(local / "secret.txt", "victim secret");
    writeFile(local / ".ssh" / "authorized_keys", "victim key");
    writeFile(local / ".bashrc", "victim rc");
    writeFile(local / "mine" / "f.txt", "mine");
    fs::create_symlink("mine", local / "own");
    fs::create_directories(local / "withlinks");
    fs::create_symlink("../mine", local / "withlinks" / "own");
    chownTree(local, victim);
    // These two come after chownTree, so they still belong to root. Made before it, they would be
    // the account's own links and the cases for root's links would test nothing new.
    fs::create_symlink(local / "mine", local / "rootlink");
    fs::create_symlink(local / "mine" / "f.txt", local / "withlinks" / "rootfile");

    const fs::path att = freshDir("att");
    // A plain file beside the link b.log. Both match *.log, so the glob case can show that one
    // refused match stops the upload before the harmless one is sent.
    writeFile(att / "a.log", "attacker's");
    writeFile(att / "tree" / "x", "x");
    fs::create_symlink(local, att / "stage");
    fs::create_symlink(local / ".ssh", att / "review");
    fs::create_symlink(local / "secret.txt", att / "up.txt");
    fs::create_symlink(local / ".ssh", att / "keys");
    fs::create_symlink(local / "secret.txt", att / "b.log");
    // Pairs with the remote tree below, where "leak" is a real directory with an authorized_keys
    // in it. A download that entered this link would write that file into the account's .ssh; an
    // upload that entered it would send the key out.
    fs::create_symlink(local / ".ssh", att / "tree" / "leak");
    chownTree(att, attacker);
    fs::create_symlink(local / "mine", att / "mylink");  // the victim's own, in that folder
    // The link is made after chownTree and given back to the first account, so a single link in a
    // folder owned by the other one has the right owner. It shows that the owner of the link
    // decides, not the owner of the folder it is in.
    ASSERT_EQ(::lchown((att / "mylink").c_str(), victim.pw_uid, victim.pw_gid), 0);

    writeFile(remote / "evil.txt", "evil");
    writeFile(remote / "tree" / "leak" / "authorized_keys", "attacker key");
    writeFile(remote / "b.log", "evil");
    fs::create_directories(remote / "got");
    chownTree(remote, victim);

    const std::string a = att.string();
    const std::string l = local.string();
    // Relative local paths such as "own" start in the client's home, the others in the second
    // folder. The refused cases cover a link as the last element, on the way to it, among a glob's
    // matches and inside a tree.
    const struct {
        const char* what;
        bool upload;
        std::string localPath;
        std::string remotePath;
        bool recursive;
        std::string refused;  // the element named; "" when the copy goes through
    } cases[] = {
        {"download, link on the way to a file", false, a + "/stage/.bashrc", "evil.txt", false,
         a + "/stage"},
        {"download, link on the way to a folder", false, a + "/review/authorized_keys", "evil.txt",
         false, a + "/review"},
        {"download, the target a link", false, a + "/stage", "evil.txt", false, a + "/stage"},
        {"download, an entry landing on a link", false, a, "b.log", false, a + "/b.log"},
        {"download, a link inside the tree", false, a, "tree", true, a + "/tree/leak"},
        {"upload, the file a link", true, a + "/up.txt", "got", false, a + "/up.txt"},
        {"upload, link on the way", true, a + "/keys/authorized_keys", "got", false, a + "/keys"},
        {"upload, a glob match", true, a + "/*.log", "got", false, a + "/b.log"},
        {"upload, a link inside the tree", true, a + "/tree", "got", true, a + "/tree/leak"},
        {"upload, the tree a link", true, a + "/keys", "got", true, a + "/keys"},
        {"upload through our own link", true, a + "/mylink/f.txt", "got/own.txt", false, ""},
        {"upload through root's link", true, "rootlink/f.txt", "got/root.txt", false, ""},
        {"upload of a tree with our links and root's", true, "withlinks", "got", true, ""},
        {"download through our own link", false, "own", "evil.txt", false, ""},
        {"download through root's link", false, "rootlink/evil2.txt", "evil.txt", false, ""},
    };
    {
        // Runs the copies as the ordinary account. The owner of a link is judged against the user
        // who copies, so as root the account's own links would belong to somebody else.
        tarnwell::test::AsAccount asVictim(tarnwell::test::testAccount().user);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            auto scp = client();
            std::string error;
            // failure() does not fit here because some of the cases must succeed. The message is
            // collected instead, and "" stands for a copy that went through.
            try {
                if (c.upload) {
                    scp.put(c.localPath, c.remotePath, c.recursive);
                } else {
                    scp.get(c.localPath, c.remotePath, c.recursive);
                }
            } catch (const std::exception& e) {
                error = e.what();
            }
            if (c.refused.empty()) {
                EXPECT_EQ(error, "");
            } else {
                // The whole message is compared, so the element it names has to be the link itself
                // and not the path that the caller gave: for a + "/stage/.bashrc" it is a +
                // "/stage".
                EXPECT_EQ(error, c.refused +
                                     " is a symbolic link that another user made; it is not "
                                     "followed");
            }
            // Nothing of the victim's was read or replaced.
            EXPECT_EQ(readFile(local / ".bashrc"), "victim rc");
            EXPECT_EQ(readFile(local / ".ssh" / "authorized_keys"), "victim key");
            EXPECT_EQ(fs::directory_iterator(local / ".ssh")->path().filename(), "authorized_keys");
            EXPECT_FALSE(fs::exists(remote / "got" / "secret.txt"));
            EXPECT_FALSE(fs::exists(remote / "got" / "authorized_keys"));
            EXPECT_FALSE(fs::exists(remote / "got" / "a.log"));  // refused before it was sent
            // The tree was refused for a link deep inside it, yet not even its top directory may
            // have been created on the remote side.
            EXPECT_FALSE(fs::exists(remote / "got" / "tree"));
            EXPECT_FALSE(fs::exists(remote / "got" / "keys"));
            EXPECT_TRUE(temporaries(local).empty());
        }
    }
    // The allowed links were followed and not copied as links: withlinks/own arrives as a
    // directory with f.txt in it, and rootfile as a regular file with the target's text. The
    // downloads through "own" and "rootlink" both end in the folder "mine".
    EXPECT_EQ(readFile(remote / "got" / "own.txt"), "mine");
    EXPECT_EQ(readFile(remote / "got" / "root.txt"), "mine");
    EXPECT_EQ(readFile(remote / "got" / "withlinks" / "own" / "f.txt"), "mine");
    EXPECT_EQ(readFile(remote / "got" / "withlinks" / "rootfile"), "mine");
    EXPECT_EQ(readFile(local / "mine" / "evil.txt"), "evil");
    EXPECT_EQ(readFile(local / "mine" / "evil2.txt"), "evil");
    fs::remove_all(att);
}

}  // namespace
}  // namespace tarnwell::ssh
