/*
 * Runs the client side of SFTP over one transport: it negotiates a version, sends numbered
 * requests and hands each reply to the thread that asked for it. A request is entered in pending_
 * before it is sent, and getResponse later takes its reply or error out again. There is no reader
 * thread: one of the waiting threads reads for all of them. lock_ guards the pending table and the
 * close state, cv_ announces changes to them, and charsetLock_ guards the name encoding alone. A
 * channel must be opened through one of the open functions, which negotiate before anyone can
 * send.
 */
#include "ssh/sftp/SftpChannel.h"

#include <algorithm>

#include "ssh/client/ConnectionProtocolClient.h"
#include "ssh/client/SessionChannelNG.h"
#include "ssh/common/AdaptiveConfiguration.h"
#include "ssh/common/Base64.h"
#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/EncodingUtils.h"
#include "ssh/common/Event.h"
#include "ssh/common/EventCodes.h"
#include "ssh/common/EventServiceImplementation.h"
#include "ssh/common/Log.h"
#include "ssh/common/SshException.h"
#include "ssh/common/Utils.h"
#include "ssh/connection/ChannelEventListener.h"
#include "ssh/connection/ConnectionProtocol.h"
#include "ssh/sftp/FileSystemPolicy.h"
#include "ssh/sftp/SftpCharset.h"
#include "ssh/sftp/SftpFileHandle.h"
#include "ssh/sftp/SftpStatusException.h"
#include "ssh/transport/Connection.h"
#include "ssh/transport/SshContext.h"

namespace tarnwell::ssh {

namespace M = SftpMessageType;

// One request between its sending and the collection of its outcome. It ends with a reply or an
// error, and its map entry is erased by whoever collects that outcome or gives the request up.
struct SftpChannel::Pending {
    // The caller's buffer for a reply's payload, empty when the reply is to be kept whole. The
    // caller must keep it valid until getResponse or abandon has returned.
    std::span<uint8_t> sink;
    // Nobody will collect this reply, so the reader erases the entry when it arrives.
    bool discard = false;
    // Set while the reading thread may be writing into sink with lock_ released. Until it is
    // cleared, the entry must stay in the map and the buffer must stay alive.
    bool filling = false;
    std::optional<SftpMessage> reply;
    std::exception_ptr error;
};

namespace {

// The start of the call running on this thread (SftpCallScope), and the replies it has had.
thread_local std::optional<std::chrono::steady_clock::time_point> callStart;
// Lets a passed deadline be told apart from a silent server in the error text.
thread_local std::size_t callReplies = 0;

SshException terminated() {
    return SshException("The channel unexpectedly terminated", SshException::UNEXPECTED_TERMINATION);
}

// A failure that has no message of its own shows its cause's.
SshException wrapWithCause(int32_t reason, const std::exception_ptr& cause) {
    // With neither a message nor this fallback the error would be blank, so the kind of the
    // exception stands in for a missing text.
    auto text = exceptionMessage(cause);
    return SshException(text ? text : std::optional<std::string>(exceptionKindName(cause)), reason,
                        cause);
}

// The start of a channel: on any failure the channel is closed (a refused or broken subsystem
// still counts against the server's session limit until its channel is) and the failure
// rethrown as an SSH error.
template <class Start>
void startOrClose(SftpChannel& channel, Start&& start) {
    try {
        start();
    } catch (const SshIOException& e) {
        // The channel is closed before the carried failure is raised, so the caller never has to
        // clean up a half-started channel.
        channel.close();
        e.rethrowCarried();
    } catch (...) {
        channel.close();
        // The original exception stays reachable as the cause, while the outer reason is always
        // the same one for a failed start.
        throw wrapWithCause(SshException::UNEXPECTED_TERMINATION, std::current_exception());
    }
}

void fireEvent(const std::shared_ptr<SftpChannel>& source, int32_t code,
               std::initializer_list<std::pair<const char*, std::string>> attrs) {
    Event event(EventValue(source), code, true);
    // Attributes are added before the event is fired, since listeners get it as it stands at that
    // moment.
    for (const auto& [name, value] : attrs) event.addAttribute(name, value);
    EventServiceImplementation::getInstance().fireEvent(event);
}

// Frees the channel's connection entry and wakes its waiters when the session channel closes,
// whoever closed it.
class SessionCloseListener : public ChannelEventListener {
  public:
    // A weak pointer, because the channel's transport holds the session and the session holds this
    // listener: a shared one would form a ring that keeps the channel alive for ever.
    explicit SessionCloseListener(std::weak_ptr<SftpChannel> channel) : channel_(std::move(channel)) {}
    // Both notifications lead to the same close, and whichever comes second finds it already
    // started and does nothing.
    void onChannelClosing(ChannelNG&) override {
        if (auto c = channel_.lock()) c->close();
    }
    void onChannelClose(ChannelNG&) override {
        if (auto c = channel_.lock()) c->close();
    }

