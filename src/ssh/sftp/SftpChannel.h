#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ssh/common/UnsignedInteger32.h"
#include "ssh/sftp/AbstractSubsystem.h"
#include "ssh/sftp/PacketPool.h"
#include "ssh/sftp/SftpFile.h"
#include "ssh/sftp/SftpFileAttributes.h"
#include "ssh/sftp/SftpMessage.h"

namespace tarnwell::ssh {

class Connection;
class SftpFileHandle;

// What a version 5/6 server announces in "supported" / "supported2". Absent until read.
struct SftpServerCapabilities {
    std::optional<uint32_t> supportedAttributeMask;
    std::optional<uint32_t> supportedAttributeBits;
    std::optional<uint32_t> supportedOpenFlags;
    std::optional<uint32_t> supportedAccessMask;
    std::optional<int32_t> maxReadSize;  // the wire uint32 taken as signed
    std::set<std::string> extensionNames;
    std::set<std::string> attributeExtensionNames;
};

// The reply to "limits@openssh.com" (0 means "no limit given").
struct SftpServerLimits {
    uint64_t maxPacketLength = 0;
    uint64_t maxReadLength = 0;
    uint64_t maxWriteLength = 0;
    uint64_t maxOpenHandles = 0;
};

struct SftpChannelOptions {
    // The largest incoming message body (the connection's maximum packet length).
    uint32_t maxMessageLength = AbstractSubsystem::DEFAULT_MAX_MESSAGE_LENGTH;
    // Pipelined transfers keep at most this many requests, and this many reply bytes, in flight
    // (the bytes stay below the session channel's receive window).
    int32_t maxRequestsInFlight = 64;
    uint64_t maxBytesInFlight = 8 * 1024 * 1024;
    // The longest one call waits for its replies, in all (see SftpCallScope), partial messages
    // included; 0 waits until the replies come or the channel closes. Over a connection it is
    // the setting "SftpResponseTimeoutMs" when given.
    std::chrono::milliseconds responseTimeout{300000};
    // The bound of the session channel's open and of the subsystem request; the server's
    // version, a reply like any other, is awaited no longer than the response time-out either.
    std::chrono::milliseconds openTimeout{60000};
};

// One call of the SFTP stack, for the response time-out: while the outermost scope on a thread
// lives, every reply wait of that thread (on any channel) ends at the scope's start plus the
// channel's response time-out, so a call made of many requests (a pipelined transfer, a listing
// of many pages, cd's REALPATH and STAT) waits that long in all rather than that long per
// request. An inner scope keeps the outer start. Without a scope each wait counts from its own
// start. Not shared between threads.
class SftpCallScope {
  public:
    SftpCallScope() noexcept;
    ~SftpCallScope();
    SftpCallScope(const SftpCallScope&) = delete;
    SftpCallScope& operator=(const SftpCallScope&) = delete;
    // The start of the call running on this thread, if any.
    static std::optional<std::chrono::steady_clock::time_point> start() noexcept;

