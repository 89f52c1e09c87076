/*
 * Runs the client end of one SSH transport, from socket connect to clean-up. Bytes enter through
 * onSocketRead: identification lines come first, then binary packets, whose messages
 * processMessage either handles itself or hands to the active service. The two sides'
 * identification lines may finish in either order, and the key exchange starts once both are done.
 * Work is spread over queues for the socket, the service and events, while refsMutex_ guards the
 * shared references and atomic flags mark progress. Each way of ending the connection leads to
 * onSocketClose, whose main part runs once, stopping the service, completing the futures and
 * queueing the clean-up.
 */
#include "ssh/transport/TransportProtocol.h"

#include <iostream>
#include <utility>

#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/Event.h"
#include "ssh/common/EventCodes.h"
#include "ssh/common/EventServiceImplementation.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/common/PayloadPool.h"
#include "ssh/common/Properties.h"
#include "ssh/common/Utils.h"
#include "ssh/keys/SshPublicKey.h"
#include "ssh/transport/Connection.h"
#include "ssh/transport/ConnectionManager.h"
#include "ssh/transport/PacketTrace.h"
#include "ssh/transport/SelectorThread.h"
#include "ssh/transport/SocketConnection.h"
#include "ssh/transport/SshContext.h"
#include "ssh/transport/TransportMessages.h"

namespace tarnwell::ssh {

namespace {

// One lock for the transports of the whole process. It is held while cleanupOperations runs, so a
// slow clean-up delays those of other connections.
std::mutex cleanupMutex;

// Strips spaces and control bytes (0x20 and below) from both ends, so "SSH-2.0-x\r" becomes
// "SSH-2.0-x". The cast to unsigned char matters: where char is signed, bytes from 0x80 up would
// compare as negative and be stripped too.
std::string trimLine(std::string_view line) {
    while (!line.empty() && static_cast<unsigned char>(line.back()) <= 0x20) {
        line.remove_suffix(1);
    }
    while (!line.empty() && static_cast<unsigned char>(line.front()) <= 0x20) {
        line.remove_prefix(1);
    }
    return std::string(line);
}

}  // namespace

// Logs the outcome before handing it to the base class, so the log line precedes whatever
// completing the future sets off.
void AuthenticatedFuture::done(bool success) {
    if (success) {
        Log::debug("Authenticated connection {}", connectionId_);
    } else {
        Log::debug("Authentication failed {}", connectionId_);
    }
    AbstractRequestFuture::done(success);
}

// The context argument is moved into context_, so later initialisers read the member and not the
// parameter. Members are initialised in the order the class declares them, not the order written
// here: uuid_ must be declared before authenticatedFuture_, and context_ before keepAlive_ and
// decoder_.
TransportProtocol::TransportProtocol(std::shared_ptr<SshContext> context,
                                     std::shared_ptr<ConnectRequestFuture> connectFuture)
    : ExecutorOperationSupport("transport-protocol"),
      uuid_(Utils::randomUuid("Failed to generate a connection id")),
      context_(std::move(context)),
      connectFuture_(std::move(connectFuture)),
      started_(std::chrono::system_clock::now()),
      lastActivity_(IdleStateManager::steadyMillis()),
      lastServiceIdle_(IdleStateManager::steadyMillis()),
      disconnectFuture_(std::make_shared<DisconnectRequestFuture>()),
      authenticatedFuture_(std::make_shared<AuthenticatedFuture>(uuid_)),
      keepAlive_(std::make_shared<IgnoreMessage>(context_->getKeepAliveDataMaxLength())),
      decoder_(static_cast<std::size_t>(context_->getMaximumPacketLength())) {}

// No lock is taken here: once the last shared owner is gone, the weak references held by queued
// tasks can no longer revive the object.
TransportProtocol::~TransportProtocol() {
    // A held message's payload may be an authentication request.
    wipeSecretPayloadLocked();
}

SshContextBase& TransportProtocol::getContext() {
    return *context_;
}

// The socket and the connection entry are held weakly, so either getter may return null at any
// time. Callers take one shared pointer, test it and use that copy, rather than calling the getter
// twice.
std::shared_ptr<SocketConnection> TransportProtocol::getSocketConnection() const {
    std::lock_guard lock(refsMutex_);
    return socketConnection_.lock();
}

std::shared_ptr<Connection> TransportProtocol::getConnectionEntry() const {
    std::lock_guard lock(refsMutex_);
    return connection_.lock();
}

std::shared_ptr<SshConnection> TransportProtocol::getConnection() {
    return getConnectionEntry();
}

SocketAddress TransportProtocol::getRemoteAddress() const {
    std::lock_guard lock(refsMutex_);
    return remoteAddress_;
}

SocketAddress TransportProtocol::getLocalAddress() const {
    std::lock_guard lock(refsMutex_);
    return localAddress_;
}

void TransportProtocol::setConnection(std::shared_ptr<Connection> connection) {
    std::lock_guard lock(refsMutex_);
    connection_ = connection;
}

void TransportProtocol::setHostKey(std::shared_ptr<SshPublicKey> key) {
    std::lock_guard lock(refsMutex_);
    hostKey_ = std::move(key);
}

std::string TransportProtocol::getDisconnectReason() const {
    std::lock_guard lock(refsMutex_);
    return disconnectReason_;
}

// The first non-empty reason wins. A specific text recorded early, such as a refused
// identification line, therefore survives the general "The connection was closed" that
// onSocketClose records later.
void TransportProtocol::recordDisconnectReason(const std::string& reason) {
    std::lock_guard lock(refsMutex_);
    if (disconnectReason_.empty()) {
        disconnectReason_ = reason;
    }
}

// Several closing paths call this, and the exchange from 0 lets the first one set the time. Since
// 0 stands for "not set", a clock reading of exactly 0 is stored as 1.
void TransportProtocol::markDisconnectStarted() noexcept {
    std::chrono::system_clock::rep unset = 0;
    const auto now = std::chrono::system_clock::now().time_since_epoch().count();
    disconnectStartedAt_.compare_exchange_strong(unset, now != 0 ? now : 1);
}

// Falls back to the current time while no disconnect has begun, so events built from it still
// carry a usable start time.
std::chrono::system_clock::time_point TransportProtocol::getDisconnectStarted() const noexcept {
    const auto ticks = disconnectStartedAt_.load();
    if (ticks == 0) {
        return std::chrono::system_clock::now();
    }
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(ticks));
}