  private:
    std::weak_ptr<SftpChannel> channel_;
};

}  // namespace

// Scopes nest. When openDirectory calls other operations that open a scope of their own, the inner
// ones leave the start time alone, so the whole call keeps one deadline.
SftpCallScope::SftpCallScope() noexcept : outermost_(!callStart) {
    if (outermost_) {
        callStart = std::chrono::steady_clock::now();
        callReplies = 0;
    }
}

SftpCallScope::~SftpCallScope() {
    // Only the scope that set the start clears it; an inner scope ending early would otherwise
    // give the remaining requests of the call a fresh deadline.
    if (outermost_) callStart.reset();
}

std::optional<std::chrono::steady_clock::time_point> SftpCallScope::start() noexcept {
    // Empty outside any scope, in which case getResponse counts from the moment it is called.
    return callStart;
}

// ---------------------------------------------------------------------------------------------
// Construction and negotiation
// ---------------------------------------------------------------------------------------------

SftpChannel::SftpChannel(PassKey, std::unique_ptr<SftpTransport> transport,
                         SftpChannelOptions options, std::weak_ptr<Connection> connection)
    : AbstractSubsystem(std::move(transport), options.maxMessageLength),
      options_(options),
      connection_(std::move(connection)),
      uuid_(Utils::randomUuid("Failed to generate an id")) {
    // Gives usable sizes from the frame limit alone; they are computed again once the server's
    // version data and limits are known.
    computeTransferSizes();
}

SftpChannel::~SftpChannel() {
    // Never left open by its last owner.
    closeTransport();
    // Repeated here because a channel may be destroyed without close() ever having run.
    removeConnectionEntry();
}

std::shared_ptr<SftpChannel> SftpChannel::open(std::unique_ptr<SftpTransport> transport,
                                               SftpChannelOptions options) {
    // The version exchange and the limits query run under one scope, so replies collected by
    // getResponse are timed from here and not from their own requests.
    SftpCallScope call;
    auto channel = std::make_shared<SftpChannel>(PassKey(), std::move(transport), options,
                                                 std::weak_ptr<Connection>());
    startOrClose(*channel, [&] { channel->initializeSftp(); });
    // Comes after the negotiation, since only the version message tells whether the server offers
    // the limits extension.
    channel->queryLimits();
    return channel;
}

std::shared_ptr<SftpChannel> SftpChannel::open(const std::shared_ptr<Connection>& connection) {
    SftpCallScope call;
    auto context = connection->getContext();
    auto policy = context ? context->getPolicy<FileSystemPolicy>()
                          : std::make_shared<FileSystemPolicy>();
    SftpChannelOptions options;
    if (context && context->getMaximumPacketLength() > 0) {
        // A context without a positive limit leaves the option's default in place.
        options.maxMessageLength = static_cast<uint32_t>(context->getMaximumPacketLength());
    }
    if (context) {
        const auto timeout = context->getConfiguration().getInt(
            "SftpResponseTimeoutMs", static_cast<int32_t>(options.responseTimeout.count()));
        // Negative settings become 0, which getResponse takes as no time limit at all.
        options.responseTimeout = std::chrono::milliseconds(std::max(timeout, 0));
    }
    // At least one request must be allowed in flight, or no transfer could move.
    options.maxRequestsInFlight = std::max<int32_t>(1, policy->getMaxRequestsInFlight());
    const auto window = static_cast<uint64_t>(policy->getSftpMaxWindowSize().longValue());
    // Replies in flight stay well inside the window we grant, so the server never stalls on it.
    options.maxBytesInFlight = std::clamp<uint64_t>(window / 2, 65536, 8 * 1024 * 1024);

    auto session = std::make_shared<SessionChannelNG>(
        policy->getSftpMaxPacketSize(), policy->getSftpMaxWindowSize(),
        policy->getSftpMaxWindowSize(), policy->getSftpMinWindowSize(), nullptr, false);
    openChannel(*connection, session);
    session->getOpenFuture()->waitFor(options.openTimeout.count());
    if (!session->getOpenFuture()->isSuccess()) {
        // The SFTP channel does not exist yet at this point, so nothing else would close the
        // session after a failed open.
        session->close(false);
        throw IllegalStateException("Could not open session channel");
    }

    auto channel = std::make_shared<SftpChannel>(
        PassKey(), std::make_unique<SessionChannelSftpTransport>(session), options, connection);
    // Stored under the channel's own random id, so several SFTP channels on one connection do not
    // overwrite each other's entry; closing removes it by the same id.
    connection->setProperty(channel->uuid_, std::shared_ptr<SessionChannelNG>(session));
    // Added before the subsystem is started, so a session that closes during the start also wakes
    // the thread waiting for the version.
    session->addEventListener(std::make_shared<SessionCloseListener>(channel));
    startOrClose(*channel, [&] {
        auto started = session->startSubsystem("sftp");
        started->waitFor(options.openTimeout.count());
        if (!started->isSuccess()) {
            throw SshException("Could not start sftp subsystem", SshException::SUBSYSTEM_REFUSED);
        }
        channel->initializeSftp();
    });
    // These two keys are shared by the whole connection: a second channel opened on it replaces
    // the values of the first.
    connection->setProperty("sftpVersion", channel->version_);
    connection->setProperty("sftpExtensions", channel->extensions_);
    channel->queryLimits();
    return channel;
}

void SftpChannel::initializeSftp() {
    PooledPacket packet;
    packet->write(M::SSH_FXP_INIT);
    packet->writeInt(MAX_VERSION);
    Log::debug("Sending SSH_FXP_INIT version={}", MAX_VERSION);
    sendMessage(*packet);

    // The version is a reply like any other: the response time-out bounds it too.
    auto wait = options_.openTimeout;
    // A response time-out of 0 means unlimited, so it is left out of the minimum and the open
    // time-out alone applies. With 60000 ms to open and 5000 ms to respond, the wait is 5000 ms.
    if (options_.responseTimeout.count() > 0)
        wait = std::min(wait, options_.responseTimeout);
    // Read directly and not through pending_, because the version message answers no request id.
    // No caller has the channel yet, so no other thread can be reading.
    auto bytes = nextMessage(Deadline::after(wait));
    if (!bytes) {
        throw SshException("The SFTP server did not send its version within " +
                               std::to_string(wait.count()) + " ms",
                           SshException::UNEXPECTED_TERMINATION);
    }
    // Must precede the type check, which looks at the first byte.
    if (bytes->empty()) {
        throw EOFException(std::string("The SFTP server answered SSH_FXP_INIT with an empty message"));
    }
    if ((*bytes)[0] != M::SSH_FXP_VERSION) {
        throw SshException("Unexpected response from SFTP subsystem.",
                           SshException::UNEXPECTED_TERMINATION);
    }
    ByteArrayReader reader(std::move(*bytes));
    decodingNamed("SSH_FXP_VERSION", [&] { return processVersionMessage(reader); });
}

int32_t SftpChannel::processVersionMessage(ByteArrayReader& reader) {
    // The type byte was checked by the caller and is still in the data.
    reader.skip(1);
    serverVersion_ = static_cast<int32_t>(reader.readInt());
    // Both sides speak the lower of the two versions: a server announcing 3 gives 3 even though
    // the client knows later ones. Every request layout below depends on this value.
    version_ = std::min(serverVersion_, MAX_VERSION);
    if (Log::isTraceEnabled()) {
        Log::trace("Version is {} [Server={} Client={}]", version_, serverVersion_, MAX_VERSION);
    }
    // Collected in a local map and stored only when the whole message has been read, so a
    // malformed message leaves the member unchanged. If a name occurs twice, the later data wins.
    std::map<std::string, std::vector<uint8_t>> extensions;
    while (reader.available() > 0) {
        std::string name = reader.readString("UTF-8");
        std::vector<uint8_t> data = reader.readBinaryString();
        if (Log::isTraceEnabled()) Log::trace("Processed extension '{}'", name);
        extensions.insert_or_assign(std::move(name), std::move(data));
    }
    extensions_ = std::move(extensions);
    if (version_ == 5) {
        // The two capability extensions are laid out differently, so each is read only under the
        // version it belongs to.
        if (auto it = extensions_.find("supported"); it != extensions_.end()) {
            decodingNamed("SSH_FXP_VERSION extension \"supported\"",
                          [&] { processSupported(it->second); });
        }
    } else if (version_ == 6) {
        if (auto it = extensions_.find("supported2"); it != extensions_.end()) {
            decodingNamed("SSH_FXP_VERSION extension \"supported2\"",
                          [&] { processSupported2(it->second); });
        }
    }
    // A server may take SYMLINK's paths link first; it says so in this extension. (Version 6's
    // LINK always takes the new link first.)
    if (auto it = extensions_.find("symlink-order@rjk.greenend.org.uk");
        it != extensions_.end() && EncodingUtils::getUTF8String(it->second) == "linkpath-targetpath") {
        // createSymbolicLink reads this flag to choose the order of the two paths.
        symlinkLinkFirst_ = true;
    }

    // Names are UTF-8 in every version (what servers store), unless a v4+ server names its own.
    if (version_ >= 4) {
        auto it = extensions_.find("filename-charset");
        // Stays empty when the server named no character set, and then nothing is sent. Otherwise
        // 0 reports that the server's set was adopted and 1 that it is not supported here, so
        // names stay UTF-8.
        std::optional<uint8_t> control;
        {
            std::lock_guard lock(charsetLock_);
            charset_ = "UTF-8";
            if (it != extensions_.end()) {
                const std::string name = EncodingUtils::getUTF8String(it->second);
                control = 1;
                if (EncodingUtils::isSupportedCharset(name)) {
                    charset_ = name;
                    control = 0;
                }
            }
        }
        // Sent after charsetLock_ is released, so a slow transport cannot block threads that only
        // want the encoding.
        if (control) {
            const uint8_t data[1] = {*control};
            PooledPacket packet;
            const uint32_t id = static_cast<uint32_t>(nextRequestId().longValue());
            packet->write(M::SSH_FXP_EXTENDED);
            packet->writeInt(id);
            packet->writeString("filename-translation-control", "UTF-8");
            packet->write(std::span<const uint8_t>(data, 1));
            // The answer changes nothing here, so it is discarded on arrival and negotiation does
            // not wait for it.
            sendRequestNoReply(*packet, id);
        }
    }
    // The capability data may have brought a read size, which the sizes set by the constructor
    // could not take into account.
    computeTransferSizes();
    return version_;
}

namespace {

// The fields "supported" and "supported2" begin with.
void readSupportedMasks(ByteArrayReader& r, SftpServerCapabilities& c) {
    // The reads below follow the order of the words on the wire; swapping two of them would
    // silently exchange their values.
    c.supportedAttributeMask = static_cast<uint32_t>(r.readInt());
    c.supportedAttributeBits = static_cast<uint32_t>(r.readInt());
    c.supportedOpenFlags = static_cast<uint32_t>(r.readInt());
    c.supportedAccessMask = static_cast<uint32_t>(r.readInt());
    // Kept as a signed number: a server sending 0xFFFFFFFF gives -1, which computeTransferSizes
    // ignores because it wants a positive size.
    c.maxReadSize = static_cast<int32_t>(r.readInt());
}

// A counted list of names, when the data holds one; `what` names them in the trace.
void readNameList(ByteArrayReader& r, std::set<std::string>& names, const char* what) {
    // Fewer than four bytes cannot hold a count, so the list is taken as absent and the set stays
    // as it was.
    if (r.available() < 4) return;
    const auto count = static_cast<int32_t>(r.readInt());
    // A count that reads as negative runs the loop zero times.
    for (int32_t i = 0; i < count; ++i) {
        std::string name = r.readString("UTF-8");
        if (Log::isTraceEnabled()) Log::trace("Server supports '{}' {}", name, what);
        names.insert(std::move(name));
    }
}

}  // namespace

void SftpChannel::processSupported(std::span<const uint8_t> data) {
    ByteArrayReader r(data);
    auto& c = capabilities_;
    readSupportedMasks(r, c);
    // This layout carries no count: the names simply run to the end of the data, so the loop stops
    // when no further length word fits.
    while (r.available() >= 4) {
        std::string name = r.readString("UTF-8");
        if (Log::isTraceEnabled()) Log::trace("Server supports '{}' extension", name);
        c.extensionNames.insert(std::move(name));
    }
}

void SftpChannel::processSupported2(std::span<const uint8_t> data) {
    ByteArrayReader r(data);
    auto& c = capabilities_;
    readSupportedMasks(r, c);
    // Two 16-bit fields stand between the masks and the name lists. Their values are not kept, but
    // they must be consumed or the first list's count would be read from the wrong bytes.
    r.readShort();
    r.readShort();
    // The attribute extensions come first on the wire, then the general ones that
    // supportsExtension consults.
    readNameList(r, c.attributeExtensionNames, "attribute extension");
    readNameList(r, c.extensionNames, "extension");
}

// An optional refinement of the transfer sizes: any standard exception, a time-out included, is
// logged and the sizes computed earlier stay in force. Without the extension no request is sent.
void SftpChannel::queryLimits() {
    if (!extensions_.contains("limits@openssh.com")) return;
    try {
        const uint32_t id = static_cast<uint32_t>(
            sendExtensionMessage("limits@openssh.com", {}).longValue());
        SftpMessage reply = getResponse(id);
        // Another type of reply, such as a status refusing the request, is ignored and leaves the
        // limits unset.
        if (reply.getType() == M::SSH_FXP_EXTENDED_REPLY) {
            SftpServerLimits limits;
            limits.maxPacketLength = reply.readUINT64().longValue();
            limits.maxReadLength = reply.readUINT64().longValue();
            limits.maxWriteLength = reply.readUINT64().longValue();
            limits.maxOpenHandles = reply.readUINT64().longValue();
            // Stored only after all four values were read, so a short reply cannot leave a
            // half-filled set behind.
            limits_ = limits;
            computeTransferSizes();
        }
    } catch (const std::exception& e) {
        Log::debug("Reading the server's SFTP limits failed: {}", std::string(e.what()));
    }
}

// Starts from the frame limit on every run, so it can be repeated as more becomes known. A frame
// limit of 100000 gives 99991 bytes, rounded down to 98304, which is three blocks; a limit of
// 20000 gives 19991, which is below one block and stays as it is.
void SftpChannel::computeTransferSizes() {
    // A DATA reply is length, type, id and the data string: the payload is what the frame limit
    // leaves after type, id and the string's length.
    uint64_t read = maxMessageLength() > 9 ? maxMessageLength() - 9 : 1;
    // A limit of 0 is taken as none stated; using it would leave reads of no bytes.
    if (limits_ && limits_->maxReadLength > 0) read = std::min(read, limits_->maxReadLength);
    if (capabilities_.maxReadSize && *capabilities_.maxReadSize > 0) {
        read = std::min<uint64_t>(read, uint64_t(*capabilities_.maxReadSize));
    }
    // Whole 32 KiB blocks keep the server's reads aligned.
    if (read >= 32768) read -= read % 32768;
    maxReadLength_ = static_cast<uint32_t>(read);
    uint64_t write = MAX_WRITE_LENGTH;
    // Writes start from the client's own maximum, so the server can lower the size but never raise
    // it.
    if (limits_ && limits_->maxWriteLength > 0) write = std::min(write, limits_->maxWriteLength);
    maxWriteLength_ = static_cast<uint32_t>(std::max<uint64_t>(write, 1));
}

std::string SftpChannel::getCharsetEncoding() const {
    std::lock_guard lock(charsetLock_);
    // Returns a copy made under the lock, since another thread may replace the string at any time.
    return charset_;
}

void SftpChannel::setCharsetEncoding(const std::string& charset) {
    // Checked before anything changes, so a refused name leaves the present encoding in use.
    if (!EncodingUtils::isSupportedCharset(charset)) {
        throw IOException("Unsupported character set: " + charset);
    }
    std::lock_guard lock(charsetLock_);
    charset_ = charset;
}

bool SftpChannel::supportsExtension(const std::string& name) const {
    // A server can name an extension in either place: as an entry of the version message itself,
    // or inside the capability data of versions 5 and 6.
    return extensions_.contains(name) || capabilities_.extensionNames.contains(name);
}

void SftpChannel::writeName(ByteArrayWriter& out, const std::string& name) const {
    // The encoding is copied out first, so charsetLock_ is not held during the conversion.
    SftpCharset::writeString(out, name, getCharsetEncoding());
}

std::string SftpChannel::readName(ByteArrayReader& in) const {
    return SftpCharset::readString(in, getCharsetEncoding());
}

// ---------------------------------------------------------------------------------------------
// Requests and replies
// ---------------------------------------------------------------------------------------------

UnsignedInteger32 SftpChannel::nextRequestId() {
    // The increment is atomic, so threads get distinct ids without taking lock_. Ids repeat only
    // after the 32-bit counter has gone round.
    uint32_t id = requestCounter_.fetch_add(1, std::memory_order_relaxed) + 1;
    // Skips 0 when the counter wraps: from 0xFFFFFFFF the sum is 0, and the second step gives 1.
    if (id == 0) id = requestCounter_.fetch_add(1, std::memory_order_relaxed) + 1;
    return UnsignedInteger32(int64_t(id));
}

// Registers the request, then sends it. A failed send is not thrown here but stored as the
// request's error, so callers have one place to handle failure: getResponse. Each id sent this way
// must later go to getResponse or abandon, or its entry stays in the table until the channel is
// destroyed.
void SftpChannel::sendRequest(Packet& packet, uint32_t id, std::span<uint8_t> dataSink) {
    {
        std::lock_guard lock(lock_);
        auto p = std::make_unique<Pending>();
        p->sink = dataSink;
        // On a closed channel the entry is still made, already holding its error, so the following
        // getResponse reports why the channel closed instead of complaining about an unknown id.
        if (closed_) p->error = closeError_ ? closeError_ : std::make_exception_ptr(terminated());
        const bool closed = closed_;
        // Entered before the send: another thread may be reading, and could receive the reply
        // before sendMessage has even returned here.
        pending_.insert_or_assign(id, std::move(p));
        if (closed) return;
    }
    try {
        sendMessage(packet);
    } catch (...) {
        // Part of the message may have gone out, so the stream is no longer framed: the
        // channel closes, and this request fails with the send's error.
        std::exception_ptr failure;
        // Rethrown only to sort it by type: an SshIOException gives up the exception it carries,
        // an SshException is kept, and another standard exception is wrapped as an internal error.
        try {
            throw;
        } catch (const SshIOException& e) {
            failure = std::make_exception_ptr(e.getRealException());
        } catch (const SshException&) {
            failure = std::current_exception();
        } catch (const std::exception& e) {
            failure = std::make_exception_ptr(
                SshException(std::string(e.what()), SshException::INTERNAL_ERROR,
                             std::current_exception()));
        }
        {
            std::lock_guard lock(lock_);
            // A close that came first already gave the request its reason; the send only
            // failed because of it.
            if (auto it = pending_.find(id);
                it != pending_.end() && !it->second->reply && !it->second->error) {
                it->second->error = failure;
                // With the sink cleared, a reply that still arrives for this id cannot be written
                // into the caller's buffer.
                it->second->sink = {};
            }
        }
        // Called with lock_ released, because close() takes that lock itself and it is not
        // recursive.
        close();
    }
}

// For requests whose answer does not matter. Unlike sendRequest it throws a failed send to its
// caller, since no getResponse will follow to report it, and on a closed channel it returns
// without sending.
void SftpChannel::sendRequestNoReply(Packet& packet, uint32_t id) {
    {
        std::lock_guard lock(lock_);
        if (closed_) return;
        auto p = std::make_unique<Pending>();
        p->discard = true;
        pending_.insert_or_assign(id, std::move(p));
    }
    try {
        sendMessage(packet);
    } catch (...) {
        std::lock_guard lock(lock_);
        // No answer can be expected for a message that failed to go out, so its entry would never
        // be removed by the reader.
        pending_.erase(id);
        throw;
    }
}

void SftpChannel::onStreamFault(const std::exception_ptr& error) {
    // Before the transport closes: the close it sets off must not put "The channel unexpectedly
    // terminated" in the place of what went wrong.
    std::lock_guard lock(lock_);
    // The first error is kept: later ones are usually consequences of it.
    if (!closeError_) closeError_ = error;
}

// Reads at most one reply for whichever request it belongs to. The caller must hold the lock and
// have set reading_; on return the lock is held again and reading_ is cleared. If the deadline
// passes without a message nothing is stored, and the caller's own loop deals with the time.
void SftpChannel::readOneReply(std::unique_lock<std::mutex>& lock, const Deadline& deadline) {
    // The read may block for a long time; without the lock other threads can go on registering and
    // sending requests.
    lock.unlock();
    std::optional<SftpMessage> message;
    std::exception_ptr error;
    try {
        message = nextReply(
            [this](int, uint32_t id) -> std::span<uint8_t> {
                // Called back during the read, when the reply's id is known but its payload is not
                // yet taken. The lock was released above, so the table has to be locked again for
                // the lookup.
                std::lock_guard g(lock_);
                auto it = pending_.find(id);
                if (it == pending_.end() || it->second->discard || !it->second->sink.data()) {
                    return {};
                }
                // Set under the same lock as the lookup, so abandon and getResponse cannot give
                // the buffer back between the choice of the sink and the first byte written to it.
                it->second->filling = true;
                return it->second->sink;
            },
            deadline);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // Framing faults have closed the transport; finish the close (entry, waiters).
        {
            std::lock_guard g(lock_);
            if (!closeError_) closeError_ = error;
        }
        // Must come before the lock is taken again, since close() locks it too.
        close();
    }
    lock.lock();
    reading_ = false;
    if (error) {
        // Set here as well, because close() returns at once when another thread has begun it,
        // possibly before that thread has marked the channel closed.
        closed_ = true;
        if (!closeError_) closeError_ = error;
        for (auto& [id, p] : pending_) {
            // Nobody writes to the buffers any more. close() passes over entries that are being
            // filled, so this is where they get their error and their waiting threads are let go.
            p->filling = false;
            if (!p->reply && !p->error) p->error = closeError_;
        }
    } else if (message) {
        const uint32_t id = message->requestId();
        auto it = pending_.find(id);
        // Normal after a time-out or an abandon: the entry is gone, and the late reply is dropped
        // without harm to the channel.
        if (it == pending_.end()) {
            Log::debug("Dropping an SFTP reply of type {} for request id {} that nobody waits for",
                       message->getType(), id);
        } else if (it->second->discard) {
            pending_.erase(it);
        } else {
            it->second->filling = false;
            // Moved into the entry, not returned, because the reply may belong to another thread
            // than the one that read it.
            it->second->reply.emplace(std::move(*message));
        }
        if (Log::isTraceEnabled()) {
            Log::trace("There are {} SFTP responses waiting to be processed", pending_.size());
        }
    }
    // Wakes all waiters, since one of them may own the reply and another may have to take over the
    // reading.
    cv_.notify_all();
}

// Waits for one request's outcome, reading for everyone while no other thread does. Say A waits
// for id 7 and B for id 8, and A is reading: if reply 8 arrives, A stores it and wakes B, finds
// nothing for 7 yet, and reads again. Whatever the outcome, the entry is erased, so an id can be
// collected only once.
SftpMessage SftpChannel::getResponse(uint32_t id) {
    std::unique_lock lock(lock_);
    const bool bounded = options_.responseTimeout.count() > 0;
    Deadline deadline;
    if (bounded) {
        // Counted from the start of the enclosing call. With 60000 ms allowed and a first reply
        // after 50000 ms, the second reply of the same call has 10000 ms left.
        deadline.at = SftpCallScope::start().value_or(Clock::now()) + options_.responseTimeout;
        deadline.allowed = options_.responseTimeout;
    }
    for (;;) {
        auto it = pending_.find(id);
        if (it == pending_.end()) {
            throw IllegalStateException("No SFTP request with id " + std::to_string(id) +
                                        " is waiting for a reply");
        }
        Pending& p = *it->second;
        // Looked at before the error, the closed state and the clock, so a reply that has arrived
        // is delivered even when the deadline has passed meanwhile.
        if (p.reply) {
            SftpMessage m = std::move(*p.reply);
            pending_.erase(it);
            ++callReplies;
            return m;
        }
        if (p.error) {
            // Copied out first, because erasing the entry destroys the one that holds it.
            auto e = p.error;
            pending_.erase(it);
            std::rethrow_exception(e);
        }
        if (p.filling) {
            // The reader is writing this reply's payload into the caller's buffer: the buffer
            // must not be given back before it is done.
            cv_.wait(lock);
            continue;
        }
        if (closed_) {
            pending_.erase(it);
            if (closeError_) std::rethrow_exception(closeError_);
            throw terminated();
        }
        if (bounded && Clock::now() >= deadline.at) {
            // Only this request ends: the channel stays open, and a reply arriving later finds no
            // entry and is dropped.
            pending_.erase(it);
            const std::string allowed = std::to_string(options_.responseTimeout.count()) + " ms";
            // Replies came, only not all of them by the call's one deadline: that is no server
            // that stopped answering.
            if (SftpCallScope::start() && callReplies > 0) {
                throw SshException("The SFTP call passed its deadline after " +
                                       std::to_string(callReplies) +
                                       (callReplies == 1 ? " reply" : " replies") +
                                       ": SftpResponseTimeoutMs gives all replies of one call " +
                                       allowed + " together",
                                   SshException::CHANNEL_READ_TIMEOUT);
            }
            throw SshException("No SFTP reply within " + allowed,
                               SshException::CHANNEL_READ_TIMEOUT);
        }
        if (!reading_) {
            // Set while the lock is held, so two threads can never read from the transport at
            // once.
            reading_ = true;
            readOneReply(lock, deadline);
            continue;
        }
        if (bounded) {
            // The result of the wait is not needed: after a reply, a time-out or a spurious
            // wake-up the loop examines everything again from the top.
            cv_.wait_until(lock, deadline.at);
        } else {
            cv_.wait(lock);
        }
    }
}

// Gives up a request whose reply is no longer wanted. Once it returns, the reader no longer uses
// the caller's buffer, so the buffer may be released; an unknown id is accepted quietly.
void SftpChannel::abandon(uint32_t id) {
    std::unique_lock lock(lock_);
    for (;;) {
        auto it = pending_.find(id);
        if (it == pending_.end()) return;
        if (!it->second->filling) {
            pending_.erase(it);
            return;
        }
        // The reader is in the middle of this payload; it wakes the waiters when it has finished,
        // and the entry is looked up afresh because the map may have changed.
        cv_.wait(lock);
    }
}

// Writes the part common to path requests: type, id and encoded path. The caller appends the
// fields its request type needs and must then send the packet under the returned id.
uint32_t SftpChannel::beginPathRequest(Packet& packet, int type, const std::string& path) {
    const auto id = static_cast<uint32_t>(nextRequestId().longValue());
    packet.write(type);
    packet.writeInt(id);
    writeName(packet, path);
    return id;
}

void SftpChannel::requireVersion(int32_t minimum, const std::string& what) const {
    // Raised before a request is built, so an operation the server lacks costs no round trip, and
    // it looks to the caller like a server's own refusal.
    if (version_ < minimum) {
        throw SftpStatusException(SftpStatusException::SSH_FX_OP_UNSUPPORTED,
                                  what + " not supported by the server SFTP version " +
                                      std::to_string(version_));
    }
}

UnsignedInteger32 SftpChannel::sendExtensionMessage(const std::string& request,
                                                    std::span<const uint8_t> data) {
    const auto id = nextRequestId();
    PooledPacket packet;
    packet->write(M::SSH_FXP_EXTENDED);
    packet->writeInt(id.longValue());
    packet->writeString(request, "UTF-8");
    // Appended as it is, without a length in front; data that needs inner lengths must bring them
    // along.
    packet->write(data);
    Log::debug("Sending SSH_FXP_EXTENDED request={} requestId={}", request, id.longValue());
    sendRequest(*packet, static_cast<uint32_t>(id.longValue()));
    // The reply is still to come: the caller collects it by passing this id to getResponse.
    return id;
}

void SftpChannel::unexpected(const std::string& text) {
    // A reply of the wrong kind means that the two sides no longer agree on the exchange, so the
    // whole channel ends and other waiting requests fail too.
    close();
    throw SshException(text, SshException::UNEXPECTED_TERMINATION);
}

// Returns only for an OK status and throws for each other one, with the server's text when there
// is one. Callers can therefore treat a normal return as success.
void SftpChannel::processStatusResponse(SftpMessage& message, const std::string& path) {
    decodingReply("SSH_FXP_STATUS", [&] {
        const auto status = static_cast<int32_t>(message.readInt());
        if (status == SftpStatusException::SSH_FX_OK) {
            Log::debug("Received SSH_FX_OK for {} requestId={}", path, message.requestId());
            return;
        }
        // Some servers send no text at all, whatever their version.
        if (version_ < 3 || message.available() < 4) {
            Log::debug("Received {} for {}", SftpStatusException::getStatusMessage(status), path);
            throw SftpStatusException(status);
        }
        std::string text = message.readString("UTF-8");
        Log::debug("Received {} with message {} for {}",
                   SftpStatusException::getStatusMessage(status), text, path);
        throw SftpStatusException(status, text);
    });
}

// Completes requests whose only successful answer is an OK status. The path serves for log lines
// alone.
void SftpChannel::getOKRequestStatus(uint32_t id, const std::string& path) {
    SftpMessage m = getResponse(id);
    if (m.getType() == M::SSH_FXP_STATUS) {
        processStatusResponse(m, path);
        return;
    }
    unexpected("The server responded with an unexpected message!");
}

// Never returns. A failure status becomes its exception and leaves the channel open; a type that
// fits no answer closes it.
void SftpChannel::notTheReply(SftpMessage& message, const std::string& path,
                              const std::string& unexpectedText) {
    if (message.getType() == M::SSH_FXP_STATUS) {
        processStatusResponse(message, path);
        // An OK status where data was asked for carries nothing to return, so it is an error as
        // well.
        throw IllegalStateException("Received unexpected SSH_FX_OK in status response!");
    }
    unexpected(unexpectedText);
}

std::vector<uint8_t> SftpChannel::getHandleResponse(SftpMessage& message, const std::string& path) {
    if (message.getType() == M::SSH_FXP_HANDLE) {
        auto handle = decodingReply("SSH_FXP_HANDLE", [&] { return message.readBinaryString(); });
        if (Log::isDebugEnabled()) {
            // A handle is an arbitrary byte string, so it is encoded before it goes into a log
            // line.
            Log::debug("Received SSH_FXP_HANDLE for {} handle={}", path, Base64::encodeBytes(handle));
        }
        return handle;
    }
    notTheReply(message, path,
                "The server responded with an unexpected message! id=" +
                    std::to_string(message.getType()));
}

std::shared_ptr<SftpFileHandle> SftpChannel::getHandle(uint32_t id, SftpFile file) {
    SftpMessage m = getResponse(id);
    auto bytes = getHandleResponse(m, file.getAbsolutePath());
    // shared_from_this requires a channel owned by a shared pointer, which both open functions
    // provide.
    return std::make_shared<SftpFileHandle>(std::move(bytes), shared_from_this(), std::move(file));
}

std::vector<SftpFile> SftpChannel::extractFiles(SftpMessage& message,
                                                const std::optional<std::string>& directory) {
    return decodingReply("SSH_FXP_NAME", [&] {
        std::string prefix;
        if (directory) {
            prefix = *directory;
            // The separator is added only where it is missing: "/tmp" with entry "a" gives
            // "/tmp/a", "/" gives "/a", and an empty directory leaves the name "a" alone.
            if (!prefix.empty() && prefix.back() != '/') prefix += '/';
        }
        const auto count = static_cast<int32_t>(message.readInt());
        if (count < 0) {
            throw IOException("Malformed SSH_FXP_NAME: negative entry count " +
                              std::to_string(count));
        }
        // Every entry needs at least its name length and the flags word.
        if (uint64_t(count) * 8 > message.available()) {
            // For example, a count of 1000 needs at least 8000 bytes, so a message with 200 left
            // is refused before memory is reserved for its entries.
            throw IOException("Malformed SSH_FXP_NAME: " + std::to_string(count) +
                              " entries cannot fit " + std::to_string(message.available()) +
                              " bytes");
        }
        // Taken once for the whole reply, so a change of encoding by another thread cannot split
        // one listing between two character sets.
        const std::string cs = getCharsetEncoding();
        std::vector<SftpFile> files;
        files.reserve(size_t(count));
        for (int32_t i = 0; i < count; ++i) {
            std::string name = SftpCharset::readString(message, cs);
            std::optional<std::string> longName;
            // Versions from 4 on do not send this field. Where it is sent it must be read, or the
            // attributes after it would start at the wrong byte.
            if (version_ < 4) longName = SftpCharset::readString(message, cs);
            auto builder = SftpFileAttributesBuilder::of(message, version_, cs);
            if (longName) {
                // The long name usually looks like a line of "ls -l", in which the third and
                // fourth words are the owner and the group: "-rw-r--r-- 1 root wheel 42 a" gives
                // "root" and "wheel". The loop stops after four words, as the rest is not needed.
                std::vector<std::string_view> fields;
                std::string_view rest = *longName;
                while (fields.size() < 4) {
                    const auto start = rest.find_first_not_of(" \t\r\n");
                    if (start == std::string_view::npos) break;
                    rest.remove_prefix(start);
                    const auto end = rest.find_first_of(" \t\r\n");
                    // When no blank follows, the end is npos and the word takes all that remains.
                    fields.push_back(rest.substr(0, end));
                    if (end == std::string_view::npos) break;
                    rest.remove_prefix(end);
                }
                // A line with fewer words gives no reliable positions, so the owner and group are
                // left as the attributes had them.
                if (fields.size() >= 4) {
                    builder.withUsername(std::string(fields[2]));
                    builder.withGroup(std::string(fields[3]));
                }
            }
            // The long name is moved away last, because the words found above are views into its
            // text.
            files.emplace_back(directory ? prefix + name : name, builder.build(), std::move(longName));
        }
        return files;
    });
}

SftpFile SftpChannel::getSingleFileResponse(SftpMessage& message, const std::string& requestName,
                                            const std::string& path) {
    if (message.getType() == M::SSH_FXP_NAME) {
        auto files = extractFiles(message);
        // Exactly one name is accepted. None or several means the server did not answer the
        // question asked, and that closes the channel.
        if (files.size() == 1) {
            Log::debug("Received SSH_FXP_NAME with value {}", files[0].getAbsolutePath());
            return std::move(files[0]);
        }
        unexpected("Server responded to " + requestName + " with " +
                   (files.empty() ? std::string("no files!") : std::string("too many files!")));
    }
    notTheReply(message, path, "The server responded with an unexpected message");
}

// The layout of attributes depends on the negotiated version, which is why the version goes into
// the decoding along with the encoding.
SftpFileAttributes SftpChannel::extractAttributes(SftpMessage& message, const std::string& path) {
    if (message.getType() == M::SSH_FXP_ATTRS) {
        auto attrs = decodingReply("SSH_FXP_ATTRS", [&] {
            return SftpFileAttributesBuilder::of(message, version_, getCharsetEncoding()).build();
        });
        if (Log::isDebugEnabled()) {
            Log::debug("Received SSH_FXP_ATTRS for {} attrs={}", path, attrs.toLogString());
        }
        return attrs;
    }
    notTheReply(message, path, "The server responded with an unexpected message.");
}

std::string SftpChannel::singleName(int type, const std::string& requestName,
                                    const std::string& path) {
    PooledPacket packet;
    const uint32_t id = beginPathRequest(*packet, type, path);
    Log::debug("Sending {} for {}", requestName, path);
    sendRequest(*packet, id);
    SftpMessage m = getResponse(id);
    // The server's answer has the form of a directory entry; only its name is of use here.
    return getSingleFileResponse(m, requestName, path).getAbsolutePath();
}

std::string SftpChannel::getAbsolutePath(const std::string& path) {
    return singleName(M::SSH_FXP_REALPATH, "SSH_FXP_REALPATH", path);
}

std::string SftpChannel::getDefaultDirectory() { return getAbsolutePath(""); }

SftpFileAttributes SftpChannel::getAttributes(const std::string& path) {
    // STAT follows a symbolic link and describes what it leads to, whereas the LSTAT used by
    // getLinkAttributes describes the link itself.
    return getAttributes(path, M::SSH_FXP_STAT, "SSH_FXP_STAT");
}

SftpFileAttributes SftpChannel::getLinkAttributes(const std::string& path) {
    return getAttributes(path, M::SSH_FXP_LSTAT, "SSH_FXP_LSTAT");
}

SftpFileAttributes SftpChannel::getAttributes(const std::string& path, int messageType,
                                              const std::string& requestName) {
    PooledPacket packet;
    const uint32_t id = beginPathRequest(*packet, messageType, path);
    // From version 4 on the request ends with a word that selects the attributes wanted. Older
    // versions have no such field, so nothing is appended for them.
    if (version_ == 4) packet->writeInt(0x1FD);
    if (version_ >= 5) packet->writeInt(0x3FD);
    Log::debug("Sending {} for {}", requestName, path);
    sendRequest(*packet, id);
    SftpMessage m = getResponse(id);
    return extractAttributes(m, path);
}

std::string SftpChannel::readSymbolicLink(const std::string& path) {
    requireVersion(3, "Symbolic links are");
    return singleName(M::SSH_FXP_READLINK, "SSH_FXP_READLINK", path);
}

std::shared_ptr<SftpFileHandle> SftpChannel::openWith(Packet& packet, uint32_t id,
                                                      const std::string& path,
                                                      const SftpFileAttributes& attrs) {
    sendRequest(packet, id);
    auto handle = getHandle(id, SftpFile(path, attrs));
    // Reached only once the server has granted a handle: a refused open throws above and fires no
    // event.
    fireEvent(shared_from_this(), EventCodes::EVENT_SFTP_FILE_OPENED,
              {{"FILE_NAME", handle->getFile().getAbsolutePath()}});
    return handle;
}

std::shared_ptr<SftpFileHandle> SftpChannel::openFile(const std::string& path, int32_t flags) {
    // The attributes have no known type and no values set, which leaves the new file's properties
    // to the server.
    return openFile(path, flags,
                    SftpFileAttributesBuilder::ofType(SftpFileType::UNKNOWN, getCharsetEncoding())
                        .build());
}

// Callers always use the older flag bits. Older servers get them unchanged, while from version 5
// on they are split into an access mask and a flags word. Reading alone gives access 0x081 and
// flags 2; writing with create and truncate gives access 0x102 and flags 1; appending with create
// gives access 0x106 and flags 0x0B.
std::shared_ptr<SftpFileHandle> SftpChannel::openFile(const std::string& path, int32_t flags,
                                                      const SftpFileAttributes& attrs) {
    if (version_ >= 5) {
        Log::trace("Converting openFile request to version 5+ format");
        int32_t access = 0;
        int32_t v5 = 0;
        if (flags & OPEN_READ) {
            Log::trace("OPEN_READ present, adding ACE4_READ_DATA, ACE4_READ_ATTRIBUTES");
            access |= 0x081;
        }
        if (flags & OPEN_WRITE) {
            Log::trace("OPEN_WRITE present, adding ACE4_WRITE_DATA, ACE4_WRITE_ATTRIBUTES ");
            access |= 0x102;
        }
        if (flags & OPEN_APPEND) {
            Log::trace("OPEN_APPEND present, adding ACE4_APPEND_DATA,ACE4_WRITE_DATA, "
                       "ACE4_WRITE_ATTRIBUTES");
            access |= 0x106;
            v5 |= 0x08;
        }
        // The choices in this chain are values of one number, not separate bits, so only one may
        // be set. Exclusive creation comes first and wins over the others; its value is 0, hence
        // nothing is added.
        if (flags & OPEN_EXCLUSIVE) {
            Log::trace("OPEN_EXCLUSIVE present, adding SSH_FXF_CREATE_NEW");
        } else if ((flags & OPEN_CREATE) && (flags & OPEN_TRUNCATE)) {
            Log::trace("OPEN_CREATE and OPEN_TRUNCATE present, adding SSH_FXF_CREATE_TRUNCATE");
            v5 |= 1;
        } else if (flags & OPEN_CREATE) {
            v5 |= 3;
        } else if (flags & OPEN_TRUNCATE) {
            Log::trace("OPEN_TRUNCATE present, adding SSH_FXF_TRUNCATE_EXISTING");
            v5 |= 4;
        } else {
            // Neither creating nor truncating was asked for, so the file must already exist.
            v5 |= 2;
        }
        if (flags & OPEN_TEXT) {
            Log::trace("OPEN_TEXT present adding SSH_FXF_ACCESS_TEXT_MODE");
            v5 |= 0x20;
        }
        return openFileVersion5(path, v5, access, attrs);
    }
    PooledPacket packet;
    const uint32_t id = beginPathRequest(*packet, M::SSH_FXP_OPEN, path);
    // Before version 5 the caller's bits are the wire format and need no conversion.
    packet->writeInt(flags);
    attrs.writeTo(*packet, version_);
    if (Log::isDebugEnabled()) {
        Log::debug("Sending SSH_FXP_OPEN for {} flags={} attrs={}", path, flags, attrs.toLogString());
    }
    return openWith(*packet, id, path, attrs);
}

std::shared_ptr<SftpFileHandle> SftpChannel::openFileVersion5(const std::string& path,
                                                              int32_t flags, int32_t accessFlags,
                                                              const SftpFileAttributes& attrs) {
    PooledPacket packet;
    const uint32_t id = beginPathRequest(*packet, M::SSH_FXP_OPEN, path);
    // The access mask goes before the flags word. Both are plain integers, so exchanging them
    // would still make a well-formed request with another meaning.
    packet->writeInt(accessFlags);
    packet->writeInt(flags);
    attrs.writeTo(*packet, version_);
    if (Log::isDebugEnabled()) {
        Log::debug("Sending SSH_FXP_OPEN for {} accessFlags={} flags={} attrs={}", path,
                   accessFlags, flags, attrs.toLogString());
    }
    return openWith(*packet, id, path, attrs);
}

std::shared_ptr<SftpFileHandle> SftpChannel::openDirectory(const std::string& path) {
    // Up to three round trips follow, all under one deadline.
    SftpCallScope call;
    const std::string canonical = getAbsolutePath(path);
    // These attributes follow links, so a link that leads to a directory is accepted.
    SftpFileAttributes attrs = getAttributes(canonical);
    if (attrs.getType() != SftpFileType::DIRECTORY) {
        // Thrown locally before an open request is sent, and worded with the path as the caller
        // gave it.
        throw SftpStatusException(SftpStatusException::Local{}, SftpStatusException::SSH_FX_FAILURE,
                                  path + " is not a directory");
    }
    PooledPacket packet;
    const uint32_t id = beginPathRequest(*packet, M::SSH_FXP_OPENDIR, canonical);
    Log::debug("Sending SSH_FXP_OPENDIR for {}", path);
    sendRequest(*packet, id);
    // The entries' paths are formed from the handle's: the path as the caller gave it, so a
    // listing through a link or "." keeps the caller's form.
    return getHandle(id, SftpFile(path, attrs, std::string()));
}

namespace {

// One request of a type, an id and one path, answered by a STATUS.
void pathRequest(SftpChannel& channel, int type, const char* name, const std::string& path,
                 const SftpFileAttributes* attrs) {
    PooledPacket packet;
    const uint32_t id = channel.beginPathRequest(*packet, type, path);
    // A null pointer means the request type has no attributes, and then nothing follows the path.
    if (attrs) {
        attrs->writeTo(*packet, channel.getVersion());
        if (Log::isDebugEnabled()) {
            Log::debug(std::string("Sending ") + name + " for {} attrs={}", path,
                       attrs->toLogString());
        }
    } else {
        Log::debug(std::string("Sending ") + name + " for {}", path);
    }
    channel.sendRequest(*packet, id);
    // Throws on refusal, so callers may fire their events directly after this function returns.
    channel.getOKRequestStatus(id, path);
}

}  // namespace

void SftpChannel::makeDirectory(const std::string& path, const SftpFileAttributes& attrs) {
    pathRequest(*this, M::SSH_FXP_MKDIR, "SSH_FXP_MKDIR", path, &attrs);
}

void SftpChannel::removeDirectory(const std::string& path) {
    pathRequest(*this, M::SSH_FXP_RMDIR, "SSH_FXP_RMDIR", path, nullptr);
    // Fired only when the server has confirmed the removal.
    fireEvent(shared_from_this(), EventCodes::EVENT_SFTP_DIRECTORY_DELETED, {{"DIRECTORY_PATH", path}});
}

void SftpChannel::removeFile(const std::string& path) {
    pathRequest(*this, M::SSH_FXP_REMOVE, "SSH_FXP_REMOVE", path, nullptr);
    fireEvent(shared_from_this(), EventCodes::EVENT_SFTP_FILE_DELETED, {{"FILE_NAME", path}});
}

void SftpChannel::setAttributes(const std::string& path, const SftpFileAttributes& attrs) {
    pathRequest(*this, M::SSH_FXP_SETSTAT, "SSH_FXP_SETSTAT", path, &attrs);
}

void SftpChannel::changePermissions(const std::string& path, const PosixPermissions& permissions) {
    // Only the permissions are filled in, so the request leaves the other attributes of the file
    // alone.
    setAttributes(path, SftpFileAttributesBuilder::ofType(SftpFileType::UNKNOWN, getCharsetEncoding())
                            .withPermissions(permissions)
                            .build());
}

void SftpChannel::renameFile(const std::string& oldPath, const std::string& newPath, int32_t flags) {
    requireVersion(2, "Renaming files is");
    PooledPacket packet;
    const uint32_t id = beginPathRequest(*packet, M::SSH_FXP_RENAME, oldPath);
    writeName(*packet, newPath);
    // Older versions have no field for the flags: there they are not sent and have no effect
    // beyond the log line.
    if (version_ >= 5) packet->writeInt(flags);
    Log::debug("Sending SSH_FXP_RENAME from {} to {} flags={}", oldPath, newPath, flags);
    sendRequest(*packet, id);
    // A refusal is logged under the new path, while the event below carries both names.
    getOKRequestStatus(id, newPath);
    fireEvent(shared_from_this(), EventCodes::EVENT_SFTP_FILE_RENAMED,
              {{"FILE_NAME", oldPath}, {"FILE_NEW_NAME", newPath}});
}

void SftpChannel::createSymbolicLink(const std::string& linkPath, const std::string& targetPath) {
    requireVersion(3, "Symbolic links are");
    PooledPacket packet;
    uint32_t id;
    if (version_ >= 6) {
        // Version 6 replaced SYMLINK by LINK (new link path, existing path, symbolic flag).
        id = beginPathRequest(*packet, M::SSH_FXP_LINK, linkPath);
        writeName(*packet, targetPath);
        // True asks for a symbolic link; the same request type also makes hard links.
        packet->writeBoolean(true);
        Log::debug("Sending SSH_FXP_LINK to link {} to {}", targetPath, linkPath);
    } else {
        // With link "/a" and target "/b", the usual order on the wire is "/b", "/a"; a server that
        // announced the other order gets "/a", "/b". Both lines must use the same flag, or one
        // path would be sent twice.
        id = beginPathRequest(*packet, M::SSH_FXP_SYMLINK, symlinkLinkFirst_ ? linkPath : targetPath);
        writeName(*packet, symlinkLinkFirst_ ? targetPath : linkPath);
        Log::debug("Sending SSH_FXP_SYMLINK to link {} to {}", targetPath, linkPath);
    }
    sendRequest(*packet, id);
    getOKRequestStatus(id, targetPath);
}

// ---------------------------------------------------------------------------------------------
// Close
// ---------------------------------------------------------------------------------------------

void SftpChannel::removeConnectionEntry() {
    // The pointer is empty for a channel opened directly on a transport, and also once the
    // connection is gone; there is no entry to remove in either case.
    if (auto connection = connection_.lock()) connection->removeProperty(uuid_);
}

void SftpChannel::close() {
    // The first caller does all the work. Closing the transport can lead back here through the
    // session's listener, and that inner call returns at this line instead of blocking or
    // repeating the close.
    if (closeStarted_.exchange(true)) return;
    {
        std::lock_guard lock(lock_);
        closed_ = true;
        // An error recorded earlier, such as a framing fault, is kept as the reason that waiting
        // requests will see.
        if (!closeError_) closeError_ = std::make_exception_ptr(terminated());
        for (auto& [id, p] : pending_) {
            // An entry being filled is passed over, because the reader still writes into its
            // caller's buffer. An error set now would let that caller return too early; the reader
            // settles the entry when it stops.
            if (!p->filling) {
                // Replies that nobody has collected yet are dropped, since getResponse would
                // otherwise prefer them to the error.
                p->reply.reset();
                if (!p->error) p->error = closeError_;
            }
        }
    }
    // Waiters are woken before the transport is closed, so they need not sit through a slow close.
    cv_.notify_all();
    // Called without lock_, as the callbacks that a transport close can set off take that lock
    // themselves.
    closeTransport();
    removeConnectionEntry();
    {
        // Past the lock, so a waiter between its check and its wait still sees the wake-up.
        std::lock_guard lock(lock_);
    }
    cv_.notify_all();
}

std::size_t SftpChannel::pendingRequests() {
    std::lock_guard lock(lock_);
    // Counts entries, not outstanding messages: replies that have arrived but were not collected,
    // and requests whose reply will be discarded, are included.
    return pending_.size();
}

bool SftpChannel::isClosed() const {
    // True from the moment a close begins, even while it is still running, and also when the
    // transport went down by itself.
    return closeStarted_.load(std::memory_order_acquire) || AbstractSubsystem::isTransportClosed();
}

}  // namespace tarnwell::ssh