  private:
    bool outermost_;
};

// The SFTP protocol client on one "sftp" subsystem channel: numbers requests, sends them, and
// matches each reply to its request by id, so several threads (and pipelined transfers) share
// the channel. A thread that needs a reply reads the channel for every waiter, one message at a
// time (reader election); a reply for an id that nobody issued, or that its requester gave up
// on, is dropped on arrival, as are the replies of fire-and-forget requests.
//
// Construction (`open`) opens the session channel, starts the subsystem and negotiates the
// version (this client offers 6, works at the lower of both). Any failure there closes what was
// opened and removes its connection entry before the error leaves. A closed channel's entry
// leaves the connection's properties as well.
//
// Names: paths and file names travel in the channel's charset: UTF-8 in every version unless a
// v4+ server names another in "filename-charset" (or the client sets one). A name that the
// charset cannot encode is refused with SftpStatusException SSH_FX_INVALID_FILENAME, never sent
// with a substitute.
//
// Failures: SftpStatusException for a server's refusal; SshException reason 6 for a reply of the
// wrong type (the channel is then closed) and for "The channel unexpectedly terminated" once the
// channel closed (every waiting thread is woken); reason 5 wraps an I/O error while decoding a
// reply; reason 21 when the replies of a call do not come within the response time-out (the
// request is abandoned and the channel stays open, unless the server stopped in the middle of a
// message: then the channel closes): "No SFTP reply within <ms> ms", or, once some of the call's
// replies came, "The SFTP call passed its deadline after <n> replies: ...". A framing fault keeps
// its own text for every waiter.
//
// Shared by std::shared_ptr: each SftpFileHandle keeps its channel alive. Any thread may call
// any operation.
class SftpChannel : public AbstractSubsystem, public std::enable_shared_from_this<SftpChannel> {
  public:
    static constexpr int32_t MAX_VERSION = 6;
    // The largest WRITE payload sent (servers drop a session on messages much above 256 KiB).
    static constexpr uint32_t MAX_WRITE_LENGTH = 32768;
    // Header bytes of a DATA reply around its payload: length, type, id, data length.
    static constexpr uint32_t DATA_REPLY_OVERHEAD = 13;
    // Open flags as callers pass them (the version-3 encoding, with the v4 text flag).
    static constexpr int32_t OPEN_READ = 0x01;
    static constexpr int32_t OPEN_WRITE = 0x02;
    static constexpr int32_t OPEN_APPEND = 0x04;
    static constexpr int32_t OPEN_CREATE = 0x08;
    static constexpr int32_t OPEN_TRUNCATE = 0x10;
    static constexpr int32_t OPEN_EXCLUSIVE = 0x20;
    static constexpr int32_t OPEN_TEXT = 0x40;

    // Over an authenticated connection: the session channel sized by the context's
    // FileSystemPolicy, the frame limit from the context's maximum packet length.
    // IllegalStateException "Could not open session channel" when it does not open in time;
    // SshException reason 6 carrying the cause when the subsystem is refused ("Could not start
    // sftp subsystem", reason 10) or the negotiation fails.
    static std::shared_ptr<SftpChannel> open(const std::shared_ptr<Connection>& connection);
    // Over any transport (pipes of a local server in tests). No connection entry.
    static std::shared_ptr<SftpChannel> open(std::unique_ptr<SftpTransport> transport,
                                             SftpChannelOptions options = {});
    ~SftpChannel() override;

    // ---- Negotiated state (fixed after open, except the charset) ----
    int32_t getVersion() const noexcept { return version_; }
    int32_t getServerVersion() const noexcept { return serverVersion_; }
    std::string getCharsetEncoding() const;
    // IOException "Unsupported character set: <name>" (the charset stays) when unknown.
    void setCharsetEncoding(const std::string& charset);
    // Every extension pair of VERSION (a repeated name keeps its last data).
    const std::map<std::string, std::vector<uint8_t>>& getExtensions() const noexcept {
        return extensions_;
    }
    // Announced in VERSION or in a "supported"/"supported2" block.
    bool supportsExtension(const std::string& name) const;
    const SftpServerCapabilities& getCapabilities() const noexcept { return capabilities_; }
    const std::optional<SftpServerLimits>& getLimits() const noexcept { return limits_; }
    // The largest length one READ asks for: what the frame limit leaves for a DATA reply, no
    // more than the server's limits@openssh.com read length or max-read-size when given.
    uint32_t getMaxReadLength() const noexcept { return maxReadLength_; }
    // The largest payload of one WRITE: 32768, or less when the server's limits say so.
    uint32_t getMaxWriteLength() const noexcept { return maxWriteLength_; }
    const SftpChannelOptions& options() const noexcept { return options_; }
    // The UUID under which the session channel is kept in the connection's properties.
    const std::string& getUUID() const noexcept { return uuid_; }
    // True when the server takes SYMLINK as (link, target) rather than (target, link).
    bool linkPathFirstInSymlink() const noexcept { return symlinkLinkFirst_; }