std::shared_ptr<SshPublicKey> TransportProtocol::getHostKey() const {
    std::lock_guard lock(refsMutex_);
    return hostKey_;
}

std::vector<std::uint8_t> TransportProtocol::getSessionIdentifier() const {
    std::lock_guard lock(refsMutex_);
    return sessionId_;
}

NegotiatedAlgorithms TransportProtocol::getNegotiated() const {
    std::lock_guard lock(refsMutex_);
    return negotiated_;
}

void TransportProtocol::setActiveService(std::shared_ptr<Service> service) {
    std::lock_guard lock(refsMutex_);
    activeService_ = std::move(service);
}

std::shared_ptr<Service> TransportProtocol::getActiveService() const {
    std::lock_guard lock(refsMutex_);
    return activeService_;
}

// Read without a lock: startBinaryProtocol writes the string before it sets the flag, so a thread
// that sees the flag also sees the finished string. Until then the result is empty.
std::string TransportProtocol::getRemoteIdentification() const {
    if (remoteLineAccepted_.load()) {
        return remoteIdentification_;
    }
    return {};
}

// The stored line ends in CR LF as it goes on the wire; callers get it without. The const_cast is
// there because a const method has to lock lock_.
std::string TransportProtocol::getLocalIdentification() const {
    std::lock_guard lock(const_cast<std::recursive_mutex&>(lock_));
    return trimLine(localIdentification_);
}

// The encoder and the decoder each have their own mutex, so asking for one sequence number does
// not wait for work in the other direction.
std::uint32_t TransportProtocol::getOutgoingSequence() const {
    std::lock_guard lock(outgoingMutex_);
    return encoder_.sequence();
}

std::uint32_t TransportProtocol::getIncomingSequence() const {
    std::lock_guard lock(incomingMutex_);
    return decoder_.sequence();
}

// Builds the host name in known_hosts form: "db1" with port 22 stays "db1", while port 2222 gives
// "[db1]:2222". The property drops the port from the name, so one entry then serves every port of
// that host.
std::string TransportProtocol::knownHostsName(const std::string& host, int port) {
    if (port == 22 || Properties::isTrue("tarnwell.knownHosts.disablePortValidate")) {
        return host;
    }
    return "[" + host + "]:" + std::to_string(port);
}

// Relies on the numeric order of the states: those from NEGOTIATING_PROTOCOL up to CONNECTED count
// as connected. A new state must be placed with this range in mind.
bool TransportProtocol::isConnected() {
    const int state = getState();
    return state >= NEGOTIATING_PROTOCOL && state <= CONNECTED;
}

void TransportProtocol::addSocketTask(std::shared_ptr<Runnable> task) {
    addTask(SocketConnection::IN_QUEUE, std::move(task));
}

// Runs the task on the calling thread where the queue permits, and otherwise queues it. Outside
// the CONNECTED state, or once a disconnect has begun, it is always queued, so the caller's thread
// does not run it in the middle of a set-up or a close.
void TransportProtocol::runOrAddSocketTask(std::shared_ptr<Runnable> task) {
    if (getState() != CONNECTED || disconnectStarted_.load()) {
        addTask(SocketConnection::IN_QUEUE, std::move(task));
        return;
    }
    // Marks this thread for the length of the call. Code that asks runsOneTaskOnly(), such as
    // onSocketClose, then queues its long work instead of doing it inside the task.
    const OneTaskScope oneTask;
    runOrAddTask(SocketConnection::IN_QUEUE, std::move(task));
}

// Returns false without queueing anything when the connection is not in normal use or the socket
// queue is busy. The callable is then not run and the caller has to find another way.
template <class Here>
bool TransportProtocol::runInSocketTurn(Here&& here) {
    if (getState() != CONNECTED || disconnectStarted_.load()) {
        return false;
    }
    const OneTaskScope oneTask;
    return runIfIdle(SocketConnection::IN_QUEUE, std::forward<Here>(here));
}

bool TransportProtocol::runSocketTaskIfIdle(const std::shared_ptr<Runnable>& task) {
    return runInSocketTurn([&] { task->run(); });
}

// Lets a thread that waits for input read the socket itself. False means that no pumping took
// place and the caller must wait in the ordinary way. It is refused inside another one-task scope,
// while a message is deferred, on the selector thread, and when the socket or its connection is
// gone.
bool TransportProtocol::pumpInput(std::chrono::milliseconds wait,
                                  const std::function<PumpWant(std::size_t&)>& want,
                                  const std::function<void()>& atEnd,
                                  const std::shared_ptr<WakeSignal>& signal) {
    // A pump's own thread runs in a one-task scope, so a pump never nests.
    if (ExecutorOperationSupport::runsOneTaskOnly() || hasDeferredInput()) {
        return false;
    }
    auto socket = getSocketConnection();
    if (!socket || socket->isSelectorThread()) {
        return false;
    }
    auto connection = socket->getConnection();
    if (!connection) {
        return false;
    }
    return runInSocketTurn([&] {
        ConnectionBindingScope bind(connection);
        socket->pumpClaimed(wait, want, signal, atEnd);
    });
}

