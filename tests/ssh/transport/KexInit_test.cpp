// SSH_MSG_KEXINIT parsing, name-lists, the choice of algorithms and the exchange state.

#include "ssh/transport/KexInit.h"

#include <gtest/gtest.h>

#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/Exceptions.h"
#include "ssh/transport/KeyExchangeState.h"

namespace tarnwell::ssh {
namespace {

// Lays out the message by hand: number 20, a 16-byte cookie, the length-prefixed lists, the guess
// flag and a reserved zero integer. The cookie fills offsets 1 to 16, so the first list's length
// begins at offset 17.
std::vector<std::uint8_t> kexInit(const std::vector<std::string>& lists, int follows = 0) {
    ByteArrayWriter w;
    w.write(20);
    for (int i = 0; i < 16; ++i) {
        w.write(i);
    }
    for (const auto& l : lists) {
        w.writeString(l);
    }
    w.write(follows);
    w.writeInt(0);
    return w.toByteArray();
}

// In wire order: key exchange, host key, then ciphers, MACs, compression and languages, each of
// these as a pair for client to server and server to client.
const std::vector<std::string> kLists = {
    "curve25519-sha256,kex-strict-s-v00@openssh.com", "ssh-ed25519", "aes128-ctr", "aes128-ctr",
    "hmac-sha2-256", "hmac-sha2-256", "none", "none", "", ""};

// Only IOException is turned into text; an exception of another type escapes and fails the test.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const IOException& e) {
        return e.what();
    }
    return "";
}

TEST(KexInit, ParsesEveryListAndTheGuessFlag) {
    auto kex = KexInit::parse(kexInit(kLists, 1));
    for (int i = 0; i < KexInit::LIST_COUNT; ++i) {
        EXPECT_EQ(kex.lists[i], kLists[i]);
    }
    EXPECT_TRUE(kex.firstKexPacketFollows);
    EXPECT_FALSE(KexInit::parse(kexInit(kLists, 0)).firstKexPacketFollows);
}

TEST(KexInit, EveryTruncationIsAProtocolError) {
    const auto full = kexInit(kLists);
    // The prefixes run from no bytes at all to one byte short, so a message that lacks only part
    // of the reserved integer is refused as well.
    for (std::size_t n = 0; n < full.size(); ++n) {
        std::vector<std::uint8_t> prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(errorOf([&] { KexInit::parse(prefix); }), "Truncated SSH_MSG_KEXINIT") << n;
    }
    // A list length far beyond the payload.
    auto bad = full;
    // This is the top byte of the first list's length. 0x7F makes a huge positive number and 0xFF
    // one that is negative as a signed 32-bit value; both must end in the same error.
    bad[17] = 0x7F;
    EXPECT_EQ(errorOf([&] { KexInit::parse(bad); }), "Truncated SSH_MSG_KEXINIT");
    bad[17] = 0xFF;
    EXPECT_EQ(errorOf([&] { KexInit::parse(bad); }), "Truncated SSH_MSG_KEXINIT");
}

TEST(KexInit, ValidatesTheListsItChoosesFrom) {
    auto lists = kLists;
    lists[0] = "";
    EXPECT_EQ(errorOf([&] { KexInit::parse(kexInit(lists)); }), "Name-list contains an empty entry");
    lists = kLists;
    lists[2] = "aes128-ctr,,aes256-ctr";
    EXPECT_EQ(errorOf([&] { KexInit::parse(kexInit(lists)); }), "Name-list contains an empty entry");
}

TEST(NameList, TrimsRefusesEmptyEntriesAndCapsItsLength) {
    EXPECT_EQ(parseNameList(" aes128-ctr , hmac-sha1"),
              (std::vector<std::string>{"aes128-ctr", "hmac-sha1"}));
    // The last case holds only blanks around a comma, so entries have to be trimmed before they
    // are tested for being empty.
    for (const char* bad : {"", ",a", "a,", "a,,b", " , "}) {
        EXPECT_EQ(errorOf([&] { parseNameList(bad); }), "Name-list contains an empty entry") << bad;
    }
    // The names n0 to n255 make exactly 256 entries, the most allowed; appending x makes the
    // 257th.
    std::string list = "n0";
    for (int i = 1; i < 256; ++i) {
        list += ",n" + std::to_string(i);
    }
    EXPECT_EQ(parseNameList(list).size(), 256u);
    EXPECT_EQ(errorOf([&] { parseNameList(list + ",x"); }),
              "Name-list contains more than 256 entries");
}

