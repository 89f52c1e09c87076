/*
 * Runs the SSH connection layer over a transport: it numbers channels, posts opens, dispatches
 * incoming messages and answers the peer's opens. Under tableLock_ a number moves between
 * freeNumbers_, channels_ while a channel holds it, and abandoned_ when its open was given up
 * before the peer answered. unanswered_ marks opens still waiting for that answer and decides in
 * freeChannel where the number goes. Opening a channel and handling its confirmation take the
 * channel's lock first and tableLock_ inside it, so new code must keep that order.
 */
#include "ssh/connection/ConnectionProtocol.h"

#include <algorithm>
#include <limits>

#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/ChannelOpenException.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/common/PermissionDeniedException.h"
#include "ssh/common/SshException.h"
#include "ssh/connection/ConnectionMessageIds.h"
#include "ssh/connection/WriteOperationRequest.h"
#include "ssh/transport/SshContext.h"
#include "ssh/transport/SshMessage.h"

namespace tarnwell::ssh {

namespace {

// Smallest maximum packet size accepted from the peer, in its opens and its confirmations alike:
// 4096 passes, 4095 is refused. The refusal text in processChannelOpen spells the number out, so
// change both together.
constexpr std::int64_t MIN_PACKET = 4096;

// Our request to open a channel. The field order is fixed by the protocol, and the type's own data
// must come last, because a receiver takes whatever remains as that data.
class ChannelOpenMessage : public SshMessage {
  public:
    ChannelOpenMessage(std::string type, std::int32_t id, std::int64_t window,
                       std::int64_t maxPacket, std::vector<std::uint8_t> data)
        : type_(std::move(type)),
          id_(id),
          window_(window),
          maxPacket_(maxPacket),
          data_(std::move(data)) {}
    bool writeMessageIntoBuffer(ByteArrayWriter& buffer) override {
        buffer.write(ConnectionMessageId::CHANNEL_OPEN);
        buffer.writeString(type_, "UTF-8");
        buffer.writeInt(static_cast<std::uint32_t>(id_));
        buffer.writeInt(window_);
        buffer.writeInt(maxPacket_);
        if (!data_.empty()) {
            buffer.write(std::span<const std::uint8_t>(data_));
        }
        return true;
    }
    void messageSent() override {
        Log::debug("Sent SSH_MSG_CHANNEL_OPEN channel={} channelType={}", id_, type_);
    }
    const char* messageName() const override { return "ChannelOpenMessage"; }

  private:
    const std::string type_;
    const std::int32_t id_;
    const std::int64_t window_;
    const std::int64_t maxPacket_;
    const std::vector<std::uint8_t> data_;
};

// Accepts the peer's open. The peer's number goes first, since the peer finds its channel by it;
// ours goes second and is what the peer addresses from then on. Swapped, messages would reach the
// wrong channels.
class ChannelOpenConfirmationMessage : public SshMessage {
  public:
    ChannelOpenConfirmationMessage(std::int32_t remote, std::int32_t local, std::int64_t window,
                                   std::int64_t maxPacket)
        : remote_(remote), local_(local), window_(window), maxPacket_(maxPacket) {}
    bool writeMessageIntoBuffer(ByteArrayWriter& buffer) override {
        buffer.write(ConnectionMessageId::CHANNEL_OPEN_CONFIRMATION);
        buffer.writeInt(static_cast<std::uint32_t>(remote_));
        buffer.writeInt(static_cast<std::uint32_t>(local_));
        buffer.writeInt(window_);
        buffer.writeInt(maxPacket_);
        return true;
    }
    void messageSent() override {
        Log::debug("Sent SSH_MSG_CHANNEL_OPEN_CONFIRMATION channel={} remote={}", local_, remote_);
    }
    const char* messageName() const override { return "ChannelOpenConfirmationMessage"; }