// A deferred message stops counting once the transport is DISCONNECTED, so nobody holds back for
// input that will no longer be handled.
bool TransportProtocol::hasDeferredInput() {
    return messageDeferred_.load(std::memory_order_acquire) && getState() != DISCONNECTED;
}

// ---------------------------------------------------------------------------------------------
// Connect and identification

void TransportProtocol::onSocketConnect(const std::shared_ptr<SocketConnection>& connection) {
    {
        // The addresses are copied so that they can still be logged after the socket object has
        // gone. The selector thread is kept because resetIdleState and onSocketClose need its idle
        // list.
        std::lock_guard lock(refsMutex_);
        socketConnection_ = connection;
        selectorThread_ = connection->getSelectorThread();
        remoteAddress_ = connection->getRemoteAddress();
        localAddress_ = connection->getLocalAddress();
    }
    Log::info("Connnection created {} on interface {}", connection->getRemoteAddress().toString(),
              connection->getLocalAddress().toString());
    connection->getIdleStates().registerListener(shared_from_this());
    // A failed registration is logged and not rethrown. What counts is the check after it: without
    // a connection entry the socket is closed and no identification is sent.
    try {
        onConnected();
    } catch (const std::exception& e) {
        Log::error("Failed to register the connection", e);
    }
    if (!getConnectionEntry()) {
        connection->closeConnection(true);
        return;
    }
    startProtocol();
}

// Registers with the manager unless a connection has already been set, so an entry given through
// setConnection beforehand is kept.
void TransportProtocol::onConnected() {
    if (getConnectionEntry()) {
        return;
    }
    setConnection(
        ConnectionManager::getOrCreate("client")->registerTransport(shared_from_this(), context_));
}

// Does nothing once our line has been written. EVENT_CONNECTED fires before the line is posted, so
// its listeners run ahead of any protocol traffic from this side.
void TransportProtocol::startProtocol() {
    if (localLineWritten_.load()) {
        return;
    }
    auto connection = getConnectionEntry();
    Event event(getConnectionEntry(), EventCodes::EVENT_CONNECTED, true);
    event.addAttribute(std::string(EventAttributes::CONNECTION), connection);
    event.addAttribute(std::string(EventAttributes::OP_STARTED), started_);
    event.addAttribute(std::string(EventAttributes::OP_FINISHED), std::chrono::system_clock::now());
    EventServiceImplementation::getInstance().fireEvent(event);
    {
        std::lock_guard lock(lock_);
        localIdentification_ = "SSH-2.0-" + context_->getSoftwareVersionComments() + "\r\n";
    }
    sendLocalIdentification();
}

// Called from startProtocol and again when the server's line arrives, whichever comes first;
// localLinePosted_, tested and set under lock_, makes sure the line is posted once. The posting
// itself happens after the lock is released.
void TransportProtocol::sendLocalIdentification() {
    SshMessagePtr message;
    {
        std::lock_guard lock(lock_);
        if (localLinePosted_) {
            return;
        }
        localLinePosted_ = true;
        // The bare prefix means startProtocol has not filled in the line, since what it builds
        // always ends in CR LF. The full line is then built here.
        if (localIdentification_ == "SSH-2.0-") {
            localIdentification_ = "SSH-2.0-" + context_->getSoftwareVersionComments() + "\r\n";
        }
        message = std::make_shared<IdentificationMessage>(weak_from_this(), localIdentification_);
        // Holds a plain address and no ownership: the message lives as long as its shared pointers
        // do, so this value must not be used to keep it or reach into it later.
        identificationMessage_.store(message.get());
    }
    postMessage(std::move(message));
}

// The other half of the handshake in negotiateProtocol. Each side sets its own flag before it
// reads the other's, so whichever finishes second sees both set and starts the key exchange, and
// neither can leave it to the other.
void TransportProtocol::localIdentificationWritten() {
    localLineWritten_.store(true);
    if (remoteLineAccepted_.load()) {
        sendKeyExchangeInit();
    }
}