    // ---- Requests by path (the channel never resolves paths) ----
    // REALPATH; exactly one name is required ("Server responded to SSH_FXP_REALPATH with too
    // many files!" otherwise, reason 6, and the channel closes).
    std::string getAbsolutePath(const std::string& path);
    // The server's starting directory (REALPATH of "").
    std::string getDefaultDirectory();
    // STAT (type 17, follows links) or LSTAT (type 7). From v4 asks for 0x1FD / 0x3FD.
    SftpFileAttributes getAttributes(const std::string& path);
    SftpFileAttributes getLinkAttributes(const std::string& path);
    SftpFileAttributes getAttributes(const std::string& path, int messageType,
                                     const std::string& requestName);
    // READLINK: the target of a symbolic link.
    std::string readSymbolicLink(const std::string& path);

    std::shared_ptr<SftpFileHandle> openFile(const std::string& path, int32_t flags);
    std::shared_ptr<SftpFileHandle> openFile(const std::string& path, int32_t flags,
                                             const SftpFileAttributes& attrs);
    std::shared_ptr<SftpFileHandle> openFileVersion5(const std::string& path, int32_t flags,
                                                     int32_t accessFlags,
                                                     const SftpFileAttributes& attrs);
    // REALPATH, STAT (must be a directory, else SftpStatusException 4 "<path> is not a
    // directory"), OPENDIR of the canonical path; the handle's file (and so every entry's path)
    // has the path as given.
    std::shared_ptr<SftpFileHandle> openDirectory(const std::string& path);
    void makeDirectory(const std::string& path, const SftpFileAttributes& attrs);
    void removeDirectory(const std::string& path);
    void removeFile(const std::string& path);
    // flags: the v5+ rename flags (sent only from version 5).
    void renameFile(const std::string& oldPath, const std::string& newPath, int32_t flags = 0);
    // Makes linkPath a symbolic link to targetPath: SYMLINK (target first, or link first when the
    // server announces that order), LINK with the symbolic flag from version 6.
    void createSymbolicLink(const std::string& linkPath, const std::string& targetPath);
    void setAttributes(const std::string& path, const SftpFileAttributes& attrs);
    // SETSTAT with the nine rwx bits only.
    void changePermissions(const std::string& path, const PosixPermissions& permissions);

    // ---- Low level: build, send, wait ----
    UnsignedInteger32 nextRequestId();
    PooledPacket createPacket() { return PooledPacket(); }
    // Registers id as awaited, then sends. dataSink: where a DATA reply's payload goes directly
    // (pipelined reads); it must stay valid until the reply was taken or the id abandoned.
    // A send failure completes the request with that failure (getResponse throws it).
    void sendRequest(Packet& packet, uint32_t id, std::span<uint8_t> dataSink = {});
    // Starts a request in `packet`: its type, a fresh id and `path` in the channel's charset;
    // returns the id.
    uint32_t beginPathRequest(Packet& packet, int type, const std::string& path);
    // Sends with its reply dropped on arrival.
    void sendRequestNoReply(Packet& packet, uint32_t id);
    // The reply to id, waiting for it as long as the response time-out allows.
    SftpMessage getResponse(uint32_t id);
    SftpMessage getResponse(const UnsignedInteger32& id) {
        return getResponse(static_cast<uint32_t>(id.longValue()));
    }
    // Gives up on id: its reply is dropped when it comes. Waits while the reader is writing the
    // id's payload into its sink, so the sink's memory is free once this returns.
    void abandon(uint32_t id);
    // EXTENDED: the name (UTF-8) and the data exactly as given; returns the id at once. The reply
    // is awaited with getResponse / getOKRequestStatus / getHandle.
    UnsignedInteger32 sendExtensionMessage(const std::string& request,
                                           std::span<const uint8_t> data);

