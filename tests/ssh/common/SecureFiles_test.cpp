// State folders and files are private whatever the umask; a folder others can write is tightened
// when it is ours and refused when it is not.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "ssh/common/Exceptions.h"
#include "ssh/common/SecureFiles.h"
#include "support/SshTestServer.h"

namespace tarnwell::ssh {
namespace {

namespace fs = std::filesystem;

// Follows symbolic links, as stat does. The mask keeps the sticky and set-id bits, so 01777 does
// not pass for 0777. If stat fails the test is marked failed and the mode reads as 0.
unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Gives each test a folder of its own, named by process id and test name, and clears the umask
// while the test runs. With no umask to narrow modes, a private mode must come from the code under
// test.
class SecureFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("tw-securefiles-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A crashed earlier run with the same process id may have left this folder behind.
        fs::remove_all(dir);
        fs::create_directories(dir);
        // Tests that act as a second account must open this folder themselves before that account
        // can pass through it.
        fs::permissions(dir, fs::perms::owner_all);
        // The umask belongs to the whole process, so the old one is kept and put back in TearDown.
        oldMask = ::umask(0);
    }
    void TearDown() override {
        ::umask(oldMask);
        fs::remove_all(dir);
    }
    fs::path dir;
    mode_t oldMask = 0;
};

TEST_F(SecureFilesTest, NewFoldersAndFilesArePrivateUnderAnOpenUmask) {
    const fs::path state = dir / "a" / "b" / "state";
    SecureFiles::ensurePrivateDirectory(state);
    for (const fs::path& p : {dir / "a", dir / "a" / "b", state}) {
        // The missing parents are made private too, not only the last folder.
        EXPECT_EQ(modeOf(p), 0700u) << p;
    }
    SecureFiles::writeAtomically(state / "file.json", std::string_view("{}"));
    EXPECT_EQ(modeOf(state / "file.json"), 0600u);
    const std::uint8_t secret[] = {1, 2, 3};
    EXPECT_TRUE(SecureFiles::createExclusively(state / "secret", secret));
    EXPECT_EQ(modeOf(state / "secret"), 0600u);
    SecureFiles::ensureDirectories(dir / "logs" / "x");
    EXPECT_EQ(modeOf(dir / "logs"), 0700u);
    EXPECT_EQ(modeOf(dir / "logs" / "x"), 0700u);
    // Only the files asked for are left: no temporary file beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(state), fs::directory_iterator()), 2);
    // Restricting a file never reaches through a link at its name.
    std::ofstream(dir / "elsewhere") << "x";
    // Set by hand, since under the cleared umask the stream creates the file with 0666.
    ASSERT_EQ(::chmod((dir / "elsewhere").c_str(), 0644), 0);
    fs::create_symlink(dir / "elsewhere", state / "link");
    SecureFiles::restrictPermissions(state / "link");
    EXPECT_EQ(modeOf(dir / "elsewhere"), 0644u);
}

TEST_F(SecureFilesTest, AnOpenFolderOfOursIsTightened) {
    const fs::path state = dir / "state";
    // Each mode lets group or others write. 01777 shows that the sticky bit does not make a shared
    // folder acceptable, and 0722 that write permission counts even without read.
    for (mode_t wide : {0777, 0775, 01777, 0722}) {
        fs::create_directories(state);
        ASSERT_EQ(::chmod(state.c_str(), wide), 0);
        SecureFiles::ensurePrivateDirectory(state);
        EXPECT_EQ(modeOf(state), 0700u) << std::oct << wide;
        // Opened again so that checkPrivateDirectory has work of its own: it tightens as well, it
        // does not just look.
        ASSERT_EQ(::chmod(state.c_str(), wide), 0);
        SecureFiles::checkPrivateDirectory(state);
        EXPECT_EQ(modeOf(state), 0700u) << std::oct << wide;
    }
    // A folder only the owner writes keeps its mode.
    ASSERT_EQ(::chmod(state.c_str(), 0755), 0);
    SecureFiles::ensurePrivateDirectory(state);
    // Others may read this folder but not write to it, and that is enough for an existing one;
    // 0700 is given to folders that are new or were writable by others.
    EXPECT_EQ(modeOf(state), 0755u);
}

// Whoever owns the folder can put anything in it, whatever its mode says today.
TEST_F(SecureFilesTest, AFolderOrFileOfAnotherUserIsRefusedAndLeftAlone) {
    // Only root may chown a folder to another user.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a folder to another user needs root";
    }
    const fs::path state = dir / "state";
    const std::string writable =
        ": other users can write to it and it belongs to another user; "
        "make it private (chmod 700) or choose another folder";
    const std::string foreign = ": it belongs to another user; choose another folder";
    // Owner decides before mode: 0700 under another owner is still refused, while 0755 under our
    // own is used. When the folder is also writable by others, the refusal names both reasons.
    const struct {
        uid_t owner;
        mode_t mode;
        std::string refusal;  // empty: used
    } cases[] = {
        {65534, 0777, writable},
        {65534, 0755, foreign},
        {65534, 0700, foreign},
        {0, 0755, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.owner) + " " + std::to_string(c.mode));
        fs::create_directories(state);
        ASSERT_EQ(::chown(state.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(state.c_str(), c.mode), 0);
        for (auto check :
             {&SecureFiles::ensurePrivateDirectory, &SecureFiles::checkPrivateDirectory}) {
            try {
                check(state);
                // Reached only when the folder was accepted, which is right only for the case with
                // an empty refusal.
                EXPECT_EQ(c.refusal, "");
            } catch (const IOException& e) {
                EXPECT_EQ(std::string(e.what()), "Refusing to use " + state.string() + c.refusal);
            }
            // The test runs as root, so a chmod on the foreign folder would succeed; the unchanged
            // mode shows that none was made.
            EXPECT_EQ(modeOf(state), c.mode);
        }
        fs::remove_all(state);
    }