// Collects one line at a time in remoteLine_, which outlives the call, so a line split over
// several reads is joined up. Lines that do not start with "SSH-" are counted and dropped, as a
// server may send text before its identification.
void TransportProtocol::negotiateProtocol(ByteBuffer& buffer) {
    while (buffer.hasRemaining() && getState() == NEGOTIATING_PROTOCOL && !remoteLineAccepted_) {
        const std::uint8_t byte = buffer.get();
        if (byte == '\n') {
            if (remoteLine_.rfind("SSH-", 0) == 0) {
                if (!startBinaryProtocol()) {
                    return;
                }
                if (localLineWritten_.load()) {
                    sendKeyExchangeInit();
                }
                // Leaves the loop with the bytes after the newline still in the buffer. A server
                // may send its first packet together with its line, and those bytes go to
                // processBinaryPackets below.
                break;
            }
            // A line before the identification: bounded in count and bytes, so a peer cannot
            // keep the connection in this state with an endless banner.
            if (++preBannerLines_ > MAX_PRE_BANNER_LINES) {
                Log::warn("Remote sent more than {} lines before its identification from {}",
                          MAX_PRE_BANNER_LINES, getRemoteAddress().toString());
                identificationRefused("The server sent more than " +
                                      std::to_string(MAX_PRE_BANNER_LINES) +
                                      " lines before its identification line");
                return;
            }
            remoteLine_.clear();
            continue;
        }
        // Tested before the byte is added, so a line of exactly the maximum length passes if a
        // newline comes next; one more byte ends the connection. A trailing CR counts towards the
        // length.
        if (remoteLine_.size() >= MAX_IDENTIFICATION_LINE) {
            Log::warn("Remote identification line exceeded maximum length {} from {}",
                      MAX_IDENTIFICATION_LINE, getRemoteAddress().toString());
            identificationRefused("The server sent a line longer than " +
                                  std::to_string(MAX_IDENTIFICATION_LINE) +
                                  " bytes before or as its identification line");
            return;
        }
        // Counts over all lines together, including the identification line itself but not the
        // newlines. The per-line limit alone would still allow many long lines.
        if (++preBannerBytes_ > MAX_PRE_BANNER_BYTES) {
            Log::warn("Remote sent more than {} bytes before its identification from {}",
                      MAX_PRE_BANNER_BYTES, getRemoteAddress().toString());
            identificationRefused("The server sent more than " +
                                  std::to_string(MAX_PRE_BANNER_BYTES) +
                                  " bytes before its identification line");
            return;
        }
        remoteLine_.push_back(static_cast<char>(byte));
    }
    if (remoteLineAccepted_.load() && buffer.hasRemaining()) {
        processBinaryPackets(buffer);
    }
}

// The order matters: the reason and the future's cause are stored before kill(), because
// onSocketClose fills in general texts where it finds none.
void TransportProtocol::identificationRefused(const std::string& why) {
    recordDisconnectReason(why);
    failConnectFuture(
        std::make_exception_ptr(SshException(why, SshException::PROTOCOL_VIOLATION)));
    kill();
}

// Judges the completed line and returns whether binary packets may follow. On false the connect
// future has failed and the transport is already killed, so the caller must stop reading.
bool TransportProtocol::startBinaryProtocol() {
    const std::string line = trimLine(remoteLine_);
    const auto remote = getRemoteAddress();
    Log::info("Connnection {}:{} identifies itself as {}", remote.host(), remote.port(), line);
    // Our line goes out even if the server's version is then refused; if it was posted earlier,
    // this call does nothing.
    sendLocalIdentification();
    // "SSH-1.99-" is how a server says that it speaks both protocol 2.0 and the older version 1,
    // so it is accepted like 2.0.
    if (line.rfind("SSH-2.0-", 0) == 0 || line.rfind("SSH-1.99-", 0) == 0) {
        Log::debug("Remote client version OK");
        // Must come before the flag is set: getRemoteIdentification reads the string without a
        // lock once the flag is true.
        remoteIdentification_ = line;
        remoteLineAccepted_.store(true);
        Event event(getConnectionEntry(), EventCodes::EVENT_NEGOTIATED_PROTOCOL, true);
        event.addAttribute(std::string(EventAttributes::CONNECTION), getConnectionEntry());
        event.addAttribute(std::string(EventAttributes::OP_STARTED), started_);
        event.addAttribute(std::string(EventAttributes::OP_FINISHED),
                           std::chrono::system_clock::now());
        EventServiceImplementation::getInstance().fireEvent(event);
        return true;
    }
    Log::debug("Remote client reported an invalid protocol version!");
    failConnectFuture(std::make_exception_ptr(
        SshException("The server does not speak SSH 2.0", SshException::PROTOCOL_VIOLATION)));
    kill();
    return false;
}