TEST(NameList, MembersMatchWholeNamesOnly) {
    const std::string marker = "kex-strict-s-v00@openssh.com";
    EXPECT_TRUE(hasNameListMember("curve25519-sha256," + marker, marker));
    EXPECT_TRUE(hasNameListMember(marker, marker));
    // The marker is the end of this name and the beginning of the next one, so a plain substring
    // search would wrongly match both.
    EXPECT_FALSE(hasNameListMember("x" + marker, marker));
    EXPECT_FALSE(hasNameListMember(marker + "x,curve25519-sha256", marker));
    EXPECT_FALSE(hasNameListMember("curve25519-sha256", marker));
}

TEST(Negotiation, TheClientsOrderWinsAndNamesAreCaseSensitive) {
    // The first argument is the client's list. The server would prefer aes128-ctr, yet the
    // client's first shared name is taken.
    EXPECT_EQ(selectNegotiatedComponent("aes256-ctr,aes128-ctr", "aes128-ctr,aes256-ctr"),
              "aes256-ctr");
    EXPECT_EQ(errorOf([] { selectNegotiatedComponent("aes128-ctr", "AES128-CTR"); }),
              "Failed to negotiate a transport component from aes128-ctr and AES128-CTR");
    EXPECT_EQ(firstName(" curve25519-sha256 ,x"), "curve25519-sha256");
}

TEST(KeyExchangeState, AcceptsOnlyTheMethodsMessagesInOrder) {
    struct Case {
        const char* name;
        std::vector<int> accepted;
        int refusedFirst;
    };
    // The accepted numbers are those a server sends. In group exchange 33 is valid only after 31,
    // so it is refused at the start, and that refusal must not disturb the proper sequence that
    // follows.
    for (const Case& c : {Case{"diffie-hellman-group-exchange-sha256", {31, 33}, 33},
                          Case{"rsa2048-sha256", {30, 32}, 31},
                          Case{"curve25519-sha256", {31}, 30}}) {
        KeyExchangeState state;
        state.startAlgorithmMessages(c.name, false);
        EXPECT_FALSE(state.acceptAlgorithmMessage(c.refusedFirst)) << c.name;
        for (int id : c.accepted) {
            EXPECT_TRUE(state.acceptAlgorithmMessage(id)) << c.name << " " << id;
        }
        EXPECT_EQ(state.phase(), KeyExchangeState::Phase::EXPECT_NEWKEYS);
        // Repeating the last message is refused, because the method has none left and only NEWKEYS
        // may come.
        EXPECT_FALSE(state.acceptAlgorithmMessage(c.accepted.back()));
        EXPECT_TRUE(state.acceptNewKeys());
        EXPECT_FALSE(state.acceptNewKeys()) << "a duplicate NEWKEYS";
        // Receiving NEWKEYS is half of the change; the exchange completes, and returns to IDLE,
        // only once our own has been sent too.
        EXPECT_FALSE(state.complete());
        state.setNewKeysSent();
        EXPECT_TRUE(state.complete());
        EXPECT_EQ(state.phase(), KeyExchangeState::Phase::IDLE);
    }
}

TEST(KeyExchangeState, AWrongGuessDropsExactlyOneMessage) {
    KeyExchangeState state;
    state.startAlgorithmMessages("curve25519-sha256", true);
    // The flag true announces one wrongly guessed message. It is dropped once, and the real reply
    // 31 is then accepted as usual.
    EXPECT_TRUE(state.dropGuessedMessage());
    EXPECT_FALSE(state.dropGuessedMessage());
    EXPECT_TRUE(state.acceptAlgorithmMessage(31));
}

}  // namespace
}  // namespace tarnwell::ssh