    // A file of theirs in a folder of ours is neither read nor trusted; a missing one is no matter.
    fs::create_directories(state);
    const fs::path file = state / "known_hosts";
    // The file does not exist yet, and the check must pass without an exception.
    SecureFiles::checkPrivateFile(file);
    SecureFiles::writeAtomically(file, std::string_view("theirs"));
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    const std::string refused = "Refusing to use " + file.string() + ": it belongs to another user";
    // read is tried on its own because it has to check the owner itself, without relying on an
    // earlier checkPrivateFile.
    for (const auto& use : {std::function<void()>([&] { SecureFiles::checkPrivateFile(file); }),
                            std::function<void()>([&] { SecureFiles::read(file); })}) {
        try {
            use();
            ADD_FAILURE() << "accepted";
        } catch (const IOException& e) {
            EXPECT_EQ(std::string(e.what()), refused);
        }
    }
}

// Another local user, in a folder it owns, takes each folder as it is made and puts a link to a
// folder of ours at its name: no mode changes there, and nothing is created through the link.
TEST_F(SecureFilesTest, AFolderSwappedForALinkOfAnotherUserChangesNothingElsewhere) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "acting as a second local user needs root";
    }
    const passwd* other = ::getpwnam(tarnwell::test::localAccount("tarnwellflip").user.c_str());
    ASSERT_NE(other, nullptr);
    const fs::path theirs = dir / "theirs";
    const fs::path canary = dir / "canary";
    fs::create_directories(theirs);
    fs::create_directories(canary);
    // The fixture's 0700 would keep the second account from reaching its own folder inside.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chown(theirs.c_str(), other->pw_uid, other->pw_gid), 0);
    // The mode differs from 0700, so tightening this folder through the link would show.
    ASSERT_EQ(::chmod(canary.c_str(), 0755), 0);
    const fs::path made = theirs / "state";
    // The string is built before the fork so that the child needs no allocation.
    const std::string taken = (theirs / "taken").string();
    const pid_t swapper = ::fork();
    // The child gives up root in this order: groups, group id, user id. After setuid it would no
    // longer be allowed to change the other two.
    if (swapper == 0) {
        // Only system calls from here: the test process has threads.
        if (::setgroups(0, nullptr) != 0 || ::setgid(other->pw_gid) != 0 ||
            ::setuid(other->pw_uid) != 0) {
            ::_exit(1);
        }
        // Must hold the path, two digits and the final zero byte.
        char name[512];
        const size_t stem = taken.size();
        std::memcpy(name, taken.c_str(), stem);
        // Cycles through the names taken00 to taken99; n = 37 writes '3' and '7'. The unlink and
        // rmdir free the name for reuse. If it holds a folder that is not empty, rmdir and rename
        // fail and the next turn tries another name.
        for (unsigned n = 0;; n = (n + 1) % 100) {
            name[stem] = static_cast<char>('0' + n / 10);
            name[stem + 1] = static_cast<char>('0' + n % 10);
            name[stem + 2] = '\0';
            ::unlink(name);
            ::rmdir(name);
            // The link can only be put in place once the rename has freed the name. If the parent
            // has made the folder again in between, symlink fails and the loop just goes on.
            if (::rename(made.c_str(), name) == 0) {
                ::symlink(canary.c_str(), made.c_str());
            }
        }
    }
    ASSERT_GT(swapper, 0);
    int refused = 0;
    // Which step the swap hits differs from round to round, so a single round may succeed or be
    // refused; what must hold for all of them is checked after the loop.
    for (int round = 0; round < 1000; ++round) {
        try {
            SecureFiles::ensureDirectories(made / "inner");
        } catch (const IOException&) {
            ++refused;
        }
    }
    ::kill(swapper, SIGKILL);
    ::waitpid(swapper, nullptr, 0);
    // The child is killed and reaped first, so nothing moves while these checks look.
    EXPECT_EQ(modeOf(canary), 0755u);
    EXPECT_TRUE(fs::is_empty(canary));
    // Without at least one refusal the swaps may never have met a call, and the checks on the
    // canary would prove nothing.
    EXPECT_GT(refused, 0);
    // Our own link is followed.
    fs::remove_all(theirs);
    // This link belongs to the user running the test, which is what sets it apart from the child's
    // links.
    fs::create_directory_symlink(canary, dir / "ours");
    SecureFiles::ensureDirectories(dir / "ours" / "inner");
    EXPECT_EQ(modeOf(canary / "inner"), 0700u);
}