// Routes bytes by state. The state can still be NEGOTIATING_PROTOCOL after the server's line was
// accepted, hence the extra test on the flag. In any other state the bytes are ignored.
bool TransportProtocol::onSocketRead(ByteBuffer& buffer) {
    try {
        Log::trace("Processing APPLICATION READ data");
        switch (getState()) {
            case NEGOTIATING_PROTOCOL:
                if (!remoteLineAccepted_.load()) {
                    negotiateProtocol(buffer);
                    return false;
                }
                processBinaryPackets(buffer);
                return false;
            case PERFORMING_KEYEXCHANGE:
            case CONNECTED:
                processBinaryPackets(buffer);
                return false;
            default:
                return false;
        }
    } catch (const std::exception& e) {
        // An exception from parsing ends the connection. The cause is set here and the future is
        // completed by onSocketClose, which keeps a cause that is already there.
        connectFuture_->setFailureCause(std::current_exception());
        recordDisconnectReason(e.what());
        Log::info("Read error from {} {}", getRemoteAddress().host(), std::string(e.what()));
        Log::debug("Connection closed on socket read", e);
        kill();
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Dispatch

void TransportProtocol::processMessage(std::span<const std::uint8_t> payload,
                                       std::uint32_t sequence) {
    // Once a disconnect has begun, nothing the peer sends counts any more: a running call
    // must not take late data or a CLOSE after a protocol error for a clean end.
    if (disconnectStarted_.load()) {
        return;
    }
    resetIdleState();
    if (payload.empty()) {
        throw IOException(std::string("Invalid transport protocol message"));
    }
    // Read as a signed byte, so a number from 128 up turns negative (200 becomes -56) and matches
    // none of the cases or ranges below. handOverToService reads the byte again as unsigned.
    const int id = static_cast<int8_t>(payload[0]);
    if (Log::isTraceEnabled()) {
        Log::raw(Log::Level::TRACE, packetTrace(payload, false), true);
        Log::debug("Processing transport protocol message id {}", id);
    }
    // Until its first NEWKEYS, a strict peer may send only the exchange's own messages;
    // anything else is refused unprocessed (the prefix-truncation defence).
    if (strictKex_.load() && !newKeysEverReceived_.load() && id != 1 && id != 20 &&
        id != 21 && !(id >= 30 && id <= 49)) {
        disconnect(PROTOCOL_ERROR, "Strict KEX mode encountered a message that is not permitted "
                                   "at this time");
        return;
    }
    switch (id) {
        case 1:
            receivedDisconnect(payload);
            return;
        case 2:
            checkStrictKex();
            Log::debug("Received SSH_MSG_IGNORE");
            return;
        case 3:
            checkStrictKex();
            // Five bytes are the message number and the four-byte sequence number that follows it;
            // a shorter message is accepted without being logged.
            if (Log::isDebugEnabled() && payload.size() >= 5) {
                Log::debug("Received SSH_MSG_UNIMPLEMENTED for sequence {}",
                           ByteArrayReader::readInt(payload, 1));
            }
            if (Properties::isTrue("tarnwell.failOnUnimplemented")) {
                throw IllegalStateException(
                    std::string("SSH_MSG_UNIMPLEMENTED message returned by remote"));
            }
            return;
        case 4:
            checkStrictKex();
            Log::debug("Received SSH_MSG_DEBUG");
            return;
        case 7:
            checkStrictKex();
            Log::debug("Received SSH_MSG_EXT_INFO");
            processExtensionInfo(payload);
            return;
        case 20: {
            Log::debug("Received SSH_MSG_KEX_INIT");
            // A KEXINIT is welcome when no exchange is running, where it starts a re-key, or when
            // the answer to ours is due. In any other phase it would restart an exchange half way
            // through.
            const auto phase = kexState_.phase();
            if (phase == KeyExchangeState::Phase::IDLE ||
                phase == KeyExchangeState::Phase::EXPECT_KEX_INIT) {
                performKeyExchange(payload, sequence);
            } else {
                disconnect(PROTOCOL_ERROR, "Unexpected or duplicate SSH_MSG_KEX_INIT");
            }
            return;
        }
        case 21:
            processNewKeys();
            return;
        default:
            break;
    }
    if (id >= 30 && id <= 49) {
        processKeyExchangeMessage(id, payload);
        return;
    }
    // This message is not used up here: after the switch of compression it goes on to the service,
    // which has its own handling to do. The mutex is the one that guards the decoder.
    if (id == 52) {
        // The server compresses the packet right after USERAUTH_SUCCESS: start inflating
        // before that packet is decoded.
        std::lock_guard lock(incomingMutex_);
        if (deferredIncomingCompression_) {
            Log::debug("Post-auth incoming {} compression enabled",
                       deferredIncomingCompression_->getAlgorithm());
            decoder_.setCompression(std::move(deferredIncomingCompression_));
            authenticated_.store(true);
        }
    }
    // A hook for further transport messages; the version in this file claims none, so the message
    // moves on.
    if (processTransportMessage(id, payload)) {
        return;
    }
    if (getState() == PERFORMING_KEYEXCHANGE && keyExchange_ &&
        keyExchange_->processMessage(payload)) {
        return;
    }
    handOverToService(payload, sequence);
}

bool TransportProtocol::processTransportMessage(int, std::span<const std::uint8_t>) {
    return false;
}

namespace {
// Channel replies and state changes: they complete requests and wake waiters; closes, which run
// listeners, are handed on to a pool thread by the channel itself.
bool channelControlInPlace(int id) {
    return id == 91 || id == 92 || (id >= 96 && id <= 100);
}
}  // namespace

// Chooses between running the message on this thread and queueing it. The payload is a view that
// belongs to the caller and is good only during this call, so whatever is queued must own a copy.
// Without a connection entry the message is dropped.
void TransportProtocol::handOverToService(std::span<const std::uint8_t> payload,
                                          std::uint32_t sequence) {
    auto connection = getConnectionEntry();
    if (!connection) {
        return;
    }
    Log::trace("Posting mesage id {} to active service for processing", int{payload[0]});
    const int id = payload[0];
    // Captures by reference, so it may run only before this method returns. The queued variants
    // below carry their own data instead.
    auto here = [&] {
        ConnectionBindingScope bind(connection);
        deliverViewToService(payload, sequence);
    };
    if (id < 93 || id > 95) {
        // The service keeps what it is given: a message that waits gets a copy of its own.
        auto owningTask = [&] {
            std::vector<std::uint8_t> copy(payload.begin(), payload.end());
            return std::make_shared<ConnectionTaskWrapper>(
                connection,
                [weak = weak_from_this(), message = std::move(copy), sequence]() mutable {
                    if (auto self = weak.lock()) {
                        self->deliverToService(std::move(message), sequence);
                    }
                });
        };
        if (ExecutorOperationSupport::runsOneTaskOnly() && channelControlInPlace(id)) {
            // Read on the selector thread or by a reader waiting on the socket: handled here when
            // the queue is idle, saving the hand-off to a pool thread that would only complete
            // and wake.
            runOrAddTask(ACTIVE_SERVICE_IN, here, owningTask);
            return;
        }
        // Reached for the remaining messages, for example a channel open (90), and for control
        // messages read by an ordinary thread.
        addTask(ACTIVE_SERVICE_IN, owningTask());
        return;
    }
    // Window adjustments and channel data only move bytes between buffers: when the service
    // queue is idle this read thread runs them itself, reading the packet in place; only a
    // message that must wait its turn is copied (into a pooled buffer).
    runOrAddTask(ACTIVE_SERVICE_IN, here, [&] {
        auto task = [weak = weak_from_this(), bytes = PayloadPool::shared().copyOf(payload),
                     sequence]() mutable {
            if (auto self = weak.lock()) {
                // Data that must queue again at its channel takes this copy along.
                Service::LentPayload lend(bytes);
                self->deliverViewToService(bytes.view(), sequence);
            }
        };
        // The task's type is that of the lambda itself, so the move-only or pooled buffer it
        // captured is moved along and not copied again.
        return std::make_shared<OwningConnectionTask<decltype(task)>>(connection, std::move(task));
    });
}

// The shared frame for both delivery forms. If there is no service, or the service returns false,
// the peer gets an UNIMPLEMENTED reply with its sequence number. An IOException or SshException
// from the service becomes a protocol error that disconnects; other exceptions go on to the
// caller. The message must not be empty, as its first byte is the number.
template <class Process>
void TransportProtocol::deliverWith(int id, std::uint32_t sequence, Process&& process) {
    // Nothing is processed once our DISCONNECT has begun.
    if (isDisconnecting()) {
        return;
    }
    Log::trace("Processing active service message id {}", id);
    try {
        auto service = getActiveService();
        if (service && process(*service)) {
            return;
        }
        Log::debug("Unimplemented Message id={}", id);
        postMessage(std::make_shared<UnimplementedMessage>(sequence));
    } catch (const IOException& e) {
        disconnect(PROTOCOL_ERROR, e.what());
    } catch (const SshException& e) {
        disconnect(PROTOCOL_ERROR, e.what());
    }
}

void TransportProtocol::deliverToService(std::vector<std::uint8_t>&& message,
                                         std::uint32_t sequence) {
    // The number is read before the message is given away: the lambda holds a reference and moves
    // the vector only when deliverWith calls it.
    deliverWith(message[0], sequence,
                [&](Service& service) { return service.processMessage(std::move(message)); });
}

void TransportProtocol::deliverViewToService(std::span<const std::uint8_t> message,
                                             std::uint32_t sequence) {
    deliverWith(message[0], sequence,
                [&](Service& service) { return service.processMessageView(message); });
}

// The payload is the message number, a four-byte reason code, which is skipped, and a description.
// If it is cut short the description stays empty and the close goes ahead as usual.
void TransportProtocol::receivedDisconnect(std::span<const std::uint8_t> payload) {
    std::string description;
    try {
        ByteArrayReader reader(payload);
        reader.read();
        reader.readInt();
        description = reader.readString();
    } catch (const Exception&) {
        description = "";
    }
    Log::debug("Recieved SSH_MSG_DISCONNECT {}", description);
    recordDisconnectReason("The server disconnected: " + description);
    // Setting the flag stops later messages in processMessage and also makes our own disconnect()
    // return at once, so no DISCONNECT is sent in reply.
    markDisconnectStarted();
    disconnectStarted_.store(true);
    if (!connectFuture_->isDone() && !connectFuture_->getFailureCause()) {
        connectFuture_->setFailureCause(std::make_exception_ptr(SshException(
            "The server disconnected: " + description, SshException::CONNECTION_CLOSED)));
    }
    if (auto connection = getConnectionEntry()) {
        auto self = shared_from_this();
        // Queued before kill(), so this event enters the EVENTS queue ahead of the clean-up that
        // onSocketClose adds. The task holds the transport strongly, as it needs the start time
        // later.
        addTask(EVENTS, std::make_shared<ConnectionTaskWrapper>(connection, [self, connection,
                                                                            description] {
                    Event event(connection, EventCodes::EVENT_RECEIVED_DISCONNECT, true);
                    event.addAttribute(std::string(EventAttributes::REASON), description);
                    event.addAttribute(std::string(EventAttributes::CONNECTION), connection);
                    event.addAttribute(std::string(EventAttributes::OP_STARTED),
                                       self->getDisconnectStarted());
                    event.addAttribute(std::string(EventAttributes::OP_FINISHED),
                                       std::chrono::system_clock::now());
                    EventServiceImplementation::getInstance().fireEvent(event);
                }));
    }
    kill();
}

// ---------------------------------------------------------------------------------------------
// Idle, disconnect and close

void TransportProtocol::resetIdleState() {
    Log::trace("Resetting idle state");
    lastActivity_.store(now(), std::memory_order_release);
    std::shared_ptr<SelectorThread> thread;
    {
        std::lock_guard lock(refsMutex_);
        thread = selectorThread_;
    }
    if (thread && context_->getIdleConnectionTimeout() >= 1) {
        thread->getIdleStates().reset(this);
    }
}

// Counts callers blocked on a channel. While the count is above zero, idle() does not apply the
// connected limit; the authentication limit and the keep-alives go on as before.
void TransportProtocol::channelWaitStarted() noexcept {
    channelWaits_.fetch_add(1, std::memory_order_acq_rel);
}

void TransportProtocol::channelWaitEnded() noexcept {
    // The clock first: an idle check that sees no waiter also sees the restarted clock.
    lastActivity_.store(now(), std::memory_order_release);
    channelWaits_.fetch_sub(1, std::memory_order_acq_rel);
}

// Returns true once the transport is closed or this call has begun a disconnect; otherwise the
// service's own idle() decides when its interval is due. The count of waiters is read before the
// time stamp, to match the order in channelWaitEnded.
bool TransportProtocol::idle() {
    if (getState() == DISCONNECTED) {
        return true;
    }
    const bool channelWaiting = channelWaits_.load(std::memory_order_acquire) > 0;
    const std::int64_t current = now();
    // Whole seconds, rounded down, compared with "greater than": with a limit of 30, an idle time
    // of 30,999 ms gives 30 and passes, and the limit takes effect from 31,000 ms.
    const std::int64_t idleSeconds = (current - getLastActivity()) / 1000;
    const int authLimit = context_->getIdleAuthenticationTimeout();
    // Unauthenticated until a service is active: a connection stalled between the key
    // exchange and SERVICE_ACCEPT would otherwise wait for the much longer connected limit.
    const bool unauthenticated = !firstExchangeCompleted_.load() || !getActiveService();
    if (unauthenticated && authLimit >= 1 && idleSeconds > authLimit) {
        Log::debug("Idle time of {} seconds exceeded threshold of {} seconds", idleSeconds,
                   authLimit);
        disconnect(BY_APPLICATION, "Remote exceeded idle timeout of " + std::to_string(authLimit) +
                                       " seconds for unauthenticated connections");
        return true;
    }
    const int connectionLimit = context_->getIdleConnectionTimeout();
    if (getState() == CONNECTED && !channelWaiting && connectionLimit >= 1 &&
        idleSeconds > connectionLimit) {
        Log::debug("Idle time of {} seconds exceeded threshold of {} seconds", idleSeconds,
                   connectionLimit);
        disconnect(BY_APPLICATION, "Remote exceeded idle timeout of " +
                                       std::to_string(connectionLimit) +
                                       " seconds for authenticated connections");
        return true;
    }
    const int interval = context_->getKeepAliveInterval();
    if ((getState() == PERFORMING_KEYEXCHANGE || getState() == CONNECTED) &&
        context_->getSendIgnorePacketOnIdle() && interval >= 1 && idleSeconds > interval) {
        const std::int64_t last = lastKeepAlive_.load();
        // Zero means that no keep-alive was sent yet, and interval + 1 makes the first one due at
        // once: with an interval of 10 it gives 11, which exceeds 10. Later ones must also be more
        // than the interval apart, even if the peer stays silent.
        const std::int64_t since = last == 0 ? interval + 1 : (current - last) / 1000;
        if (since > interval) {
            postMessage(keepAlive_);
            lastKeepAlive_.store(current);
        }
    }
    if (auto service = getActiveService()) {
        const int serviceLimit = service->getIdleTimeoutSeconds();
        // Measured from the last time the service was asked, not from the last traffic, so a busy
        // connection calls the service's idle() just as regularly.
        if (serviceLimit >= 1 && (current - lastServiceIdle_.load()) / 1000 >= serviceLimit) {
            lastServiceIdle_.store(current);
            return service->idle();
        }
    }
    return false;
}

// Ends the connection from our side with a DISCONNECT message. The exchange on disconnectStarted_
// lets one caller through; later calls return at once, and processMessage stops taking input from
// that moment.
void TransportProtocol::disconnect(int reason, const std::string& description) {
    const std::string text = description.empty() ? std::string("Failure") : description;
    if (disconnectStarted_.exchange(true) || getState() == DISCONNECTED) {
        return;
    }
    markDisconnectStarted();
    Log::info("Disconnect {} {}", getRemoteAddress().host(), text);
    recordDisconnectReason(text);
    // A connect still waiting learns why the connection ends.
    if (!connectFuture_->isDone() && !connectFuture_->getFailureCause()) {
        connectFuture_->setFailureCause(std::make_exception_ptr(SshException(
            text, reason == BY_APPLICATION ? SshException::CONNECTION_CLOSED
                                           : SshException::PROTOCOL_VIOLATION)));
    }
    if (!remoteLineAccepted_.load() || !localLineWritten_.load()) {
        // Before the identification exchange is over a message could only go out unframed.
        kill();
        return;
    }
    {
        std::lock_guard lock(outgoingMutex_);
        auto message = std::make_shared<DisconnectMessage>(weak_from_this(), reason, text);
        // Set under the same lock as the queue change, so code holding outgoingMutex_ never sees
        // the message queued without the flag.
        disconnectQueued_ = true;
        if (getState() == PERFORMING_KEYEXCHANGE && firstExchangeCompleted_.load()) {
            // A re-key holds the queue back, perhaps for ever: the DISCONNECT passes it.
            kexQueue_.push_front(std::move(message));
        } else {
            // After what is already queued (EOF, CLOSE, window adjusts, replies).
            outgoingQueue_.push_back(std::move(message));
        }
    }
    if (auto socket = getSocketConnection()) {
        // Queueing alone sends nothing; this asks the socket for a write turn.
        socket->flagWrite();
    }
    // Whatever happens to the write (a peer that stopped reading), the socket closes in time.
    std::weak_ptr<TransportProtocol> weak = weak_from_this();
    // The waiting task shares the future but holds the transport weakly, so the wait does not keep
    // a finished transport alive. onSocketClose completes the future and thereby ends the wait
    // early.
    auto future = disconnectFuture_;
    try {
        context_->getExecutorService()->submit([weak, future] {
            future->waitFor(std::chrono::milliseconds(DISCONNECT_WRITE_BOUND_MS));
            if (!future->isDone()) {
                if (auto self = weak.lock()) {
                    Log::debug("SSH_MSG_DISCONNECT not written within {} ms; closing",
                               DISCONNECT_WRITE_BOUND_MS);
                    self->kill();
                }
            }
        });
    } catch (const std::exception&) {
        // With no executor to watch the time there would be no limit on the write, so the
        // connection is closed at once.
        kill();
    }
}

void TransportProtocol::closeAfterDisconnect() {
    if (auto socket = getSocketConnection()) {
        socket->closeConnection(true);
    }
    onSocketClose();
}

// Closes without sending anything. onSocketClose is called even when the socket object has gone,
// so the futures and the service are still settled. Repeated calls do no harm, because
// closeHandled_ stops the second pass.
void TransportProtocol::kill() {
    if (auto socket = getSocketConnection()) {
        socket->closeConnection(true);
    }
    onSocketClose();
}

// Keeps the first cause: a later, more general failure does not replace it. The cause is set
// before done(false), so a woken waiter finds it in place.
void TransportProtocol::failConnectFuture(std::exception_ptr cause) {
    if (connectFuture_->isDone()) {
        return;
    }
    if (cause && !connectFuture_->getFailureCause()) {
        connectFuture_->setFailureCause(cause);
    }
    connectFuture_->done(false);
}

// The single place where the end of the connection is carried out, in this order: state and idle
// list under lock_, then the service, then the futures, and last the event and clean-up on the
// EVENTS queue.
void TransportProtocol::onSocketClose() {
    if (ExecutorOperationSupport::runsOneTaskOnly()) {
        // On the selector thread (the stream ended, a read failed, our DISCONNECT was written):
        // the close's listeners may wait, so the socket queue runs it next, after what this
        // event already queued.
        if (auto connection = getConnectionEntry()) {
            try {
                // The queued task holds the transport strongly until it has run. If queueing
                // fails, or there is no connection entry, the close is carried out on this thread
                // after all.
                addTask(SocketConnection::IN_QUEUE,
                        std::make_shared<ConnectionTaskWrapper>(
                            connection, [self = shared_from_this()] { self->onSocketClose(); }));
                return;
            } catch (const std::exception& e) {
                Log::debug("Closing the transport here: {}", std::string(e.what()));
            }
        }
    }
    std::shared_ptr<Service> service;
    {
        std::lock_guard lock(lock_);
        // Tested and set under lock_: the first caller does the work and everyone after it
        // returns, whether from kill(), the socket or the queued call above.
        if (closeHandled_.exchange(true, std::memory_order_acq_rel)) {
            return;
        }
        markDisconnectStarted();
        disconnectStarted_.store(true);
        // Takes effect only if nothing more exact was recorded before.
        recordDisconnectReason("The connection was closed");
        Log::info("Connection closed {}", getRemoteAddress().host());
        Log::debug("Performing internal disconnect {}", uuid_);
        setState(DISCONNECTED);
        std::shared_ptr<SelectorThread> thread;
        {
            // refsMutex_ is taken while lock_ is held. Code that holds refsMutex_ must therefore
            // not go on to take lock_, or two threads could block each other.
            std::lock_guard refs(refsMutex_);
            thread = selectorThread_;
            service = activeService_;
        }
        if (thread) {
            thread->getIdleStates().remove(this);
        }
        onClosing();
    }
    // Works on the pointer copied above, with both locks released, as stopping the service may run
    // code that calls back into the transport. A failure is logged so that the futures below are
    // still completed.
    if (service) {
        Log::debug("Stopping the active service");
        try {
            service->stop();
        } catch (const std::exception& e) {
            Log::debug("The active service failed to stop", e);
        }
    }
    // Completed outside the transport's lock: their listeners may wait on other threads. A
    // connect that never got as far as success fails now instead of waiting out its time-out.
    disconnectFuture_->done(true);
    if (!connectFuture_->isDone()) {
        // A cause set earlier, by a read error or by disconnect() for example, is kept; the
        // general text fills the gap otherwise.
        if (!connectFuture_->getFailureCause()) {
            connectFuture_->setFailureCause(std::make_exception_ptr(
                SshException("The connection was closed", SshException::CONNECTION_CLOSED)));
        }
        connectFuture_->done(false);
    }
    if (!authenticatedFuture_->isDone()) {
        authenticatedFuture_->done(false);
    }
    Log::debug("Logging off user");
    Log::debug("Submitting transport cleanup to executor service");
    auto connection = getConnectionEntry();
    // The event, disconnected() and onDisconnected() all work through the connection entry, so
    // without one the close ends here.
    if (!connection) {
        return;
    }
    auto self = shared_from_this();
    // Passed to cleanupOperations as the final step. It holds the transport and the connection
    // strongly, so both outlive the queue. The event fires before onDisconnected() unregisters the
    // transport.
    auto notify = std::make_shared<ConnectionTaskWrapper>(connection, [self, connection] {
        Event event(connection, EventCodes::EVENT_DISCONNECTED, true);
        event.addAttribute(std::string(EventAttributes::CONNECTION), connection);
        event.addAttribute(std::string(EventAttributes::OP_STARTED), self->getDisconnectStarted());
        event.addAttribute(std::string(EventAttributes::OP_FINISHED),
                           std::chrono::system_clock::now());
        EventServiceImplementation::getInstance().fireEvent(event);
        self->disconnected();
        self->onDisconnected();
    });
    try {
        addTask(EVENTS, std::make_shared<ConnectionTaskWrapper>(connection, [self, notify] {
                    // Clean-ups of different connections do not overlap.
                    std::lock_guard cleanup(cleanupMutex);
                    self->cleanupOperations(notify);
                }));
    } catch (const std::exception& e) {
        Log::debug("Could not queue the transport clean-up", e);
    }
}

// Uses the same manager name, "client", as onConnected; the two must match, or the transport would
// stay registered. A manager that no longer exists is passed over.
void TransportProtocol::onDisconnected() {
    if (auto manager = ConnectionManager::getInstance("client")) {
        manager->unregisterTransport(*this);
    }
}

}  // namespace tarnwell::ssh