  private:
    const std::int32_t remote_;
    const std::int32_t local_;
    const std::int64_t window_;
    const std::int64_t maxPacket_;
};

// Refuses the peer's open. It names the channel by the peer's number alone, as a refused open may
// never have been given one of ours.
class ChannelFailureMessage : public SshMessage {
  public:
    ChannelFailureMessage(std::int32_t remote, std::int32_t reason, std::string description)
        : remote_(remote), reason_(reason), description_(std::move(description)) {}
    bool writeMessageIntoBuffer(ByteArrayWriter& buffer) override {
        buffer.write(ConnectionMessageId::CHANNEL_OPEN_FAILURE);
        buffer.writeInt(static_cast<std::uint32_t>(remote_));
        buffer.writeInt(static_cast<std::uint32_t>(reason_));
        buffer.writeString(description_, "UTF-8");
        // The protocol ends this message with a language tag field, which must be present for the
        // message to be well formed.
        buffer.writeString("");
        return true;
    }
    void messageSent() override {
        Log::debug("Sent SSH_MSG_CHANNEL_OPEN_FAILURE {} {} remote={}", description_, reason_,
                   remote_);
    }
    const char* messageName() const override { return "ChannelFailureMessage"; }

  private:
    const std::int32_t remote_;
    const std::int32_t reason_;
    const std::string description_;
};

// Our CLOSE for a channel the peer confirmed after we had given its open up.
class AbandonedChannelClose : public SshMessage {
  public:
    explicit AbandonedChannelClose(std::int32_t remote) : remote_(remote) {}
    bool writeMessageIntoBuffer(ByteArrayWriter& buffer) override {
        buffer.write(ConnectionMessageId::CHANNEL_CLOSE);
        buffer.writeInt(static_cast<std::uint32_t>(remote_));
        return true;
    }
    const char* messageName() const override { return "SSH_MSG_CHANNEL_CLOSE"; }

  private:
    const std::int32_t remote_;
};

// A task for a connection that is already gone: runs the function unbound.
class PlainTask : public Runnable {
  public:
    explicit PlainTask(std::function<void()> action) : action_(std::move(action)) {}
    void run() override {
        try {
            // A standard exception ends here as a log entry instead of reaching the thread that
            // runs the task.
            action_();
        } catch (const std::exception& e) {
            Log::error("Connection task failed with an error", e);
        }
    }