// An ordinary user's state lies below folders it may pass through but not list (a /home of mode
// 0711, say): walking them needs only that.
TEST_F(SecureFilesTest, FoldersThatMayOnlyBeSearchedArePassedThrough) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "acting as a second local user needs root";
    }
    const passwd* user = ::getpwnam(tarnwell::test::localAccount("tarnwellflip").user.c_str());
    ASSERT_NE(user, nullptr);
    const fs::path home = dir / "home" / "user";
    fs::create_directories(home);
    // 0711 gives others search permission but not read, so opening these folders for listing fails
    // for the second account.
    ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
    ASSERT_EQ(::chmod((dir / "home").c_str(), 0711), 0);
    ASSERT_EQ(::chown(home.c_str(), user->pw_uid, user->pw_gid), 0);
    fs::create_directories(home / "open");
    ASSERT_EQ(::chown((home / "open").c_str(), user->pw_uid, user->pw_gid), 0);
    ASSERT_EQ(::chmod((home / "open").c_str(), 0777), 0);
    // The ids are dropped in a child so that the test process stays root. A failed expectation
    // there would not reach this process, so the child reports through its exit code alone.
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(user->pw_gid) != 0 ||
            ::setuid(user->pw_uid) != 0) {
            ::_exit(10);
        }
        // Raised after each step that passes, so the exit code names the one that threw: 11 is the
        // first call, 13 is openDirectory, 15 is the last.
        int step = 11;
        try {
            SecureFiles::ensurePrivateDirectory(home / "state" / "inner");
            ++step;
            SecureFiles::checkPrivateDirectory(home / "state");
            ++step;
            ::close(SecureFiles::openDirectory(home / "state" / "inner"));
            ++step;
            SecureFiles::ensurePrivateDirectory(home / "open");  // tightened
            ++step;
            SecureFiles::ensureDirectories(home / "logs");
        } catch (...) {
            ::_exit(step);
        }
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status is only meaningful if the child exited by itself and was not ended by a
    // signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no second user; 11 and up: the step that failed";
    EXPECT_EQ(modeOf(home / "state" / "inner"), 0700u);
    // The account owns this folder, so its 0777 is tightened, not refused.
    EXPECT_EQ(modeOf(home / "open"), 0700u);
    EXPECT_EQ(modeOf(home / "logs"), 0700u);
}

