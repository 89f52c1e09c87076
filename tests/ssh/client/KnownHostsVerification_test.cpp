/*
 * Runs the host key check against real files in a temporary folder that each test creates and
 * removes. There are two such files: own_, where a newly met key gets recorded, and user_, which
 * the tests fill and expect to stay as it was. Keys and certificates are made by ssh-keygen under
 * a name in that folder, so one name stands for one key throughout a test. A typical test writes
 * lines, calls refusal(), which builds a new verifier and turns its answer into text, and then
 * reads own_ back. What a verifier must know from an earlier call therefore has to come from the
 * files.
 */
#include "ssh/client/KnownHostsVerification.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ssh/common/Base64.h"
#include "ssh/common/Properties.h"
#include "ssh/common/SshException.h"
#include "ssh/keys/OpenSshCertificate.h"
#include "ssh/keys/SshKeyUtils.h"
#include "ssh/keys/SshPublicKeyFileFactory.h"
#include "support/Shell.h"
#include "support/SshTestServer.h"

namespace tarnwell::ssh {
namespace {

namespace fs = std::filesystem;
using tarnwell::test::readText;

std::string run(const std::string& command) { return tarnwell::test::shell(command); }

// Replaces the whole file. The stream is a temporary, so it is flushed and closed at the end of
// the statement and a read right after sees all of the text. It makes no parent folder, and a
// failed open goes unreported.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Without a newline, find gives npos and the whole text comes back.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

class KnownHostsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the XXXXXX in place, so it needs a writable string and not a literal.
        std::string tmpl = (fs::temp_directory_path() / "tw-known-hosts-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        // The state folder is not created here, so the verifier has to make it on first contact. A
        // test that puts lines into own_ itself must create the folder first.
        own_ = dir_ / "state" / "known_hosts";
        user_ = dir_ / "user_known_hosts";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A fresh key made by ssh-keygen: its public line ("<type> <base64>") and key object.
    std::string keyLine(const std::string& name, const std::string& type = "ed25519") {
        // A key is made once per name and then read back, which lets tests call this again to get
        // the expected text. On later calls `type` has no effect: the first call for a name
        // decides it.
        const fs::path file = dir_ / name;
        if (!fs::exists(file)) {
            // The empty passphrase and comment keep ssh-keygen from prompting and from adding the
            // user's name to the line.
            run("ssh-keygen -q -t " + type + " -N '' -C '' -f " + file.string());
        }
        const std::string line = firstLine(readText(file.string() + ".pub"));
        // Cuts at the second space, which drops a comment or trailing blank. If there is no second
        // space, the line stays whole.
        return line.substr(0, line.find(' ', line.find(' ') + 1));
    }
    SshPublicKeyPtr key(const std::string& name, const std::string& type = "ed25519") {
        return SshKeyUtils::getPublicKey(keyLine(name, type));
    }
    // Signs `hostKey`'s public half with the CA `ca`; `options` are ssh-keygen's (-h, -n, -V).
    SshPublicKeyPtr certificate(const std::string& hostKey, const std::string& ca,
                                const std::string& options) {
        // Called only so that both key pairs exist on disk before the signing.
        keyLine(hostKey);
        keyLine(ca);
        const fs::path pub = dir_ / (hostKey + ".pub");
        const fs::path cert = dir_ / (hostKey + "-cert.pub");
        // The certificate's name depends on the host key alone. A leftover from an earlier call
        // would satisfy the check below and be returned even if this signing failed.
        fs::remove(cert);
        const std::string out = run("ssh-keygen -q -s " + (dir_ / ca).string() + " -I test " +
                                    options + " " + pub.string());
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns one.
        EXPECT_TRUE(fs::exists(cert)) << out;
        return SshKeyUtils::getPublicKey(firstLine(readText(cert)));
    }
    KnownHostsVerification verifier() { return KnownHostsVerification(own_, {user_}); }

    // The refusal text of verifyHost, or "" when it accepted.
    std::string refusal(const std::string& host, const SshPublicKey& k) {
        auto v = verifier();
        try {
            // Refusals are expected as exceptions; a plain false fails the test instead of being
            // reported as a refusal. Exceptions of other types pass through to the test.
            EXPECT_TRUE(v.verifyHost(host, k));
            return "";
        } catch (const SshException& e) {
            return e.what();
        }
    }

    fs::path dir_, own_, user_;
};

TEST_F(KnownHostsTest, AFolderOthersCanWriteIsTightenedOrRefused) {
    // Ours: made private, then the key is recorded.
    fs::create_directories(own_.parent_path());
    // Set in a separate step because the umask may take bits away from a newly created folder.
    fs::permissions(own_.parent_path(), fs::perms::all);
    EXPECT_EQ(refusal("ours.example", *key("first")), "");
    struct stat st {};
    ASSERT_EQ(::stat(own_.parent_path().c_str(), &st), 0);
    // The mask 07777 also covers the set-id and sticky bits, so none of them may remain either.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::exists(own_));
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a folder to another user needs root";
    }
    // Another user's: anyone could have planted a line there, and nothing recorded would stay.
    // Neither the planted key nor any other is accepted, and nothing is written.
    writeText(own_, "theirs.example " + keyLine("planted") + "\n");
    // This part runs as root, so any other id makes the folder foreign. The next line has to open
    // the mode again, since the first half of the test left it at 0700.
    ASSERT_EQ(::chown(own_.parent_path().c_str(), 65534, 65534), 0);
    fs::permissions(own_.parent_path(), fs::perms::all);
    const auto refused = [&](const std::string& host) {
        return "The host key of " + host + " cannot be checked: Refusing to use " +
               own_.parent_path().string() +
               ": other users can write to it and it belongs to another user; make it private "
               "(chmod 700) or choose another folder";
    };
    // The offered key is the very one in the file, so a refusal here shows that a matching line
    // does not count in such a folder.
    EXPECT_EQ(refusal("theirs.example", *key("planted")), refused("theirs.example"));
    EXPECT_EQ(refusal("theirs.example", *key("first")), refused("theirs.example"));
    EXPECT_EQ(refusal("new.example", *key("first")), refused("new.example"));
    EXPECT_EQ(readText(own_), "theirs.example " + keyLine("planted") + "\n");
    // The algorithm lookup does not throw for the refused folder. It reports nothing, although the
    // file has a line for this host.
    EXPECT_TRUE(verifier().knownAlgorithms("theirs.example").empty());
    ASSERT_EQ(::stat(own_.parent_path().c_str(), &st), 0);
    // A foreign folder keeps its mode; tightening applies to our own folder only.
    EXPECT_EQ(st.st_mode & 0777, 0777u);
}

TEST_F(KnownHostsTest, FirstContactRecordsTheKeyAndAChangedKeyIsRefused) {
    const auto first = key("first");
    const auto second = key("second");
    EXPECT_EQ(refusal("[127.0.0.1]:2222", *first), "");

    struct stat st {};
    ASSERT_EQ(::stat(own_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(own_.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The host is recorded exactly as passed in, brackets and port included.
    EXPECT_EQ(readText(own_), "[127.0.0.1]:2222 " + keyLine("first") + "\n");

    EXPECT_EQ(refusal("[127.0.0.1]:2222", *first), "");
    EXPECT_EQ(countOf(readText(own_), "\n"), 1) << "a known key is not recorded twice";

    const std::string refused = refusal("[127.0.0.1]:2222", *second);
    EXPECT_NE(refused.find("[127.0.0.1]:2222"), std::string::npos) << refused;
    EXPECT_NE(refused.find("ssh-ed25519"), std::string::npos) << refused;
    EXPECT_NE(refused.find(second->getFingerprint()), std::string::npos) << refused;
    // The message identifies the offered key by its fingerprint and does not print the key itself.
    EXPECT_EQ(refused.find(Base64::encodeBytes(second->getEncoded())), std::string::npos);

    // Another port or the bare name is another host.
    EXPECT_EQ(refusal("[127.0.0.1]:2223", *second), "");
    // By now own_ holds entries for ports 2222 and 2223, and neither may count for the name
    // without a port.
    EXPECT_EQ(refusal("127.0.0.1", *second), "");
}

TEST_F(KnownHostsTest, ParallelFirstContactsRecordOneLine) {
    // Made before the threads start, so that they share one key and do not race to run ssh-keygen.
    const auto k = key("shared");
    std::vector<std::thread> threads;
    // If looking up and appending were not one locked step, several threads could find no entry
    // and each add a line. The folder is missing at the start too, so its creation is contested as
    // well.
    for (int i = 0; i < 8; ++i) {
        // Separate objects, as separate processes would be: only the file lock orders them.
        threads.emplace_back([&] { EXPECT_TRUE(verifier().verifyHost("host.example", *k)); });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(readText(own_), "host.example " + keyLine("shared") + "\n");
}

TEST_F(KnownHostsTest, AKeyOfAnotherTypeForARecordedHostIsRefused) {
    EXPECT_EQ(refusal("host.example", *key("ed", "ed25519")), "");
    const std::string refused = refusal("host.example", *key("ec", "ecdsa"));
    EXPECT_NE(refused.find("ecdsa-sha2-nistp256"), std::string::npos) << refused;
    // The refusal also tells the user which type is on record and leads on to where it was found.
    EXPECT_NE(refused.find("ssh-ed25519 at "), std::string::npos) << refused;
    writeText(user_, "host.example " + keyLine("rsa", "rsa") + "\n@revoked host.example " +
                         keyLine("ec", "ecdsa") + "\n");
    // The types come from both files, with the one from user_ first. The ecdsa key appears only on
    // a @revoked line and is therefore not offered.
    EXPECT_EQ(verifier().knownAlgorithms("host.example"),
              (std::vector<std::string>{"ssh-rsa", "ssh-ed25519"}));
    EXPECT_TRUE(verifier().knownAlgorithms("other.example").empty());
}

TEST_F(KnownHostsTest, LinesAreWrittenWithTheBlobsOwnAlgorithmName) {
    // The transport decodes the host key under the negotiated signature name.
    const auto rsa = SshPublicKeyFileFactory::decodeSSH2PublicKey("rsa-sha2-512",
                                                                  key("rsa", "rsa")->getEncoded());
    // If the key reported ssh-rsa here, the checks below would pass without testing anything.
    ASSERT_EQ(rsa->getAlgorithm(), "rsa-sha2-512");
    EXPECT_EQ(refusal("rsa.example", *rsa), "");
    EXPECT_EQ(readText(own_), "rsa.example " + keyLine("rsa", "rsa") + "\n");
    EXPECT_EQ(readText(own_).find("rsa-sha2"), std::string::npos);
}

TEST_F(KnownHostsTest, HostFieldPatterns) {
    // Together with the pattern of many stars that ends in b, this name makes simple backtracking
    // try a huge number of splits before it fails. The matcher has to reach "no match" without
    // that.
    const std::string longName(4000, 'a');
    const struct {
        const char* field;
        const char* host;
        bool matches;
    } cases[] = {
        {"host.example", "host.example", true},
        {"HOST.Example", "host.example", true},
        {"host.example", "HOST.EXAMPLE", true},
        {"other,host.example", "host.example", true},
        {"host.example", "[host.example]:2222", false},
        {"[host.example]:2222", "[host.example]:2222", true},
        {"[host.example]:2222", "host.example", false},
        {"*.example", "a.b.example", true},
        {"*.example", "example", false},
        {"h?st.example", "host.example", true},
        {"h?st.example", "hoost.example", false},
        {"*.example,!bad.example", "bad.example", false},
        {"!bad.example,*.example", "good.example", true},
        {"!bad.example", "good.example", false},
        {"[127.0.0.*]:*", "[127.0.0.1]:2222", true},
        {"", "host.example", false},
        {",,", "host.example", false},
        {"*", "anything", true},
        {"*a*a*a*a*a*a*a*a*a*b", longName.c_str(), false},
        {"|1|garbage", "host.example", false},
        {"|1|c2FsdA==|", "host.example", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KnownHostsVerification::matchesHostField(c.field, c.host), c.matches)
            << c.field << " ~ " << std::string(c.host).substr(0, 40);
    }
}

TEST_F(KnownHostsTest, HashedEntriesFromSshKeygen) {
    const auto k = key("hashed");
    writeText(user_, "[127.0.0.1]:2222 " + keyLine("hashed") + "\nplain.example " +
                         keyLine("hashed") + "\n");
    // With -H ssh-keygen rewrites the file in place, replacing each host name with a salted hash.
    const std::string out = run("ssh-keygen -H -f " + user_.string());
    const std::string hashed = readText(user_);
    // Makes sure the hashing took place; with names left readable, the rest would only test plain
    // entries.
    ASSERT_EQ(hashed.find("plain.example"), std::string::npos) << out << hashed;
    ASSERT_EQ(hashed.rfind("|1|", 0), 0u) << hashed;

    // Our hash of the name under ssh-keygen's salt is ssh-keygen's line.
    const std::string field = firstLine(hashed).substr(0, firstLine(hashed).find(' '));
    // The salt lies between the "|1|" prefix and the next bar. In "|1|AB=|CD=" that bar is at
    // index 6, so 6 - 3 = 3 characters from index 3 give "AB=".
    const std::string salt = field.substr(3, field.find('|', 3) - 3);
    EXPECT_EQ(KnownHostsVerification::hashHostName("[127.0.0.1]:2222", *Base64::decode(salt)),
              field);
    EXPECT_TRUE(KnownHostsVerification::matchesHostField(field, "[127.0.0.1]:2222"));
    EXPECT_FALSE(KnownHostsVerification::matchesHostField(field, "[127.0.0.1]:2223"));

    const std::string before = readText(user_);
    EXPECT_EQ(refusal("[127.0.0.1]:2222", *k), "");
    // A hash cannot be compared without regard to case, so the name has to be lowered before it is
    // hashed.
    EXPECT_EQ(refusal("PLAIN.example", *k), "");
    // A hashed line makes its host a known one: a different key is a changed key, not a first
    // contact.
    EXPECT_NE(refusal("plain.example", *key("other")), "");
    EXPECT_FALSE(fs::exists(own_)) << "keys known from the user's file are not copied";
    EXPECT_EQ(readText(user_), before) << "the user's file is never written";
}

TEST_F(KnownHostsTest, BrokenLinesAreSkipped) {
    const auto k = key("good");
    // The valid line comes after the broken ones, so it is found only if reading continues past
    // each of them. Its trailing words and the carriage return must not be taken as part of the
    // key.
    writeText(user_,
              "# a comment\n"
              "\n"
              "   \t\n"
              "host.example\n"
              "host.example ssh-ed25519\n"
              "host.example ssh-ed25519 !!!notbase64!!!\n"
              "@unknown-marker host.example " + keyLine("other") + "\n"
              "@revoked\n"
              "host.example " + keyLine("good") + " trailing comment words\r\n"
              "no-newline-at-end.example " + keyLine("other"));
    EXPECT_EQ(refusal("host.example", *k), "");
    // Nothing was recorded, so the key was accepted because of its line in user_ and not as a
    // first contact.
    EXPECT_FALSE(fs::exists(own_));

    // Appending to an own file whose last line has no newline starts a new line.
    fs::create_directories(own_.parent_path());
    writeText(own_, "elsewhere.example " + keyLine("other"));
    EXPECT_EQ(refusal("new.example", *k), "");
    EXPECT_EQ(readText(own_), "elsewhere.example " + keyLine("other") + "\nnew.example " +
                                  keyLine("good") + "\n");
}

// A FIFO in place of the user's file is skipped at once: a blocking open would wait for a writer
// and hold the connect past its deadline.
TEST_F(KnownHostsTest, AFifoInPlaceOfAFileIsSkippedWithoutWaiting) {
    ASSERT_EQ(::mkfifo(user_.c_str(), 0600), 0);
    const auto k = key("good");
    // Runs on its own thread so that a blocked open shows up as a timeout. The future's destructor
    // waits for that thread, so a failed assertion would hang unless the open were released first.
    auto check = std::async(std::launch::async, [&] { return refusal("fifo.example", *k); });
    const bool answered = check.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!answered) {
        // Releases the blocked open so that the test ends.
        const int writer = ::open(user_.c_str(), O_WRONLY);
        ::close(writer);
    }
    ASSERT_TRUE(answered);
    EXPECT_EQ(check.get(), "");
    // Skipping the FIFO leaves the host unknown, so the key is recorded as on any first contact.
    EXPECT_NE(readText(own_).find("fifo.example "), std::string::npos);
}

TEST_F(KnownHostsTest, RevokedKeysAreRefusedEvenWhenRecorded) {
    const auto k = key("revoked");
    // The same key is both listed for the host and revoked for all hosts; the revocation has to
    // win.
    writeText(user_, "host.example " + keyLine("revoked") + "\n@revoked * " + keyLine("revoked") +
                         "\n");
    const std::string refused = refusal("host.example", *k);
    EXPECT_NE(refused.find("revoked"), std::string::npos) << refused;
    EXPECT_NE(refused.find(k->getFingerprint()), std::string::npos) << refused;
    EXPECT_NE(refusal("other.example", *k), "") << "first contact does not trust a revoked key";
    EXPECT_FALSE(fs::exists(own_));
}

TEST_F(KnownHostsTest, HostCertificatesVouchedForByACertificateAuthority) {
    // Two patterns are needed because a name with a port is looked up in its bracketed form, which
    // *.example does not match.
    writeText(user_, "@cert-authority *.example,[*.example]:* " + keyLine("ca") + "\n");
    // Without -n a certificate names no principals and holds for any host the CA line covers. The
    // second case shows that principals are compared with the bare name: host.example is good for
    // [host.example]:2222. The other cases each break one condition and name a word that the
    // refusal must contain.
    const struct {
        const char* options;
        const char* host;
        const char* refusedFor;  // nullptr: accepted
    } cases[] = {
        {"-h -n host.example -V -5m:+1h", "host.example", nullptr},
        {"-h -n host.example -V -5m:+1h", "[host.example]:2222", nullptr},
        {"-h -V -5m:+1h", "any.example", nullptr},
        {"-h -n other.example -V -5m:+1h", "host.example", "principals"},
        {"-h -n host.example -V 20000101:20000102", "host.example", "expired"},
        {"-h -n host.example -V +1d:+2d", "host.example", "not yet valid"},
        {"-n host.example -V -5m:+1h", "host.example", "not a host certificate"},
        {"-h -n host.example -O force-command=true -V -5m:+1h", "host.example", "critical"},
    };
    for (const auto& c : cases) {
        const auto cert = certificate("hostkey", "ca", c.options);
        // Makes sure the file was parsed as a certificate and not as the plain key inside it.
        ASSERT_NE(dynamic_cast<const OpenSshCertificate*>(cert.get()), nullptr);
        const std::string refused = refusal(c.host, *cert);
        if (c.refusedFor == nullptr) {
            EXPECT_EQ(refused, "") << c.options;
        } else {
            EXPECT_NE(refused.find(c.refusedFor), std::string::npos) << c.options << ": " << refused;
        }
    }
    EXPECT_FALSE(fs::exists(own_)) << "a vouched-for certificate is not recorded";
}

TEST_F(KnownHostsTest, ACertificateWithoutItsAuthorityIsCheckedAsItsPlainKey) {
    const auto cert = certificate("hostkey", "ca", "-h -n host.example -V -5m:+1h");
    EXPECT_EQ(refusal("host.example", *cert), "");
    // The recorded line holds the plain host key, not the certificate. That is why the plain key
    // is accepted next.
    EXPECT_EQ(readText(own_), "host.example " + keyLine("hostkey") + "\n");
    EXPECT_EQ(refusal("host.example", *key("hostkey")), "");

    // A CA for other hosts vouches for nothing here.
    writeText(user_, "@cert-authority *.other " + keyLine("ca") + "\n");
    EXPECT_EQ(refusal("host.example", *cert), "");
    // The CA line does not cover this host, so the certificate is judged by its inner key, which
    // differs from the recorded one.
    EXPECT_NE(refusal("host.example", *certificate("changed", "ca", "-h -V -5m:+1h")), "");
}

TEST_F(KnownHostsTest, ACertificateSignedByARevokedAuthorityIsRefused) {
    // The revocation names the CA, not the host key, so the certificate's signer has to be checked
    // against @revoked lines as well.
    writeText(user_, "@cert-authority * " + keyLine("ca") + "\n@revoked * " + keyLine("ca") + "\n");
    const std::string refused =
        refusal("host.example", *certificate("hostkey", "ca", "-h -V -5m:+1h"));
    EXPECT_NE(refused.find("revoked CA"), std::string::npos) << refused;
}

TEST_F(KnownHostsTest, DefaultFilesComeFromTheHomeProperty) {
    const auto home = Properties::get("user.home");
    Properties::set("user.home", dir_.string());
    // The paths are fixed in the constructor, since the property is put back before the first
    // check. Restoring it ahead of the assertions keeps a failure from leaking the folder into
    // later tests.
    KnownHostsVerification v;
    if (home) {
        Properties::set("user.home", *home);
    } else {
        Properties::remove("user.home");
    }
    EXPECT_EQ(v.file(), dir_ / ".halvard-mcp" / "known_hosts");
    // Created only after the verifier, so the file has to be read when a host is checked and not
    // when the object is built.
    fs::create_directories(dir_ / ".ssh");
    writeText(dir_ / ".ssh" / "known_hosts", "user.example " + keyLine("userkey") + "\n");
    EXPECT_TRUE(v.verifyHost("user.example", *key("userkey")));
    EXPECT_THROW(v.verifyHost("user.example", *key("other")), SshException);
    EXPECT_TRUE(v.verifyHost("new.example", *key("other")));
    EXPECT_EQ(readText(dir_ / ".halvard-mcp" / "known_hosts"),
              "new.example " + keyLine("other") + "\n");
}

TEST_F(KnownHostsTest, KeyscanOutputOfARealServer) {
    TARNWELL_REQUIRE_SSH_SERVER();
    auto server = test::SshTestServer::sshd();
    const std::string port = std::to_string(server->port());
    // Discarding standard error keeps ssh-keyscan's messages out of the file.
    writeText(user_, run("ssh-keyscan -T 10 -p " + port + " 127.0.0.1 2>/dev/null"));
    const std::string name = "[127.0.0.1]:" + port;
    for (const std::string type : {"ed25519", "ecdsa", "rsa"}) {
        EXPECT_EQ(refusal(name, *SshKeyUtils::getPublicKey(server->hostPublicKey(type))), "")
            << type;
    }
    // A freshly made key has no line in the scan and must count as a changed key for this host.
    EXPECT_NE(refusal(name, *key("impostor")), "");
    EXPECT_FALSE(fs::exists(own_));
}

}  // namespace
}  // namespace tarnwell::ssh
