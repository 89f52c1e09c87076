// The channel against a scripted peer: framing faults, negotiation variants, reply matching.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "ScriptedSftpServer.h"
#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/SshException.h"
#include "ssh/sftp/DefaultSftpClient.h"
#include "ssh/sftp/SftpChannel.h"
#include "ssh/sftp/SftpFileHandle.h"
#include "ssh/sftp/SftpStatusException.h"

using namespace tarnwell::ssh;
using tarnwell::test::requestIdOf;
using tarnwell::test::ScriptedTransport;
using tarnwell::test::versionBody;
namespace M = SftpMessageType;

namespace {

using Extensions = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

// Runs the SFTP channel and client against an in-memory transport whose peer answers as the test
// dictates, and checks what was sent, what was returned, and the text, reason and channel state
// after a failure. connect() answers INIT with the wanted VERSION and passes later messages to the
// test's handler. That handler runs inside the client's write, so a reply can be queued before the
// client starts to wait, and a sleep in it counts as time of the call. Tests of a bad first
// message skip connect() and script the transport themselves.
std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

struct Peer {
    // Owned by the channel, so this pointer is good only while the channel lives.
    ScriptedTransport* transport = nullptr;
    std::shared_ptr<SftpChannel> channel;
};

// A channel negotiated with a scripted VERSION; `serve` answers every later request.
Peer connect(uint32_t version, Extensions ext = {},
             std::function<void(ScriptedTransport&, const std::vector<uint8_t>&)> serve = {},
             std::chrono::milliseconds responseTimeout = std::chrono::milliseconds(5000)) {
    auto t = std::make_unique<ScriptedTransport>();
    Peer peer;
    // Taken before the transport is moved into the channel, as `t` is null afterwards.
    peer.transport = t.get();
    // Set before open(), which sends INIT and needs the answer. The captures are copies because
    // the handler outlives this function.
    t->onMessage = [version, ext, serve](ScriptedTransport& tr, const std::vector<uint8_t>& m) {
        if (m[0] == M::SSH_FXP_INIT) {
            tr.reply(M::SSH_FXP_VERSION, std::nullopt, versionBody(version, ext));
        } else if (serve) {
            // Without `serve` the request stays unanswered, though the transport still records it.
            serve(tr, m);
        }
    };
    SftpChannelOptions options;
    options.responseTimeout = responseTimeout;
    peer.channel = SftpChannel::open(std::move(t), options);
    // As over a session channel, whose close listener closes the SFTP channel at once.
    peer.transport->onClose = [weak = std::weak_ptr<SftpChannel>(peer.channel)] {
        if (auto channel = weak.lock()) channel->close();
    };
    return peer;
}

// Without a message the body ends after the code, leaving out both the text and the language tag.
std::vector<uint8_t> statusBody(uint32_t code, std::optional<std::string> message) {
    ByteArrayWriter w;
    w.writeInt(code);
    if (message) {
        w.writeString(*message);
        w.writeString("en");
    }
    return w.toByteArray();
}

// `count` is written as given and need not agree with `names`, so a test can announce -1 or 100000
// entries.
std::vector<uint8_t> nameBody(int32_t count, const std::vector<std::string>& names) {
    ByteArrayWriter w;
    w.writeInt(count);
    for (const auto& n : names) {
        w.writeString(n);
        // The long name that version 3 sends beside the plain one, in the style of ls -l.
        w.writeString("-rw-r--r-- 1 alice staff 0 Jan 1 00:00 " + n);
        // Attribute flags of 0: no attributes follow.
        w.writeInt(0);
    }
    return w.toByteArray();
}

// Turns the outcome of a call into text: an SshException gives its message, another exception gets
// "other: " in front, and a normal return gives "no failure". `reason` is written for an
// SshException alone and otherwise keeps its earlier value.
std::string failureOf(const std::function<void()>& f, int32_t* reason = nullptr) {
    try {
        f();
    } catch (const SshException& e) {
        if (reason) *reason = e.getReason();
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "no failure";
}

}  // namespace

TEST(SftpFraming, FaultsCloseTheChannelWithTheirError) {
    struct Case {
        const char* name;
        // Pushed raw, length prefix included. {0, 2, 1, 1} reads as 2 * 65536 + 256 + 1 = 131329,
        // one above the largest length accepted; a length of 3 cannot hold the type byte and the
        // 4-byte id.
        std::vector<uint8_t> bytes;
        // Ends the stream after the bytes. Without it the two cut messages would leave the client
        // waiting for the rest until its time-out.
        bool eof;
        std::string message;
        int32_t reason;
    } cases[] = {
        {"negative", {0x80, 0, 0, 0}, false, "Negative message length in SFTP protocol.", 3},
        {"above the limit", {0, 2, 1, 1}, false, "Invalid message length in SFTP protocol [131329]", 3},
        {"shorter than an id", {0, 0, 0, 3, 101, 0, 0}, false,
         "Invalid message length in SFTP protocol [3]", 3},
        {"end inside the length", {0, 0}, true, "The channel unexpectedly terminated", 6},
        {"end inside the body", {0, 0, 0, 20, 105, 0, 0, 0, 1}, true,
         "The channel unexpectedly terminated", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = connect(3, {}, [&](ScriptedTransport& t, const std::vector<uint8_t>&) {
            t.push(c.bytes);
            if (c.eof) t.endOfStream();
        });
        int32_t reason = 0;
        EXPECT_EQ(failureOf([&] { peer.channel->getAttributes("/x"); }, &reason), c.message);
        EXPECT_EQ(reason, c.reason);
        EXPECT_TRUE(peer.channel->isClosed());
        // A call on the closed channel has to name the fault that closed it, not merely say that
        // it is closed.
        EXPECT_EQ(failureOf([&] { peer.channel->getAttributes("/y"); }),
                  c.reason == 3 ? c.message : "The channel unexpectedly terminated");
    }
}

TEST(SftpFraming, MessageOfExactlyTheLimitIsRead) {
    auto peer = connect(3, {}, [](ScriptedTransport& t, const std::vector<uint8_t>& m) {
        // The length counts the type byte and the 4-byte id as well: 5 + 131323 = 131328.
        std::vector<uint8_t> body(131328 - 5, 0);
        body[3] = 1;  // flags SIZE, then a size of 0 and padding the reader leaves alone
        t.reply(M::SSH_FXP_ATTRS, requestIdOf(m), body);
    });
    EXPECT_EQ(peer.channel->getAttributes("/x").size(), 0u);
    EXPECT_FALSE(peer.channel->isClosed());
}

TEST(SftpNegotiation, VersionsAndCharsets) {
    {
        auto p = connect(3);
        EXPECT_EQ(p.channel->getVersion(), 3);
        EXPECT_EQ(p.channel->getCharsetEncoding(), "UTF-8") << "version 3 names travel as UTF-8";
        EXPECT_TRUE(p.channel->getExtensions().empty());
    }
    {
        auto p = connect(9);
        // The server offers 9 and the channel settles on 6, while getServerVersion() still gives
        // the 9.
        EXPECT_EQ(p.channel->getVersion(), 6);
        EXPECT_EQ(p.channel->getServerVersion(), 9);
    }
    {
        auto p = connect(4, {{"filename-charset", text("ISO-8859-1")}});
        EXPECT_EQ(p.channel->getCharsetEncoding(), "ISO-8859-1");
        auto sent = p.transport->sent();
        // INIT and one extended request, which the channel sent by itself because the server named
        // a charset.
        ASSERT_EQ(sent.size(), 2u);
        ByteArrayReader r(sent[1]);
        EXPECT_EQ(r.read(), M::SSH_FXP_EXTENDED);
        // The first request id is 1; INIT carries none.
        EXPECT_EQ(r.readInt(), 1);
        EXPECT_EQ(r.readString(), "filename-translation-control");
        // 0 asks the server not to translate names, as the channel can use the announced charset
        // itself.
        EXPECT_EQ(r.read(), 0);
        EXPECT_EQ(r.available(), 0u);
    }
    {
        auto p = connect(4, {{"filename-charset", text("no-such-set")}});
        EXPECT_EQ(p.channel->getCharsetEncoding(), "UTF-8");
        // The charset is unknown here, so the channel stays with UTF-8 and the last byte, 1, asks
        // the server to translate.
        EXPECT_EQ(p.transport->sent()[1].back(), 1);
    }
    {
        // "supported" is read by version 5 only, "supported2" by version 6 only.
        ByteArrayWriter s;
        // Four 32-bit masks with all bits set; the open flags checked below are among them.
        for (int i = 0; i < 4; ++i) s.writeInt(0xFFFFFFFF);
        // The read limit. The channel keeps it as a signed number, so all ones come out as -1.
        s.writeInt(0xFFFFFFFF);
        s.writeString("statvfs@openssh.com");
        s.writeString("hardlink@openssh.com");
        auto five = connect(5, {{"supported", s.toByteArray()}});
        EXPECT_EQ(five.channel->getCapabilities().maxReadSize, -1);
        EXPECT_EQ(five.channel->getCapabilities().supportedOpenFlags, 0xFFFFFFFFu);
        EXPECT_TRUE(five.channel->supportsExtension("hardlink@openssh.com"));
        // The same block under the same name, but in version 6 it is left unread and the read
        // limit stays unset.
        auto six = connect(6, {{"supported", s.toByteArray()}});
        EXPECT_FALSE(six.channel->getCapabilities().maxReadSize.has_value());
    }
}

TEST(SftpNegotiation, BadFirstRepliesFailAndClose) {
    struct Case {
        const char* name;
        // Whole frames. The first carries type 101, a STATUS; the last is a VERSION 3 whose
        // extension name announces 9 bytes and has none.
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"status instead of version", {0, 0, 0, 9, 101, 0, 0, 0, 0, 0, 0, 0, 4}},
        {"empty", {0, 0, 0, 0}},
        {"pair cut short", {0, 0, 0, 9, 2, 0, 0, 0, 3, 0, 0, 0, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = std::make_unique<ScriptedTransport>();
        // Copied before the move, because a failed open() destroys the transport and the flag has
        // to be read afterwards.
        auto closed = t->closedSignal;
        t->onMessage = [&](ScriptedTransport& tr, const std::vector<uint8_t>&) { tr.push(c.bytes); };
        try {
            SftpChannel::open(std::move(t));
            FAIL();
        } catch (const SshException& e) {
            EXPECT_EQ(e.getReason(), SshException::UNEXPECTED_TERMINATION);
            // The bare class name would mean that the underlying error's text was lost on the way.
            EXPECT_NE(std::string(e.what()), "SshException") << "the cause's message shows";
        }
        EXPECT_TRUE(*closed);
    }
}

TEST(SftpNegotiation, EveryPrefixOfAVersionMessageFailsCleanly) {
    ByteArrayWriter s2;
    // The layout of "supported2": five 32-bit words, two 16-bit ones, then a count and names of
    // attribute extensions, and a count and names of extensions.
    for (int i = 0; i < 5; ++i) s2.writeInt(i);
    s2.writeShort(1);
    s2.writeShort(1);
    s2.writeInt(1);
    s2.writeString("attr@x");
    s2.writeInt(2);
    s2.writeString("a@x");
    s2.writeString("b@x");
    ByteArrayWriter msg;
    // The message starts at its type byte, without a length prefix, because processVersionMessage
    // is called directly.
    msg.write(M::SSH_FXP_VERSION);
    msg.write(versionBody(6, {{"supported2", s2.toByteArray()}, {"other", text("v")}}));
    const auto full = msg.toByteArray();
    auto p = connect(3);
    for (size_t n = 1; n <= full.size(); ++n) {
        // Built without open(), so no INIT goes out, and made anew for each length so that nothing
        // parsed from one prefix reaches the next.
        auto channel = std::make_shared<SftpChannel>(SftpChannel::PassKey(),
                                                     std::make_unique<ScriptedTransport>(),
                                                     SftpChannelOptions(), std::weak_ptr<Connection>());
        ByteArrayReader r(std::vector<uint8_t>(full.begin(), full.begin() + ptrdiff_t(n)));
        try {
            channel->processVersionMessage(r);
            // A shorter prefix may also parse: n = 5 is the type and the version alone, a valid
            // message without extensions. What was read is therefore checked for the full length.
            if (n == full.size()) {
                EXPECT_EQ(channel->getCapabilities().attributeExtensionNames.size(), 1u);
                EXPECT_EQ(channel->getCapabilities().extensionNames.size(), 2u);
            }
        } catch (const IOException&) {
            // IOException is the one failure allowed, and not for the complete message; another
            // exception type escapes and fails the test.
            EXPECT_LT(n, full.size());
        }
    }
}

TEST(SftpReplies, MatchedByIdWhateverTheOrder) {
    // The peer holds the first two STATs and answers them reversed, after an unsolicited reply.
    std::mutex m;
    // Filled from two sending threads, so the mutex above guards it.
    std::vector<uint32_t> held;
    auto peer = connect(3, {}, [&](ScriptedTransport& t, const std::vector<uint8_t>& msg) {
        std::lock_guard lock(m);
        held.push_back(requestIdOf(msg));
        if (held.size() == 2) {
            // No request has the id 4242, so this has to be dropped without disturbing the two
            // that wait.
            t.reply(M::SSH_FXP_STATUS, 4242, statusBody(0, "never asked"));
            for (auto it = held.rbegin(); it != held.rend(); ++it) {
                ByteArrayWriter a;
                // Flag 1 announces a size, and the size sent is the request's own id, which shows
                // the caller whose reply it got.
                a.writeInt(1);
                a.writeUINT64(int64_t(*it));
                t.reply(M::SSH_FXP_ATTRS, *it, a.toByteArray());
            }
        }
    });
    // The peer stays silent until two requests are in, so the calls need threads of their own; one
    // after the other, the first would time out.
    auto a = std::async(std::launch::async, [&] { return peer.channel->getAttributes("/a").size(); });
    auto b = std::async(std::launch::async, [&] { return peer.channel->getAttributes("/b").size(); });
    const uint64_t sa = a.get(), sb = b.get();
    // With a sum of 3, two different values from the ids 1 and 2 mean that neither reply was
    // delivered twice.
    EXPECT_NE(sa, sb);
    EXPECT_EQ(sa + sb, 3u) << "ids 1 and 2, each its own";
    EXPECT_FALSE(peer.channel->isClosed());
}

TEST(SftpReplies, StatusNamesAndMalformedReplies) {
    // Chooses the peer's next answer. It is changed between calls, when no request is under way.
    int mode = 0;
    auto peer = connect(3, {}, [&](ScriptedTransport& t, const std::vector<uint8_t>& msg) {
        const uint32_t id = requestIdOf(msg);
        switch (mode) {
            case 0: t.reply(M::SSH_FXP_STATUS, id, statusBody(2, std::nullopt)); break;
            // A count of -1 has to be refused as negative instead of being taken as a huge
            // unsigned number.
            case 1: t.reply(M::SSH_FXP_NAME, id, nameBody(-1, {})); break;
            // One name cannot fill a count of 100000, and the short message shows that before the
            // entries are read.
            case 2: t.reply(M::SSH_FXP_NAME, id, nameBody(100000, {"a"})); break;
            // A success status where a name was asked for: there is no result to return, so it
            // counts as a failure.
            case 3: t.reply(M::SSH_FXP_STATUS, id, statusBody(0, "ok")); break;
            case 4: t.reply(M::SSH_FXP_NAME, id, nameBody(0, {})); break;
        }
    });
    auto& ch = *peer.channel;
    try {
        ch.getAttributes("/x");
        FAIL();
    } catch (const SftpStatusException& e) {
        EXPECT_STREQ(e.what(), "No such file") << "a STATUS without text";
    }
    mode = 1;
    int32_t reason = 0;
    EXPECT_NE(failureOf([&] { ch.getAbsolutePath("."); }, &reason).find("negative"), std::string::npos);
    EXPECT_EQ(reason, SshException::INTERNAL_ERROR);
    mode = 2;
    EXPECT_NE(failureOf([&] { ch.getAbsolutePath("."); }, &reason).find("cannot fit"), std::string::npos);
    mode = 3;
    EXPECT_EQ(failureOf([&] { ch.getAbsolutePath("."); }),
              "other: Received unexpected SSH_FX_OK in status response!");
    // The replies so far were well framed and only their content was wrong, so the channel
    // survives them. The empty name list that follows closes it and therefore has to come last.
    EXPECT_FALSE(ch.isClosed());
    mode = 4;
    EXPECT_EQ(failureOf([&] { ch.getAbsolutePath("."); }, &reason),
              "Server responded to SSH_FXP_REALPATH with no files!");
    EXPECT_EQ(reason, SshException::UNEXPECTED_TERMINATION);
    EXPECT_TRUE(ch.isClosed());
}

TEST(SftpReplies, TwoNamesForRealpathCloseTheChannel) {
    auto peer = connect(3, {}, [](ScriptedTransport& t, const std::vector<uint8_t>& msg) {
        t.reply(M::SSH_FXP_NAME, requestIdOf(msg), nameBody(2, {"a", "b"}));
    });
    EXPECT_EQ(failureOf([&] { peer.channel->getAbsolutePath("."); }),
              "Server responded to SSH_FXP_REALPATH with too many files!");
    EXPECT_TRUE(peer.channel->isClosed());
}

TEST(SftpReplies, LongNamesGiveOwnerAndGroup) {
    auto peer = connect(3, {}, [](ScriptedTransport& t, const std::vector<uint8_t>& msg) {
        ByteArrayWriter w;
        w.writeInt(2);
        w.writeString("docs");
        w.writeString("drwxr-xr-x 2 alice staff 4096 Jan 1 12:00 docs");
        w.writeInt(0);
        w.writeString("odd");
        // Too few columns for an ls -l line, so no owner or group may be guessed from it.
        w.writeString("a b c");
        w.writeInt(0);
        t.reply(M::SSH_FXP_NAME, requestIdOf(msg), w.toByteArray());
    });
    // The request is put together by hand because getAbsolutePath() refuses a reply with two
    // names; extractFiles() can then be checked on both entries.
    PooledPacket packet;
    const auto id = uint32_t(peer.channel->nextRequestId().longValue());
    packet->write(M::SSH_FXP_REALPATH);
    packet->writeInt(id);
    packet->writeString("x");
    peer.channel->sendRequest(*packet, id);
    auto reply = peer.channel->getResponse(id);
    auto files = peer.channel->extractFiles(reply, "/home/alice");
    ASSERT_EQ(files.size(), 2u);
    // The folder passed to extractFiles() is put before the bare name "docs".
    EXPECT_EQ(files[0].getAbsolutePath(), "/home/alice/docs");
    EXPECT_EQ(files[0].attributes().username(), "alice");
    EXPECT_EQ(files[0].attributes().group(), "staff");
    EXPECT_FALSE(files[1].attributes().username().has_value());
}

TEST(SftpRequests, WireFormsPerVersion) {
    for (uint32_t v : {3u, 4u, 5u, 6u}) {
        SCOPED_TRACE(v);
        auto peer = connect(v, {}, [](ScriptedTransport& t, const std::vector<uint8_t>& m) {
            if (m[0] == M::SSH_FXP_OPEN) {
                ByteArrayWriter h;
                h.writeString("h");
                t.reply(M::SSH_FXP_HANDLE, requestIdOf(m), h.toByteArray());
            } else if (m[0] == M::SSH_FXP_STAT) {
                // Attribute flags of 0 and, for version 4 and up, the type byte 1. Version 3 has
                // no type byte and leaves the fifth byte unread.
                t.reply(M::SSH_FXP_ATTRS, requestIdOf(m), {0, 0, 0, 0, 1});
            } else {
                t.reply(M::SSH_FXP_STATUS, requestIdOf(m), statusBody(0, "ok"));
            }
        });
        auto& ch = *peer.channel;
        ch.getAttributes("/p");
        // 0x1A is 0x02 + 0x08 + 0x10: write, create and truncate.
        auto handle = ch.openFile("/f", 0x1A);
        ch.renameFile("/a", "/b");
        ch.createSymbolicLink("/link", "/target");
        ch.changePermissions("/p", PosixPermissionsBuilder::create().withBitmaskFlags(0644).build());
        auto sent = peer.transport->sent();
        // INIT, STAT, OPEN, RENAME, the link and SETSTAT, in the order of the calls, so sent[1] is
        // the STAT.
        ASSERT_EQ(sent.size(), 6u);
        // STAT: the path, then the wanted attributes from version 4.
        ByteArrayReader stat(sent[1]);
        // Passes over the type byte and the 4-byte request id, here and in the messages below.
        stat.skip(5);
        EXPECT_EQ(stat.readString(), "/p");
        EXPECT_EQ(stat.available(), v >= 4 ? 4u : 0u);
        if (v >= 4) {
            // From version 5 the mask has one more bit, 0x200: 0x1FD + 0x200 = 0x3FD.
            EXPECT_EQ(stat.readInt(), v == 4 ? 0x1FD : 0x3FD);
        }
        // OPEN: v3/v4 flags as given; v5+ access 0x102 and disposition 1 (create or truncate).
        ByteArrayReader open(sent[2]);
        open.skip(5);
        open.readString();
        if (v < 5) {
            EXPECT_EQ(open.readInt(), 0x1A);
        } else {
            EXPECT_EQ(open.readInt(), 0x102);
            EXPECT_EQ(open.readInt(), 0x01);
        }
        EXPECT_EQ(open.readInt(), 0);  // attribute flags
        // From version 4 attributes carry a type byte even when no flag is set.
        EXPECT_EQ(open.available(), v >= 4 ? 1u : 0u);
        // RENAME: flags from version 5.
        ByteArrayReader rename(sent[3]);
        rename.skip(5);
        rename.readString();
        rename.readString();
        EXPECT_EQ(rename.available(), v >= 5 ? 4u : 0u);
        // Links: SYMLINK target first below 6; LINK (new link first, symbolic) in 6.
        ByteArrayReader link(sent[4]);
        EXPECT_EQ(link.read(), v == 6 ? M::SSH_FXP_LINK : M::SSH_FXP_SYMLINK);
        link.skip(4);
        EXPECT_EQ(link.readString(), v == 6 ? "/link" : "/target");
        EXPECT_EQ(link.readString(), v == 6 ? "/target" : "/link");
        // The last byte of LINK tells a symbolic link from a hard one; SYMLINK has no such byte.
        EXPECT_EQ(link.available(), v == 6 ? 1u : 0u);
        // SETSTAT of chmod: permissions only (type byte 5 from version 4).
        ByteArrayReader chmod(sent[5]);
        chmod.skip(5);
        chmod.readString();
        // Flag 4 stands for permissions, so no size, owner or time is changed along with the mode.
        EXPECT_EQ(chmod.readInt(), 4);
        if (v >= 4) {
            EXPECT_EQ(chmod.read(), 5);
        }
        EXPECT_EQ(chmod.readInt(), 0644);
        handle.reset();
    }
}

TEST(SftpRequests, OpenFlagConversionFromVersion5) {
    // `flags` are the version 3 open flags; `access` and `v5` are the two words sent instead from
    // version 5. 0x0C (append, create) gives access 0x02 + 0x04 + 0x100 = 0x106 and 0x03 + 0x08 =
    // 0x0B, open or create with append. 0x3B adds exclusive to read, write, create and truncate,
    // and gives 0x00, create new. 0x41 is read plus text: 0x02 + 0x20 = 0x22, open existing in
    // text mode.
    struct Case {
        int32_t flags;
        uint32_t access, v5;
    } cases[] = {{0x01, 0x81, 0x02}, {0x1A, 0x102, 0x01}, {0x0C, 0x106, 0x0B},
                 {0x3B, 0x183, 0x00}, {0x41, 0x81, 0x22}, {0x00, 0x00, 0x02}};
    auto peer = connect(6, {}, [](ScriptedTransport& t, const std::vector<uint8_t>& m) {
        ByteArrayWriter h;
        h.writeString("h");
        t.reply(M::SSH_FXP_HANDLE, requestIdOf(m), h.toByteArray());
    });
    for (const auto& c : cases) {
        auto handle = peer.channel->openFile("/f", c.flags);
        auto sent = peer.transport->sent();
        // The newest message is the OPEN of this round, so the results of earlier rounds do not
        // matter.
        ByteArrayReader r(sent.back());
        r.skip(5);
        r.readString();
        EXPECT_EQ(r.readInt(), c.access) << c.flags;
        EXPECT_EQ(r.readInt(), c.v5) << c.flags;
    }
}

TEST(SftpRequests, SymlinkOrderTheServerAnnounces) {
    auto peer = connect(3, {{"symlink-order@rjk.greenend.org.uk", text("linkpath-targetpath")}},
                        [](ScriptedTransport& t, const std::vector<uint8_t>& m) {
                            t.reply(M::SSH_FXP_STATUS, requestIdOf(m), statusBody(0, "ok"));
                        });
    peer.channel->createSymbolicLink("/link", "/target");
    auto sent = peer.transport->sent();
    ByteArrayReader r(sent.back());
    r.skip(5);
    // Without the announcement a version 3 channel sends the target first; "linkpath-targetpath"
    // turns the order round.
    EXPECT_EQ(r.readString(), "/link");
    EXPECT_EQ(r.readString(), "/target");
}

TEST(SftpReplies, UnansweredRequestTimesOutAndItsLateReplyIsDropped) {
    // The first request is just noted, so its caller runs into the 300 ms time-out; the second one
    // sets off both replies.
    std::vector<uint32_t> ids;
    auto peer = connect(3, {}, [&](ScriptedTransport& t, const std::vector<uint8_t>& m) {
        ids.push_back(requestIdOf(m));
        if (ids.size() == 2) {
            // The late reply to the first request, then the answer to the second.
            t.reply(M::SSH_FXP_STATUS, ids[0], statusBody(4, "late"));
            ByteArrayWriter a;
            a.writeInt(1);
            a.writeUINT64(int64_t(7));
            t.reply(M::SSH_FXP_ATTRS, ids[1], a.toByteArray());
        }
    }, std::chrono::milliseconds(300));
    int32_t reason = 0;
    EXPECT_NE(failureOf([&] { peer.channel->getAttributes("/slow"); }, &reason), "no failure");
    EXPECT_EQ(reason, SshException::CHANNEL_READ_TIMEOUT);
    // A reply that is missing altogether leaves the stream at a message boundary, so the channel
    // can go on.
    EXPECT_FALSE(peer.channel->isClosed());
    // Had the late status been taken for this request's answer, the call would have thrown instead
    // of giving 7.
    EXPECT_EQ(peer.channel->getAttributes("/next").size(), 7u);
}

TEST(SftpReplies, SendFailureCompletesTheRequest) {
    auto peer = connect(3);
    // Set after connect(), as the INIT has to get through.
    peer.transport->failWrites = true;
    const auto start = std::chrono::steady_clock::now();
    int32_t reason = 0;
    EXPECT_EQ(failureOf([&] { peer.channel->getAttributes("/x"); }, &reason), "Channel has been closed");
    EXPECT_EQ(reason, SshException::INTERNAL_ERROR);
    // The response time-out is 5 seconds, so staying below 2 proves that the failed write ended
    // the request at once and nobody waited for a reply.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(peer.channel->isClosed());
}

TEST(SftpHandles, ShortAndOversizedDataReplies) {
    // Reads come back 1000 bytes at a time; the pipeline asks again for the rest.
    const size_t fileSize = 70000;
    auto peer = connect(3, {}, [&](ScriptedTransport& t, const std::vector<uint8_t>& m) {
        ByteArrayReader r(m);
        r.skip(5);
        if (m[0] == M::SSH_FXP_OPEN) {
            ByteArrayWriter h;
            h.writeString("h");
            t.reply(M::SSH_FXP_HANDLE, requestIdOf(m), h.toByteArray());
            return;
        }
        // Skips the handle, which stands before the offset and length in a READ.
        r.readBinaryString();
        const uint64_t off = r.readUINT64().longValue();
        const uint32_t len = uint32_t(r.readInt());
        // Offsets at or behind the end get status 1, end of file, which is how the reader learns
        // where to stop.
        if (off >= fileSize) {
            t.reply(M::SSH_FXP_STATUS, requestIdOf(m), statusBody(1, "EOF"));
            return;
        }
        // Near the end the file itself sets the limit: at offset 69500 a long request gets 500
        // bytes.
        const size_t n = std::min<size_t>({len, 1000, fileSize - off});
        std::vector<uint8_t> data(n);
        // Made from the offset in the file, so a piece put in the wrong place shows: the byte at 0
        // is 0, the one at 1000 is 7000 modulo 256 = 88.
        for (size_t i = 0; i < n; ++i) data[i] = uint8_t((off + i) * 7);
        ByteArrayWriter w;
        w.writeBinaryString(data);
        t.reply(M::SSH_FXP_DATA, requestIdOf(m), w.toByteArray());
    });
    auto h = peer.channel->openFile("/f", SftpChannel::OPEN_READ);
    // Larger than the file, so read() has to return the 70000 bytes there are rather than fill the
    // buffer.
    std::vector<uint8_t> buf(100000);
    ASSERT_EQ(h->read(0, buf), long(fileSize));
    for (size_t i = 0; i < fileSize; ++i) ASSERT_EQ(buf[i], uint8_t(i * 7)) << i;
    EXPECT_EQ(h->read(fileSize, buf), -1);
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The failure of `call` and how long it took; a call still running after `limit` counts as a
// hang: the transport is closed to end it.
struct Timed {
    std::string text;
    int32_t reason = 0;
    milliseconds took{0};
    bool hung = false;
};
// Runs the call on a second thread so that this one can stop waiting for it. `call` and `peer` are
// used by reference there, which is sound because both branches collect the result before
// returning.
Timed timedFailure(const Peer& peer, const std::function<void()>& call, milliseconds limit) {
    const auto start = Clock::now();
    auto result = std::async(std::launch::async, [&] {
        Timed t;
        t.text = failureOf(call, &t.reason);
        return t;
    });
    Timed t;
    if (result.wait_for(limit) == std::future_status::timeout) {
        // Closing wakes a reader blocked in the transport, so the get() below can return. Without
        // it a hang would block the whole test program.
        peer.transport->close();
        t = result.get();
        t.hung = true;
    } else {
        t = result.get();
    }
    // Measured after the result is in, so for a hung call it includes the whole limit.
    t.took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    return t;
}

std::vector<uint8_t> handleBody(const std::string& handle) {
    ByteArrayWriter w;
    w.writeString(handle);
    return w.toByteArray();
}

}  // namespace

TEST(SftpWaits, OneCallWaitsTheResponseTimeOutInAllAndAHalfMessageClosesTheChannel) {
    const milliseconds timeout(600);
    const std::string partial =
        "No complete SFTP message within 600 ms: the server stopped in the middle of one, so "
        "the SFTP channel was closed";
    // What the peer sends for each request but INIT and OPEN; `delay` sleeps before the first
    // answer (on the client's sending thread, so inside the call).
    struct Case {
        const char* name;
        // `n` counts the messages passed to this answer within one case, starting at 1; OPEN and
        // CLOSE are not among them.
        std::function<void(ScriptedTransport&, const std::vector<uint8_t>&, int n)> answer;
        std::function<void(SftpChannel&)> call;
        // A regular expression that has to match the whole message.
        std::string text;
        // Whether the channel must be closed afterwards. A message broken off in the middle leaves
        // no known start for the next one, while a reply that is merely absent does no harm.
        bool closes;
    };
    const Case cases[] = {
        {"a pipelined read the server never answers",
         [](ScriptedTransport&, const std::vector<uint8_t>&, int) {},
         [](SftpChannel& ch) {
             auto h = ch.openFile("/f", SftpChannel::OPEN_READ);
             // Eight times the longest single read, so several READs are outstanding together and
             // their waits must not add up.
             std::vector<uint8_t> buffer(size_t(ch.getMaxReadLength()) * 8);
             h->read(0, buffer);
         },
         "No SFTP reply within 600 ms", false},
        {"REALPATH answered late and STAT never, in one call",
         [](ScriptedTransport& t, const std::vector<uint8_t>& m, int n) {
             if (n > 1) return;
             // The late REALPATH reply uses 400 of the 600 ms, so the STAT that follows has about
             // 200 left, not a fresh 600.
             std::this_thread::sleep_for(std::chrono::milliseconds(400));
             t.reply(M::SSH_FXP_NAME, requestIdOf(m), nameBody(1, {"/d"}));
         },
         [](SftpChannel& ch) { DefaultSftpClient::over(ch.shared_from_this(), "/")->cd("d"); },
         "The SFTP call passed its deadline after 1 reply: SftpResponseTimeoutMs gives all "
         "replies of one call 600 ms together",
         false},
        {"a listing whose every reply comes after 150 ms",
         [](ScriptedTransport& t, const std::vector<uint8_t>& m, int) {
             // Replies are due at about 150, 300, 450 and 600 ms. The fourth falls on the deadline
             // itself, so three or four may have been counted.
             std::this_thread::sleep_for(std::chrono::milliseconds(150));
             const uint32_t id = requestIdOf(m);
             if (m[0] == M::SSH_FXP_REALPATH) {
                 t.reply(M::SSH_FXP_NAME, id, nameBody(1, {"/d"}));
             } else if (m[0] == M::SSH_FXP_STAT) {
                 // Flag 4, then the mode 0x41ED, which is octal 040755.
                 t.reply(M::SSH_FXP_ATTRS, id, {0, 0, 0, 4, 0, 0, 0x41, 0xED});  // a directory
             } else if (m[0] == M::SSH_FXP_OPENDIR) {
                 t.reply(M::SSH_FXP_HANDLE, id, handleBody("d"));
             } else {
                 // The folder reads are answered with another name and no end of file, so the
                 // listing cannot finish by itself and the deadline has to end it.
                 t.reply(M::SSH_FXP_NAME, id, nameBody(1, {"f"}));
             }
         },
         [](SftpChannel& ch) { DefaultSftpClient::over(ch.shared_from_this(), "/")->ls("d"); },
         "The SFTP call passed its deadline after [34] replies: SftpResponseTimeoutMs gives all "
         "replies of one call 600 ms together",
         false},
        {"a reply that stops inside its length",
         [](ScriptedTransport& t, const std::vector<uint8_t>&, int) { t.push({0, 0}); },
         [](SftpChannel& ch) { ch.getAbsolutePath("."); }, partial, true},
        {"a REALPATH reply that stops after 4 of its 100 bytes",
         [](ScriptedTransport& t, const std::vector<uint8_t>& m, int) {
             const uint32_t id = requestIdOf(m);
             // Four bytes of the announced 100: the type and three of the id's four bytes, so the
             // reply cannot even be matched to its request.
             t.push({0, 0, 0, 100, M::SSH_FXP_NAME, uint8_t(id >> 24), uint8_t(id >> 16),
                     uint8_t(id >> 8)});
         },
         [](SftpChannel& ch) { ch.getAbsolutePath("."); }, partial, true},
        {"a DATA payload that stops on its way into the caller's buffer",
         [](ScriptedTransport& t, const std::vector<uint8_t>& m, int) {
             ByteArrayWriter w;
             // Type, id, data length and data: 1 + 4 + 4 + 20000 = 20009 bytes announced.
             w.writeInt(1 + 4 + 4 + 20000);
             w.write(M::SSH_FXP_DATA);
             w.writeInt(requestIdOf(m));
             w.writeInt(20000);
             // 30 of the 20000 data bytes arrive, so the stop comes after the header has been
             // accepted.
             w.write(std::vector<uint8_t>(30, 7));
             t.push(w.toByteArray());
         },
         [](SftpChannel& ch) {
             auto h = ch.openFile("/f", SftpChannel::OPEN_READ);
             std::vector<uint8_t> buffer(20000);
             h->readOnce(0, buffer);
         },
         partial, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int n = 0;
        auto peer = connect(3, {}, [&](ScriptedTransport& t, const std::vector<uint8_t>& m) {
            if (m[0] == M::SSH_FXP_OPEN) {
                t.reply(M::SSH_FXP_HANDLE, requestIdOf(m), handleBody("h"));
                return;
            }
            // Left unanswered and uncounted, so closing the handle neither runs the case's delay
            // nor changes `n`.
            if (m[0] == M::SSH_FXP_CLOSE) return;
            c.answer(t, m, ++n);
        }, timeout);
        // 10 seconds is far above the 600 ms time-out, so reaching it means a hang and not a slow
        // machine.
        const Timed t = timedFailure(peer, [&] { c.call(*peer.channel); }, milliseconds(10000));
        EXPECT_FALSE(t.hung) << "took " << t.took.count() << " ms";
        // How many replies a slow listing had by its deadline depends on the machine's pace.
        EXPECT_TRUE(std::regex_match(t.text, std::regex(c.text))) << t.text;
        EXPECT_EQ(t.reason, SshException::CHANNEL_READ_TIMEOUT);
        EXPECT_GE(t.took, timeout);
        EXPECT_LT(t.took, timeout * 2) << "the time-out counts once per call";
        EXPECT_EQ(peer.channel->isClosed(), c.closes);
        if (c.closes) {
            EXPECT_EQ(failureOf([&] { peer.channel->getAttributes("/x"); }), c.text)
                << "every later wait names the cause";
        }
    }
}

TEST(SftpReplies, MalformedRepliesSayWhatIsWrong) {
    // Six bytes: one full 32-bit mask and half of the second, so the block ends inside a field.
    ByteArrayWriter shortMasks;
    shortMasks.writeInt(1);
    shortMasks.writeShort(2);
    struct Case {
        const char* name;
        std::vector<uint8_t> version;  // the VERSION frame, whole
        int type;                      // the reply to the call (0: none)
        std::vector<uint8_t> body;
        // Left empty for the cases in which open() itself has to fail.
        std::function<void(SftpChannel&)> call;
        std::string text;
    };
    auto frame = [](std::vector<uint8_t> bytes) {
        ByteArrayWriter w;
        w.writeInt(int64_t(bytes.size()));
        w.write(bytes);
        return w.toByteArray();
    };
    auto version = [&](uint32_t v, Extensions ext = {}) {
        std::vector<uint8_t> body = versionBody(v, std::move(ext));
        // versionBody() starts at the version number, so the type byte has to go in front before
        // the length is counted.
        body.insert(body.begin(), uint8_t(M::SSH_FXP_VERSION));
        return frame(body);
    };
    const std::vector<uint8_t> twoBytes{0, 1};
    auto stat = [](SftpChannel& ch) { ch.getAttributes("/x"); };
    auto read = [](SftpChannel& ch) {
        std::vector<uint8_t> buffer(10);
        ch.openFile("/f", SftpChannel::OPEN_READ)->read(0, buffer);
    };
    // Two kinds of fault give two kinds of text. A field without enough bytes "ends in the
    // middle", as a 4-byte word with two bytes does. A length larger than the rest is quoted with
    // its numbers: {0, 0, 0, 4, 1, 2, 3} announces 4 bytes and has 3. Lengths are read as
    // unsigned, so 0x80000000 is quoted as 2147483648 and not as a negative number.
    const Case cases[] = {
        {"an empty VERSION", frame({}), 0, {}, {},
         "The SFTP server answered SSH_FXP_INIT with an empty message"},
        {"a VERSION of 3 bytes", frame({2, 0, 0}), 0, {}, {},
         "Malformed SSH_FXP_VERSION: the data ends in the middle of a field"},
        {"a short \"supported2\"", version(6, {{"supported2", shortMasks.toByteArray()}}), 0, {}, {},
         "Malformed SSH_FXP_VERSION extension \"supported2\": the data ends in the middle of a field"},
        {"a short \"supported\"", version(5, {{"supported", shortMasks.toByteArray()}}), 0, {}, {},
         "Malformed SSH_FXP_VERSION extension \"supported\": the data ends in the middle of a field"},
        // Flags EXTENDED, one pair, then two bytes where the name's length belongs.
        {"ATTRS cut inside an extended pair", version(3), M::SSH_FXP_ATTRS,
         {0x80, 0, 0, 0, 0, 0, 0, 1, 0, 0}, stat,
         "Malformed SSH_FXP_ATTRS: the data ends in the middle of a field"},
        {"a STATUS of two bytes", version(3), M::SSH_FXP_STATUS, twoBytes, stat,
         "Malformed SSH_FXP_STATUS: the data ends in the middle of a field"},
        {"a HANDLE of two bytes", version(3), M::SSH_FXP_HANDLE, twoBytes,
         [](SftpChannel& ch) { ch.openFile("/f", SftpChannel::OPEN_READ); },
         "Malformed SSH_FXP_HANDLE: the data ends in the middle of a field"},
        {"a STATUS of two bytes to a READ", version(3), M::SSH_FXP_STATUS, twoBytes,
         [](SftpChannel& ch) {
             std::vector<uint8_t> buffer(10);
             ch.openFile("/f", SftpChannel::OPEN_READ)->read(0, buffer);
         },
         "Malformed SSH_FXP_STATUS: the data ends in the middle of a field"},
        {"a DATA of two bytes", version(3), M::SSH_FXP_DATA, twoBytes,
         [](SftpChannel& ch) {
             std::vector<uint8_t> buffer(10);
             // readOnce() where the case above uses read(), so that both ways of reading a file
             // meet a malformed reply.
             ch.openFile("/f", SftpChannel::OPEN_READ)->readOnce(0, buffer);
         },
         "Malformed SSH_FXP_DATA: the data ends in the middle of a field"},
        // Lengths the byte reader refuses, named with the message they were in.
        {"a DATA whose length says 4294967040",
         version(3),
         M::SSH_FXP_DATA,
         {0xFF, 0xFF, 0xFF, 0x00, 1, 2, 3},
         read,
         "Malformed SSH_FXP_DATA: a length of 4294967040 bytes exceeds what the message holds"},
        {"a DATA one byte short",
         version(3),
         M::SSH_FXP_DATA,
         {0, 0, 0, 4, 1, 2, 3},
         read,
         "Malformed SSH_FXP_DATA: a length of 4 bytes exceeds the 3 bytes left"},
        {"a NAME whose name runs past its end",
         version(3),
         M::SSH_FXP_NAME,
         {0, 0, 0, 1, 0, 0, 0, 100, 'a', 'b', 'c', 'd', 'e'},
         [](SftpChannel& ch) { ch.getAbsolutePath("."); },
         "Malformed SSH_FXP_NAME: a length of 100 bytes exceeds the 5 bytes left"},
        {"a STATUS whose text says 2^31 bytes",
         version(3),
         M::SSH_FXP_STATUS,
         {0, 0, 0, 4, 0x80, 0, 0, 0},
         stat,
         "Malformed SSH_FXP_STATUS: a length of 2147483648 bytes exceeds the 0 bytes left"},
        {"a VERSION whose extension name runs past its end",
         frame({M::SSH_FXP_VERSION, 0, 0, 0, 3, 0, 0, 0, 50, 'a'}),
         0,
         {},
         {},
         "Malformed SSH_FXP_VERSION: a length of 50 bytes exceeds the 1 byte left"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = std::make_unique<ScriptedTransport>();
        t->onMessage = [&](ScriptedTransport& tr, const std::vector<uint8_t>& m) {
            if (m[0] == M::SSH_FXP_INIT) {
                tr.push(c.version);
            } else if (m[0] == M::SSH_FXP_OPEN && c.type != M::SSH_FXP_HANDLE) {
                // A proper handle, so that the malformed reply meets the READ after it. Where the
                // HANDLE is itself the malformed reply, OPEN falls to the branch below.
                tr.reply(M::SSH_FXP_HANDLE, requestIdOf(m), handleBody("h"));
            } else if (m[0] != M::SSH_FXP_CLOSE && c.type) {
                tr.reply(c.type, requestIdOf(m), c.body);
            }
        };
        std::string text;
        try {
            auto channel = SftpChannel::open(std::move(t));
            // No case expects "opened", so a bad VERSION that is accepted fails the comparison.
            text = c.call ? failureOf([&] { c.call(*channel); }) : "opened";
        } catch (const SshException& e) {
            // Failures of open() land here; those of the call were already turned into text by
            // failureOf().
            text = e.what();
        }
        EXPECT_EQ(text, c.text);
    }
}