// Ids copied out of a passwd record, which getpwnam may overwrite on its next call; looking up two
// accounts therefore needs copies.
struct Ids {
    uid_t uid;
    gid_t gid;
};

// An unknown account marks the test failed but still returns usable numbers, so callers have no
// null to handle.
Ids idsOf(const std::string& user) {
    const passwd* account = ::getpwnam(user.c_str());
    EXPECT_NE(account, nullptr) << user;
    return account == nullptr ? Ids{65534, 65534} : Ids{account->pw_uid, account->pw_gid};
}

// The victim, as whom the subject runs (its name and ids), and a second account, the attacker.
struct TwoAccounts {
    std::string user;
    Ids victim;
    Ids attacker;
};

TwoAccounts twoAccounts() {
    const std::string user = tarnwell::test::testAccount().user;
    return {user, idsOf(user), idsOf(tarnwell::test::localAccount("tarnwellflip").user)};
}

// What `what` fails with; "" when it goes through.
std::string failure(const std::function<void()>& what) {
    // Only IOException counts as a refusal; any other exception goes on to fail the test.
    try {
        what();
    } catch (const IOException& e) {
        return e.what();
    }
    return "";
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string contentOf(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in a folder with what each holds.
std::map<std::string, std::string> filesIn(const fs::path& folder) {
    // The map sorts by name, so a comparison does not depend on directory order, and an additional
    // file shows up as well as changed content.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        out[e.path().filename()] = contentOf(e.path());
    }
    return out;
}

// The element is the link that was refused, which need not be the path the caller asked for.
std::string refusedLink(const fs::path& element) {
    return element.string() + " is a symbolic link that another user made; it is not followed";
}

// Our own link is followed, and a link another user made inside its target is judged as one on
// the path itself would be: nothing is made, tightened, read or written where it leads.
TEST_F(SecureFilesTest, AnotherUsersLinkInsideTheTargetOfOursIsNotFollowed) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "acting as two local users needs root";
    }
    const auto [user, victim, attacker] = twoAccounts();
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    const fs::path home = dir / "home";
    const fs::path canary = home / "canary";
    const fs::path theirs = dir / "theirs";
    fs::create_directories(canary);
    fs::create_directories(home / "real");
    fs::create_directories(theirs);
    std::ofstream(canary / "x.json") << "victim's";
    // The chain is home/mine (ours), then theirs/trap (the second account's), then home/canary
    // (ours). Both ends are ours, so only the owner of the middle link can be the reason for a
    // refusal.
    fs::create_symlink(canary, theirs / "trap");
    fs::create_symlink(theirs / "trap", home / "mine");
    fs::create_symlink(home / "real", home / "own");
    for (const fs::path& p :
         {home, canary, home / "real", canary / "x.json", home / "mine", home / "own"}) {
        // lchown changes the link itself; chown would follow it and leave the link owned by root.
        ASSERT_EQ(::lchown(p.c_str(), victim.uid, victim.gid), 0) << p;
    }
    // Writable by everyone on purpose: a call that reached this folder through the links would
    // tighten it, and the mode check at the end would see that.
    ASSERT_EQ(::chmod(canary.c_str(), 0777), 0);
    for (const fs::path& p : {theirs, theirs / "trap"}) {
        ASSERT_EQ(::lchown(p.c_str(), attacker.uid, attacker.gid), 0) << p;
    }
    const fs::path mine = home / "mine";
    const struct {
        const char* what;
        std::function<void()> use;
    } cases[] = {
        {"ensureDirectories", [&] { SecureFiles::ensureDirectories(mine / "inner"); }},
        {"ensurePrivateDirectory", [&] { SecureFiles::ensurePrivateDirectory(mine); }},
        {"checkPrivateDirectory", [&] { SecureFiles::checkPrivateDirectory(mine); }},
        {"openDirectory", [&] { ::close(SecureFiles::openDirectory(mine)); }},
        {"checkPrivateFile", [&] { SecureFiles::checkPrivateFile(mine / "x.json"); }},
        {"read", [&] { SecureFiles::read(mine / "x.json"); }},
        {"writeAtomically",
         [&] { SecureFiles::writeAtomically(mine / "x.json", std::string_view("ours")); }},
    };
    {
        tarnwell::test::AsAccount asVictim(user);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // All uses must stop at the same element, the inner link, although the path they were
            // given starts with our own link.
            EXPECT_EQ(failure(c.use), refusedLink(theirs / "trap"));
        }
        // A link of ours to a folder of ours is followed.
        SecureFiles::ensurePrivateDirectory(home / "own" / "state");
        // Shows that the refusals above come from the link's owner and not from links as such:
        // home/own leads to home/real, and both are ours.
        SecureFiles::writeAtomically(home / "own" / "state" / "x.json", std::string_view("ours"));
        const auto bytes = SecureFiles::read(home / "own" / "state" / "x.json");
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "ours");
    }
    EXPECT_EQ(modeOf(canary), 0777u);
    EXPECT_EQ(filesIn(canary), (std::map<std::string, std::string>{{"x.json", "victim's"}}));
    EXPECT_EQ(modeOf(home / "real" / "state"), 0700u);
}