  private:
    std::function<void()> action_;
};

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. For the
// bytes C3 A9 the first masks to C0 and counts, the second masks to 80 and does not, which gives
// 1.
std::size_t characterCount(const std::string& text) {
    std::size_t count = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

}  // namespace

// The transport must not be null, as the initialisers already call it. Without a context the limit
// is 100. A negative limit is stored as 0, because allocateChannel compares it unsigned and would
// otherwise see a huge one.
ConnectionProtocol::ConnectionProtocol(std::shared_ptr<ConnectionTransport> transport,
                                       std::string username, std::shared_ptr<Connection> connection)
    : ExecutorOperationSupport("connection-protocol"),
      transport_(std::move(transport)),
      username_(std::move(username)),
      context_(transport_->getSshContext()),
      connection_(connection ? connection : transport_->getConnectionEntry()) {
    const std::int32_t limit = context_ ? context_->getChannelLimit() : 100;
    channelLimit_ = std::max<std::int32_t>(limit, 0);
    for (std::int32_t i = 0; i < limit; ++i) {
        freeNumbers_.insert(freeNumbers_.end(), i);
    }
    // Numbers from the limit up stay out of the free set and are drawn only when it is empty while
    // the table still has room. With a limit of 100, 0 to 99 start free and 100 is the first extra
    // number.
    nextNumber_ = channelLimit_;
    Log::debug("Initialized MaxChannels={}", limit);
}

ConnectionProtocol::~ConnectionProtocol() = default;

std::shared_ptr<TransportProtocol> ConnectionProtocol::getTransport() {
    return transport_->getTransportProtocol();
}

SshContextBase& ConnectionProtocol::getContext() {
    return *context_;
}

void ConnectionProtocol::postMessage(std::shared_ptr<SshMessage> message) {
    transport_->postMessage(std::move(message));
}

bool ConnectionProtocol::isConnected() const {
    return transport_->isConnected();
}

bool ConnectionProtocol::isSelectorThread() const {
    return transport_->isSelectorThread();
}

void ConnectionProtocol::disconnect(int reason, const std::string& description) {
    transport_->disconnect(reason, description);
}

// A missing context or a setting below 1 gives 30000 ms, so the result is at least 1.
std::int64_t ConnectionProtocol::sendTimeoutMillis() const {
    constexpr std::int32_t fallback = 30000;
    const std::int32_t t = context_ ? context_->getChannelSendTimeoutMs() : fallback;
    return t < 1 ? fallback : t;
}

void ConnectionProtocol::addConnectionTask(std::int32_t queue, std::function<void()> task) {
    addConnectionTask(queue, false, std::move(task));
}

void ConnectionProtocol::addConnectionTask(std::int32_t queue, bool runHereIfIdle,
                                           std::function<void()> task) {
    std::shared_ptr<Runnable> runnable;
    // The stored reference does not keep the connection alive, so it is locked for the wrapper.
    // When the connection is gone the task is still queued, only without it.
    if (auto connection = connection_.lock()) {
        runnable = std::make_shared<ConnectionTaskWrapper>(std::move(connection), std::move(task));
    } else {
        runnable = std::make_shared<PlainTask>(std::move(task));
    }
    if (runHereIfIdle) {
        runOrAddTask(queue, std::move(runnable));
    } else {
        addTask(queue, std::move(runnable));
    }
}

// The limit is in characters, not bytes, so multi-byte text gets the same length as ASCII. A value
// of exactly MAX_NAME_LENGTH passes.
void ConnectionProtocol::validateField(const char* field, const std::string& value) const {
    if (characterCount(value) > MAX_NAME_LENGTH) {
        throw IOException(std::string(field) + " exceeds maximum length " +
                          std::to_string(MAX_NAME_LENGTH));
    }
}

// ---- dispatch ----

bool ConnectionProtocol::processMessage(std::vector<std::uint8_t>&& message) {
    return processMessageView(message);
}

// Picks the handler by the first byte. False means an empty message or a number not handled here,
// and the caller decides what to do with it; an exception from a handler also passes to the
// caller.
bool ConnectionProtocol::processMessageView(std::span<const std::uint8_t> message) {
    if (message.empty()) {
        return false;
    }
    const int id = message[0];
    // Data messages bypass the reader: their handler gets the whole message, number byte included,
    // while the others start after that byte.
    if (id == ConnectionMessageId::CHANNEL_DATA ||
        id == ConnectionMessageId::CHANNEL_EXTENDED_DATA) {
        processChannelData(id, message);
        return true;
    }
    ByteArrayReader reader(message.subspan(1));
    switch (id) {
        case ConnectionMessageId::GLOBAL_REQUEST:
            processGlobalRequest(reader);
            break;
        case ConnectionMessageId::REQUEST_SUCCESS:
            processGlobalRequestReply(reader, true);
            break;
        case ConnectionMessageId::REQUEST_FAILURE:
            processGlobalRequestReply(reader, false);
            break;
        case ConnectionMessageId::CHANNEL_OPEN:
            processChannelOpen(reader);
            break;
        case ConnectionMessageId::CHANNEL_OPEN_CONFIRMATION:
            processChannelOpenConfirmation(reader);
            break;
        case ConnectionMessageId::CHANNEL_OPEN_FAILURE:
            processChannelOpenFailure(reader);
            break;
        case ConnectionMessageId::CHANNEL_WINDOW_ADJUST:
            processChannelWindowAdjust(reader);
            break;
        case ConnectionMessageId::CHANNEL_EOF:
            processChannelEOF(reader);
            break;
        case ConnectionMessageId::CHANNEL_CLOSE:
            processChannelClose(reader);
            break;
        case ConnectionMessageId::CHANNEL_REQUEST:
            processChannelRequest(reader);
            break;
        case ConnectionMessageId::CHANNEL_SUCCESS:
            processChannelRequestResponse(reader, true);
            break;
        case ConnectionMessageId::CHANNEL_FAILURE:
            processChannelRequestResponse(reader, false);
            break;
        default:
            return false;
    }
    return true;
}

// ---- table ----

std::int32_t ConnectionProtocol::allocateChannel(const ChannelPtr& channel) {
    // The check and the insert share one exclusive lock, so two threads cannot both take the last
    // place. Only channels_ counts against the limit: with a limit of 2, channel 1 open and 0
    // given up, the size is 1 and the free set is empty, so the new channel gets number 2.
    std::unique_lock lock(tableLock_);
    if (channels_.size() >= static_cast<std::size_t>(channelLimit_)) {
        return -1;
    }
    std::int32_t id;
    if (freeNumbers_.empty()) {
        // The numbers below are set aside for given-up opens: the next one up.
        if (nextNumber_ == std::numeric_limits<std::int32_t>::max()) {
            // Refusing here keeps the signed increment below from overflowing.
            return -1;
        }
        id = nextNumber_++;
    } else {
        id = *freeNumbers_.begin();
        freeNumbers_.erase(freeNumbers_.begin());
    }
    channels_[id] = channel;
    // Set before the lock goes, so a thread that finds the channel in the table finds it numbered.
    channel->setLocalId(id);
    return id;
}

// The caller holds tableLock_ exclusively. Numbers drawn past the limit come back here too and are
// reused like the rest.
void ConnectionProtocol::releaseNumberLocked(std::int32_t id) {
    freeNumbers_.insert(id);
}

// Takes a channel out of the table and either frees its number or sets it aside. A second call for
// the same channel does nothing, since its entry is gone by then.
void ConnectionProtocol::freeChannel(const ChannelNG& channel) {
    const std::int32_t id = channel.getLocalId();
    Log::debug("Freeing channel={}", id);
    // Asked before the table's lock: the transport stops this service under its own lock.
    const bool connected = isConnected();
    // Declared outside the locked block: if this is the last reference, the channel's destructor
    // runs after tableLock_ is released.
    ChannelPtr removed;
    bool setAside = false;
    {
        std::unique_lock lock(tableLock_);
        auto it = channels_.find(id);
        // Only the channel's own entry: the number may already belong to another channel.
        if (it == channels_.end() || it->second.get() != &channel) {
            return;
        }
        removed = std::move(it->second);
        channels_.erase(it);
        // The peer may still answer an open we gave up: were the number reused, its answer
        // would reach another channel. It waits aside, outside the limit, for that answer.
        if (unanswered_.erase(id) > 0 && connected) {
            // Say channel 3 has its open posted and no answer yet, with the transport up: 3 moves
            // to abandoned_. Had the answer come, or the transport gone, no answer would be left
            // to wait for and 3 would be free at once.
            abandoned_.emplace(id, Abandoned::AWAITING_ANSWER);
            setAside = true;
        } else {
            releaseNumberLocked(id);
        }
    }
    if (setAside) {
        Log::debug(
            "Channel {} was given up before its open was answered; its number waits for "
            "the answer",
            id);
    }
}

// Settles a given-up open once the peer has answered it: confirmedRemote holds the peer's number
// for a confirmation and is empty for a refusal. False means the number was not waiting for an
// answer, and nothing was changed or sent.
bool ConnectionProtocol::answerAbandoned(std::int32_t local,
                                         std::optional<std::int32_t> confirmedRemote) {
    {
        std::unique_lock lock(tableLock_);
        auto it = abandoned_.find(local);
        if (it == abandoned_.end() || it->second != Abandoned::AWAITING_ANSWER) {
            return false;
        }
        if (confirmedRemote) {
            // The peer now has a channel of its own, so the number stays reserved until the peer's
            // CLOSE. Freed now, that CLOSE could hit the number's next owner.
            it->second = Abandoned::AWAITING_CLOSE;
        } else {
            // A refusal leaves nothing open on the peer and nothing more to wait for.
            abandoned_.erase(it);
            releaseNumberLocked(local);
        }
    }
    if (confirmedRemote) {
        Log::debug("Closing channel {} (remote {}), confirmed after its open was given up", local,
                   *confirmedRemote);
        // Posted with tableLock_ released, as the transport has a lock of its own under which it
        // stops this service.
        postMessage(std::make_shared<AbandonedChannelClose>(*confirmedRemote));
    } else {
        Log::debug("Channel {} was refused after its open was given up; its number is free", local);
    }
    return true;
}

// Ends the reservation of a given-up number after our CLOSE for it was posted. A number still
// waiting for its open's answer is left alone and gives false.
bool ConnectionProtocol::closeAbandoned(std::int32_t local) {
    std::unique_lock lock(tableLock_);
    auto it = abandoned_.find(local);
    if (it == abandoned_.end() || it->second != Abandoned::AWAITING_CLOSE) {
        return false;
    }
    abandoned_.erase(it);
    releaseNumberLocked(local);
    return true;
}

// One lock spans both searches, so the result describes a single moment: a live channel, a number
// set aside, or neither.
ConnectionProtocol::Lookup ConnectionProtocol::lookup(std::int32_t id) const {
    std::shared_lock lock(tableLock_);
    if (auto it = channels_.find(id); it != channels_.end()) {
        return {it->second, std::nullopt};
    }
    if (auto it = abandoned_.find(id); it != abandoned_.end()) {
        return {nullptr, it->second};
    }
    return {};
}

// Deals with a number that has no live channel, and returns null so that callers can pass the
// result on. A number that is unknown, or set aside with its open still unanswered, ends the
// connection, since the peer may not use a channel it has not confirmed. The text needs one {} for
// the number.
ChannelPtr ConnectionProtocol::unknownChannel(std::int32_t id, const Lookup& found,
                                              const char* unknownText) {
    // Closed by us at once: what the peer sent before our CLOSE reached it goes nowhere.
    if (found.aside == Abandoned::AWAITING_CLOSE) {
        return nullptr;
    }
    disconnect(2, "Message received for unknown channel id " + std::to_string(id));
    Log::error(unknownText, id);
    return nullptr;
}

// A plain search: a missing number gives null and leaves the connection alone, unlike getChannel.
ChannelPtr ConnectionProtocol::findChannel(std::int32_t id) const {
    std::shared_lock lock(tableLock_);
    auto it = channels_.find(id);
    return it == channels_.end() ? nullptr : it->second;
}

// On null the caller must drop the message; unknownChannel has already disconnected if that was
// called for.
ChannelPtr ConnectionProtocol::getChannel(std::int32_t id, const char* unknownText) {
    const auto found = lookup(id);
    return found.channel ? found.channel : unknownChannel(id, found, unknownText);
}

std::size_t ConnectionProtocol::channelCount() const {
    std::shared_lock lock(tableLock_);
    return channels_.size();
}

std::size_t ConnectionProtocol::abandonedCount() const {
    std::shared_lock lock(tableLock_);
    return abandoned_.size();
}

// Counts anew after the allocation failed, so the figure can be below the limit if a channel was
// freed meanwhile. With 1 open and a limit of 1 it reads "The connection has 1 channel open and
// none is free (ChannelLimit 1)".
std::string ConnectionProtocol::channelTableFullText() const {
    const std::size_t open = channelCount();
    return "The connection has " + std::to_string(open) + " channel" + (open == 1 ? "" : "s") +
           " open and none is free (ChannelLimit " + std::to_string(channelLimit_) + ")";
}

// Returns a snapshot of shared pointers, so the caller can work on the channels without
// tableLock_, and they stay alive even if freed from the table meanwhile.
std::vector<ChannelPtr> ConnectionProtocol::channels() const {
    std::shared_lock lock(tableLock_);
    std::vector<ChannelPtr> out;
    out.reserve(channels_.size());
    for (const auto& [id, channel] : channels_) {
        out.push_back(channel);
    }
    return out;
}

// ---- opening ----

void ConnectionProtocol::openChannel(const ChannelPtr& channel) {
    // Attached before it enters the table, so a thread that finds it there finds it bound to this
    // protocol.
    channel->attach(shared_from_this(), getConnection());
    bool failed = false;
    {
        // Held from numbering to posting, so that the handling of a confirmation waits here until
        // the open is either posted or undone.
        std::lock_guard lock(channel->channelLock());
        const std::int32_t id = allocateChannel(channel);
        if (id < 0) {
            Log::debug("Failed to allocate channel {}", channel->getChannelType());
            channel->getOpenFuture()->setFailureCause(std::make_exception_ptr(
                SshException(channelTableFullText(), SshException::CHANNEL_OPEN_TIMEOUT)));
            failed = true;
        } else {
            {
                std::unique_lock table(tableLock_);
                // From here until the peer answers, freeing this number sets it aside instead of
                // handing it out again.
                unanswered_.insert(id);
            }
            try {
                auto data = channel->createChannel();
                const auto& window = channel->getLocalWindow();
                postMessage(std::make_shared<ChannelOpenMessage>(
                    channel->getChannelType(), id, window.getWindowSpace(),
                    window.getMaximumPacketSize(), std::move(data)));
            } catch (const std::exception& e) {
                Log::debug("Failed to open channel {}", channel->getChannelType(), e);
                {
                    // Nothing went out: no answer will come.
                    std::unique_lock table(tableLock_);
                    unanswered_.erase(id);
                }
                // With the mark gone the number returns to the free set at once; still marked, it
                // would wait for an answer that never comes.
                freeChannel(*channel);
                failed = true;
            }
        }
    }
    if (failed) {
        // Completed only after the channel's lock is released, so nothing that done() sets off
        // runs under it. When the table was full, the cause was stored beforehand.
        channel->getOpenFuture()->done(false);
    }
}

void ConnectionProtocol::postOpenFailure(std::int32_t remoteId, std::int32_t reason,
                                         const std::string& text) {
    postMessage(std::make_shared<ChannelFailureMessage>(remoteId, reason, text));
}

// Handles the peer's open: read the fields, create a channel of the type, number it, then let it
// accept or refuse. Refusals name the peer's number, and one made after numbering must also free
// the channel.
void ConnectionProtocol::processChannelOpen(ByteArrayReader& reader) {
    const std::string type = reader.readString();
    validateField("channel type", type);
    // The peer may use all 32 bits. A number of 4294967295 is held as -1 and cast back to the same
    // bits when written, so it must not be tested for being negative.
    const auto sender = static_cast<std::int32_t>(reader.readInt());
    const UnsignedInteger32 window = reader.readUINT32();
    // Read unsigned: RFC 4254 allows packet sizes of 2^31 and more.
    const std::int64_t maxPacket = reader.readInt();
    const auto rest = reader.remaining();
    const std::vector<std::uint8_t> requestData(rest.begin(), rest.end());
    Log::debug("Received SSH_MSG_CHANNEL_OPEN channeltype={} remote={} remotepacket={} window={}",
               type, sender, maxPacket, window.longValue());
    // Checked before a channel is created, so there is nothing to undo.
    if (maxPacket < MIN_PACKET) {
        postOpenFailure(sender, ChannelOpenException::ADMINISTRATIVELY_PROHIBITED,
                        "Maximum remote packet size must be >= 4096 bytes");
        return;
    }
    ChannelPtr channel;
    try {
        channel = createChannel(type, getConnection());
    } catch (const UnsupportedChannelException&) {
        postOpenFailure(sender, ChannelOpenException::UNKNOWN_CHANNEL_TYPE,
                        "Unknown channel type " + type);
        return;
    } catch (const PermissionDeniedException&) {
        postOpenFailure(sender, ChannelOpenException::ADMINISTRATIVELY_PROHIBITED,
                        "No permission for " + type);
        return;
    } catch (const ChannelOpenException& e) {
        postOpenFailure(sender, e.getReason(), e.message().value_or("<null>"));
        return;
    }
    // A type can be unknown in two ways, by exception or by a null channel, and the peer gets the
    // same answer for both.
    if (!channel) {
        postOpenFailure(sender, ChannelOpenException::UNKNOWN_CHANNEL_TYPE,
                        "Unknown channel type " + type);
        return;
    }
    channel->attach(shared_from_this(), getConnection());
    // No entry was made in this case, so there is no number to give back.
    if (allocateChannel(channel) < 0) {
        postOpenFailure(sender, ChannelOpenException::RESOURCE_SHORTAGE,
                        "Maximum number of open channels exceeded");
        return;
    }
    // Must come before the channel is asked to open: both the confirmation and a refusal sent
    // later take the peer's number from the channel.
    channel->setRemote(sender, window, maxPacket);
    try {
        const auto response = channel->openChannel(requestData);
        sendChannelOpenConfirmation(channel, response);
    } catch (const WriteOperationRequest&) {
        // The channel answers later itself.
    } catch (const ChannelOpenException& e) {
        // Refused before it was ever open: the peer gets the failure and nothing else.
        freeChannel(*channel);
        postOpenFailure(sender, e.getReason(), e.message().value_or("<null>"));
    }
}

void ConnectionProtocol::sendChannelOpenConfirmation(const ChannelPtr& channel,
                                                     std::span<const std::uint8_t> /*data*/) {
    const auto& window = channel->getLocalWindow();
    // Built before the channel is marked open, so the callback below has only the posting left to
    // do.
    auto confirmation = std::make_shared<ChannelOpenConfirmationMessage>(
        channel->getRemoteId(), channel->getLocalId(), window.getWindowSpace(),
        window.getMaximumPacketSize());
    // Open before the confirmation leaves: the peer may send data the moment it has it, and that
    // data may be handled on the socket's thread while this one is still here.
    channel->confirmOpen([&] { postMessage(confirmation); });
}

// Refuses a peer's open that was already numbered. Such a channel was not entered in unanswered_
// by processChannelOpen, so freeChannel returns its number at once.
void ConnectionProtocol::sendChannelOpenFailure(const ChannelPtr& channel, std::int32_t reason,
                                                const std::string& description) {
    postOpenFailure(channel->getRemoteId(), reason, description);
    freeChannel(*channel);
}

// Handles the peer's acceptance of our open. Either the open still stands and the channel becomes
// usable, or it was given up and the peer's channel must be closed again; the lookup catches the
// early case and the locked block below the late one.
void ConnectionProtocol::processChannelOpenConfirmation(ByteArrayReader& reader) {
    const auto local = static_cast<std::int32_t>(reader.readInt());
    const auto found = lookup(local);
    if (!found.channel && found.aside == Abandoned::AWAITING_ANSWER) {
        // The message's next field is the peer's number, which the CLOSE has to name; the window
        // and packet size no longer matter.
        answerAbandoned(local, static_cast<std::int32_t>(reader.readInt()));
        return;
    }
    auto channel = found.channel
                       ? found.channel
                       : unknownChannel(local, found,
                                        "Channel confirmation received with invalid channel id {}");
    if (!channel) {
        return;
    }
    // A second confirmation, also of a channel that is closing, would replace the peer's
    // number and window under the data already sent on them.
    if (channel->getState() == ChannelNG::CHANNEL_OPEN || channel->hasRemote()) {
        throw IOException("Duplicate channel open confirmation for channel " +
                          std::to_string(local));
    }
    const auto remote = static_cast<std::int32_t>(reader.readInt());
    const UnsignedInteger32 window = reader.readUINT32();
    const std::int64_t maxPacket = reader.readInt();
    Log::debug(
        "Received SSH_MSG_CHANNEL_OPEN_CONFIRMATION channel={} remote={} remotepacket={} "
        "remotewindow={}",
        local, remote, maxPacket, window.longValue());
    bool givenUp;
    {
        // Under the channel's lock, which the open was posted under and a close begins under:
        // a close before this finds the open given up, one after it finds the peer's number
        // and sends its CLOSE. So the number is set here, before the lock goes: set after it, a
        // close in between would find neither and leave the peer's channel open for good.
        std::lock_guard lock(channel->channelLock());
        // Decides once, under the lock, and the rest of the method follows this value instead of
        // asking for the state again.
        givenUp = channel->getState() == ChannelNG::CHANNEL_CLOSING;
        if (!givenUp) {
            channel->setRemote(remote, window, maxPacket);
        }
        std::unique_lock table(tableLock_);
        if (!givenUp) {
            unanswered_.erase(local);
        } else if (auto it = channels_.find(local);
                   it != channels_.end() && it->second == channel) {
            // Its close not yet complete: the number is set aside now, not when it completes.
            channels_.erase(it);
            // Moving the number takes all three steps under one lock. Without the new abandoned_
            // entry, answerAbandoned below would find nothing and send no CLOSE; with the mark
            // left in place, the number would still count as unanswered.
            unanswered_.erase(local);
            abandoned_.emplace(local, Abandoned::AWAITING_ANSWER);
        }
    }
    if (givenUp) {
        channel->fail();
        // Finds the number whether freeChannel or the block above set it aside, posts the CLOSE
        // and leaves the number waiting for the peer's.
        answerAbandoned(local, remote);
        return;
    }
    if (maxPacket < MIN_PACKET) {
        // The channel exists on the peer: it is ended with CLOSE alone (an OPEN_FAILURE would
        // name a channel the peer never asked for), and our number is freed when the peer's
        // CLOSE answers.
        channel->fail();
        // The peer's number was set under the lock above, so this close has a channel to name.
        channel->close(false);
        return;
    }
    try {
        channel->confirmOpen();
    } catch (const IllegalStateException&) {
        // Closed by us since the decision above, with its CLOSE to the peer's number: the
        // close ends it; it was never open for its user.
        if (channel->getState() != ChannelNG::CHANNEL_CLOSING) {
            // In any other state the exception is not a lost race with a close and must reach the
            // caller.
            throw;
        }
        channel->fail();
    }
}

// Handles the peer's refusal of our open. No channel exists on the peer, so the number can be
// freed without an exchange of CLOSE messages, even if we gave the open up in the meantime.
void ConnectionProtocol::processChannelOpenFailure(ByteArrayReader& reader) {
    const auto local = static_cast<std::int32_t>(reader.readInt());
    const auto found = lookup(local);
    if (!found.channel && found.aside == Abandoned::AWAITING_ANSWER) {
        answerAbandoned(local, std::nullopt);
        return;
    }
    auto channel = found.channel
                       ? found.channel
                       : unknownChannel(local, found,
                                        "Channel open failure received with invalid channel id {}");
    if (!channel) {
        return;
    }
    if (channel->getState() == ChannelNG::CHANNEL_OPEN || channel->hasRemote()) {
        throw IOException(std::string("Channel open failure after channel was opened"));
    }
    const std::uint32_t code = reader.readInt();
    std::string description = reader.readString();
    // The server's text goes into errors and logs: printable and short.
    if (description.size() > 256) {
        description.resize(256);
    }
    for (char& c : description) {
        // The cast matters where char is signed: the byte C3 would be -61, count as below 0x20 and
        // be blanked. With it, bytes from 80 up stay and only control characters become spaces.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = ' ';
        }
    }
    // Stored before fail(), so the reason is in place when the open is reported as failed.
    channel->setOpenFailure(code, description);
    Log::debug("Received SSH_MSG_CHANNEL_OPEN_FAILURE channel={} reason={} {}", local, code,
               description);
    { std::lock_guard lock(channel->channelLock()); }
    {
        std::unique_lock lock(tableLock_);
        // The answer has arrived, so freeChannel below must free the number and not set it aside
        // to wait for one.
        unanswered_.erase(local);
    }
    channel->fail();
    freeChannel(*channel);
    // Given up and set aside by its close since the lookup: this refusal is the answer.
    answerAbandoned(local, std::nullopt);
    // The peer never had this channel and will send no CLOSE for it, so a close already begun on
    // our side is completed here.
    if (channel->isSentClose()) {
        channel->completeClose();
    }
}

// Opens a channel on the connection's current protocol. A service that is null or of another kind
// fails the cast and is reported as not connected; a failed open is reported through the channel's
// open future.
void openChannel(const Connection& connection, const ChannelPtr& channel) {
    auto service = connection.requireConnectionProtocol();
    auto protocol = std::dynamic_pointer_cast<ConnectionProtocol>(service);
    if (!protocol) {
        throw IllegalStateException(std::string("Not connected."));
    }
    protocol->openChannel(channel);
}

}  // namespace tarnwell::ssh