    // Reply readers: each checks the type, decodes, and throws as described above.
    void getOKRequestStatus(uint32_t id, const std::string& path);
    // STATUS: returns on OK, else throws SftpStatusException. A STATUS without message
    // gives the code's text.
    void processStatusResponse(SftpMessage& message, const std::string& path);
    std::vector<uint8_t> getHandleResponse(SftpMessage& message, const std::string& path);
    std::shared_ptr<SftpFileHandle> getHandle(uint32_t id, SftpFile file);
    // NAME entries, in order; names prefixed by directory + "/" when given. A negative count
    // (or one the message cannot hold) is a malformed reply (SshException reason 5).
    std::vector<SftpFile> extractFiles(SftpMessage& message,
                                       const std::optional<std::string>& directory = {});
    SftpFile getSingleFileResponse(SftpMessage& message, const std::string& requestName,
                                   const std::string& path);
    SftpFileAttributes extractAttributes(SftpMessage& message, const std::string& path);

    // Writes a path or name in the channel's charset; SftpStatusException
    // SSH_FX_INVALID_FILENAME when it cannot be encoded (or is not valid UTF-8).
    void writeName(ByteArrayWriter& out, const std::string& name) const;
    std::string readName(ByteArrayReader& in) const;

    // Drops stored replies, closes the session channel and removes its connection entry; every
    // waiting thread fails with "The channel unexpectedly terminated". Idempotent.
    void close();
    bool isClosed() const;
    // Requests sent and not yet answered (their threads wait); for tests and diagnostics.
    std::size_t pendingRequests();

    // Negotiation pieces, exposed for tests and the fuzzer: decode a VERSION message (the
    // reader stands at the type byte) / "supported" / "supported2" data into this channel.
    int32_t processVersionMessage(ByteArrayReader& reader);
    void processSupported(std::span<const uint8_t> data);
    void processSupported2(std::span<const uint8_t> data);

    // A channel that has negotiated nothing, over the transport (tests and the fuzzer).
    struct PassKey {
        explicit PassKey() = default;
    };
    SftpChannel(PassKey, std::unique_ptr<SftpTransport> transport, SftpChannelOptions options,
                std::weak_ptr<Connection> connection);

  protected:
    void onStreamFault(const std::exception_ptr& error) override;

  private:
    struct Pending;
    void initializeSftp();
    void queryLimits();
    void computeTransferSizes();
    void readOneReply(std::unique_lock<std::mutex>& lock, const Deadline& deadline);
    void failAll(const std::exception_ptr& error);
    void removeConnectionEntry();
    std::shared_ptr<SftpFileHandle> openWith(Packet& packet, uint32_t id, const std::string& path,
                                             const SftpFileAttributes& attrs);
    [[noreturn]] void unexpected(const std::string& text);
    // A reply of another type than expected: a STATUS throws the server's refusal (an OK has no
    // place there), anything else closes the channel and throws unexpectedText.
    [[noreturn]] void notTheReply(SftpMessage& message, const std::string& path,
                                  const std::string& unexpectedText);
    // SSH_FX_OP_UNSUPPORTED "<what> not supported by the server SFTP version N" below minimum.
    void requireVersion(int32_t minimum, const std::string& what) const;
    // REALPATH or READLINK of path: the one name of the reply.
    std::string singleName(int type, const std::string& requestName, const std::string& path);

    const SftpChannelOptions options_;
    std::weak_ptr<Connection> connection_;
    std::string uuid_;
    int32_t version_ = MAX_VERSION;
    int32_t serverVersion_ = 0;
    mutable std::mutex charsetLock_;
    std::string charset_ = "UTF-8";
    std::map<std::string, std::vector<uint8_t>> extensions_;
    SftpServerCapabilities capabilities_;
    std::optional<SftpServerLimits> limits_;
    uint32_t maxReadLength_ = 32768;
    uint32_t maxWriteLength_ = MAX_WRITE_LENGTH;
    bool symlinkLinkFirst_ = false;

    std::atomic<uint32_t> requestCounter_{0};
    std::mutex lock_;  // pending_, reading_, closed_
    std::condition_variable cv_;
    std::unordered_map<uint32_t, std::unique_ptr<Pending>> pending_;
    bool reading_ = false;
    bool closed_ = false;
    std::exception_ptr closeError_;
    std::atomic<bool> closeStarted_{false};
};

}  // namespace tarnwell::ssh