// Another user who may rename what lies above a state folder swaps it, after it was made private,
// for a link to another folder of ours or for a folder of their own. What is read or written next
// is refused: it is never done in what was swapped in.
TEST_F(SecureFilesTest, AStateFolderSwappedAfterItsCheckIsNeitherReadNorWrittenThrough) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "acting as two local users needs root";
    }
    const auto [user, victim, attacker] = twoAccounts();
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    const fs::path canary = dir / "canary";
    const fs::path theirs = dir / "theirs";  // anyone may add names; its owner renames them
    fs::create_directories(canary);
    fs::create_directories(theirs);
    std::ofstream(canary / "file.json") << "canary";
    for (const fs::path& p : {canary, canary / "file.json"}) {
        ASSERT_EQ(::lchown(p.c_str(), victim.uid, victim.gid), 0);
    }
    ASSERT_EQ(::lchown(theirs.c_str(), attacker.uid, attacker.gid), 0);
    // The first account needs write permission here to create its state folder. There is no sticky
    // bit, and the folder's owner could rename entries in any case.
    ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
    const fs::path state = theirs / "state";
    const fs::path folder = theirs / "folder";  // what a folder of theirs swapped in holds

    // Each swapIn puts something else at the path of the state folder, which was moved away just
    // before. It runs outside the AsAccount scopes, as it has to give files to another user.
    const struct {
        const char* what;
        std::function<void()> swapIn;
        std::string refusal;
    } swaps[] = {
        {"a link of theirs to a folder of ours",
         [&] {
             // The target belongs to the first account, so checking only the folder at the end of
             // the link would find nothing wrong.
             fs::create_symlink(canary, state);
             ASSERT_EQ(::lchown(state.c_str(), attacker.uid, attacker.gid), 0);
         },
         refusedLink(state)},
        {"a folder of theirs",
         [&] {
             fs::create_directories(folder);
             std::ofstream(folder / "file.json") << "theirs";
             ASSERT_EQ(::lchown((folder / "file.json").c_str(), attacker.uid, attacker.gid), 0);
             ASSERT_EQ(::lchown(folder.c_str(), attacker.uid, attacker.gid), 0);
             // Others cannot write to this folder, so the refusal expected is the one about
             // ownership alone.
             ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
             // The folder is prepared under another name and moved into place complete with its
             // file and owners.
             fs::rename(folder, state);
         },
         "Refusing to use " + state.string() +
             ": it belongs to another user; choose another "
             "folder"},
    };
    const std::uint8_t secret[] = {'s', 'e', 'c', 'r', 'e', 't'};
    // file.json exists in both swapped-in targets, so a read that went through would succeed and
    // be noticed. new.json and known_hosts exist in neither, so creating them would show in the
    // folder listings.
    const struct {
        const char* what;
        std::function<void()> use;
    } uses[] = {
        {"writeAtomically", [&] { SecureFiles::writeAtomically(state / "file.json", secret); }},
        {"createExclusively", [&] { SecureFiles::createExclusively(state / "new.json", secret); }},
        {"openToAppend", [&] { SecureFiles::openToAppend(state / "known_hosts"); }},
        {"read", [&] { SecureFiles::read(state / "file.json"); }},
        {"checkPrivateFile", [&] { SecureFiles::checkPrivateFile(state / "file.json"); }},
    };
    int round = 0;
    for (const auto& swap : swaps) {
        for (const auto& use : uses) {
            SCOPED_TRACE(std::string(use.what) + " after the swap for " + swap.what);
            {
                // The first account makes and fills the folder in one scope and uses it in a
                // second one; the swap falls between them, after the folder has passed its check.
                tarnwell::test::AsAccount asVictim(user);
                SecureFiles::ensurePrivateDirectory(state);
                SecureFiles::writeAtomically(state / "file.json", std::string_view("ours"));
            }
            // The counter gives each folder moved away a name of its own, ours-0 to ours-9 for two
            // swaps with five uses, so no rename meets an earlier one.
            fs::rename(state, theirs / ("ours-" + std::to_string(round++)));
            swap.swapIn();
            {
                tarnwell::test::AsAccount asVictim(user);
                EXPECT_EQ(failure(use.use), swap.refusal);
            }
            EXPECT_EQ(filesIn(canary),
                      (std::map<std::string, std::string>{{"file.json", "canary"}}));
            // When state is a link it leads to the canary, which was compared just above; a
            // swapped-in folder needs its own comparison.
            if (!fs::is_symlink(state)) {
                EXPECT_EQ(filesIn(state),
                          (std::map<std::string, std::string>{{"file.json", "theirs"}}));
            }
            // remove_all deletes a link without following it, so the canary survives for the next
            // round.
            fs::remove_all(state);
        }
    }
}

TEST_F(SecureFilesTest, ReadingChecksCreateNothingAndAFileInTheWayIsReported) {
    // A missing folder is no error for the check, and unlike ensurePrivateDirectory it does not
    // create one.
    SecureFiles::checkPrivateDirectory(dir / "missing");
    EXPECT_FALSE(fs::exists(dir / "missing"));
    std::ofstream(dir / "plain") << "x";
    // The check also passes over a plain file without complaint; only the call that needs a folder
    // there throws.
    SecureFiles::checkPrivateDirectory(dir / "plain");
    EXPECT_THROW(SecureFiles::ensurePrivateDirectory(dir / "plain"), IOException);
}

}  // namespace
}  // namespace tarnwell::ssh
