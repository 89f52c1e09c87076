#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/ExecutorOperationSupport.h"
#include "ssh/common/WakeSignal.h"
#include "ssh/common/RequestFuture.h"
#include "ssh/transport/ConnectRequestFuture.h"
#include "ssh/transport/IdleStateManager.h"
#include "ssh/transport/KeyExchangeState.h"
#include "ssh/transport/PacketCodec.h"
#include "ssh/transport/ProtocolEngine.h"
#include "ssh/transport/Service.h"
#include "ssh/transport/SocketChannel.h"
#include "ssh/transport/SshKeyExchange.h"
#include "ssh/transport/SshMessage.h"

namespace tarnwell::ssh {

class Connection;
class IgnoreMessage;
class SelectorThread;
class SshContext;
class SshPublicKey;
class TransportProtocol;

// Completed with success when the transport has closed.
class DisconnectRequestFuture : public AbstractRequestFuture {};

// Completed when the connection authenticates (true) or is lost first (false).
class AuthenticatedFuture : public AbstractRequestFuture {
  public:
    explicit AuthenticatedFuture(std::string connectionId)
        : connectionId_(std::move(connectionId)) {}
    void done(bool success) override;

  private:
    const std::string connectionId_;
};

// The names chosen by one key exchange ("<implicit>" for the MAC of a direction whose cipher
// authenticates itself).
struct NegotiatedAlgorithms {
    std::string keyExchange;
    std::string publicKey;
    std::string cipherCS;
    std::string cipherSC;
    std::string macCS;
    std::string macSC;
    std::string compressionCS;
    std::string compressionSC;
};

// The SSH transport (RFC 4253) of one TCP connection: identification lines, the binary packet
// protocol, algorithm negotiation, key exchange and re-keying, dispatch to the active service,
// idle checks, keep-alive and close.
//
// Threads and locks:
// - The engine drives onSocketRead/onSocketWrite/completedWrite on the connection's ordered
//   socket queue, one at a time, with the socket connection's lock held. Decoding, dispatch of
//   transport and key-exchange messages, NEWKEYS handling and the host-key check run there.
// - postMessage, disconnect and kill may be called from any thread. postMessage takes only the
//   outgoing lock for the append and asks the socket for a write; it never writes itself.
// - Service messages (id 50 and above, and the ids nothing else takes) run on the ordered queue
//   "TransportProtocol.activeService.in", one at a time in arrival order.
// - Lock order: socket connection, then outgoing lock (encoder, queues, counters); socket
//   connection, then incoming lock (decoder); a key exchange's mutex() before either; the
//   KeyExchangeState lock is always last. Listeners and futures are called outside them.
//
// The packet layer is a PacketEncoder/PacketDecoder pair (bytes in, bytes out): the transport
// only feeds them the engine's buffers, decrypting in place where a whole packet is present.
class TransportProtocol : public ExecutorOperationSupport,
                          public ProtocolEngine,
                          public IdleStateListener,
                          public std::enable_shared_from_this<TransportProtocol> {
  public:
    static constexpr int NEGOTIATING_PROTOCOL = 1;
    static constexpr int PERFORMING_KEYEXCHANGE = 2;
    static constexpr int CONNECTED = 3;
    static constexpr int DISCONNECTED = 4;
    // The lowest message number of the connection protocol (RFC 4250 section 4.1.2).
    static constexpr int FIRST_CONNECTION_MESSAGE = 80;

    // Disconnect reason codes (RFC 4253 section 11.1) the system sends.
    static constexpr int PROTOCOL_ERROR = 2;
    static constexpr int KEY_EXCHANGE_FAILED = 3;
    static constexpr int HOST_KEY_NOT_VERIFIABLE = 9;
    static constexpr int BY_APPLICATION = 11;
    static constexpr int AUTH_CANCELLED_BY_USER = 13;

    // A DISCONNECT that cannot be written within this bound closes the socket anyway.
    static constexpr std::int64_t DISCONNECT_WRITE_BOUND_MS = 2000;
    // Lines the peer may send before its identification line, and their bytes in total.
    static constexpr int MAX_PRE_BANNER_LINES = 200;
    static constexpr std::size_t MAX_PRE_BANNER_BYTES = 64 * 1024;
    static constexpr std::size_t MAX_IDENTIFICATION_LINE = 8192;

    inline static const int32_t ACTIVE_SERVICE_IN =
        ExecutorOperationQueues::generateUniqueQueue("TransportProtocol.activeService.in");

    TransportProtocol(std::shared_ptr<SshContext> context,
                      std::shared_ptr<ConnectRequestFuture> connectFuture);
    ~TransportProtocol() override;

    // --- ProtocolEngine (the engine's calls) ---
    // Records the socket, starts idle tracking, calls onConnected() (which must register the
    // connection) and then startProtocol(); a transport left without a connection closes.
    void onSocketConnect(const std::shared_ptr<SocketConnection>& connection) override;
    bool onSocketRead(ByteBuffer& buffer) override;
    std::shared_ptr<SocketWriteCallback> onSocketWrite(ByteBuffer& buffer) override;
    std::shared_ptr<SocketWriteCallback> onSocketWriteFromCaller(ByteBuffer& buffer) override;
    bool wantsToWrite() override;
    // Runs once, whichever path closes the socket. Called on the selector thread, it goes to
    // the socket queue instead: its listeners may wait.
    void onSocketClose() override;
    std::shared_ptr<SshConnection> getConnection() override;
    std::string getName() override { return "transport"; }
    bool isConnected() override;
    void addSocketTask(std::shared_ptr<Runnable> task) override;
    // Once the connection is up, a socket task runs on the selector thread when the socket queue
    // is idle. Such a run only decrypts and moves bytes: it stops at a message whose handling
    // may take long (key exchange, host-key checks, a service start, a DISCONNECT) and leaves
    // it, and what follows it, to a pool thread.
    void runOrAddSocketTask(std::shared_ptr<Runnable> task) override;
    bool runSocketTaskIfIdle(const std::shared_ptr<Runnable>& task) override;
    bool hasDeferredInput() override;
    // From a thread about to block until one of the connection's channels has input: when the
    // connection is up and its socket queue idle, this thread claims the queue and waits on the
    // socket itself for up to `wait` (see SocketConnection::pumpClaimed), handling what arrives
    // as the selector thread would, with the same bound (it stops at slow messages, which go to
    // a pool thread; channel closes and the socket's close go to pool threads too), until
    // want() says Done, and then runs atEnd (if any) while it still holds the socket. False
    // when it could not, and the caller waits as usual. The caller holds no lock.
    bool pumpInput(std::chrono::milliseconds wait, const std::function<PumpWant(std::size_t&)>& want,
                   const std::function<void()>& atEnd, const std::shared_ptr<WakeSignal>& signal);

    // ExecutorOperationSupport
    SshContextBase& getContext() override;

    // IdleStateListener (selector thread): time-outs, keep-alive, the service's idle call.
    bool idle() override;

    // --- What services, channels and key exchanges use (any thread unless noted) ---
    // Queues the message behind those queued before it and asks for a write. A key-exchange
    // message (flag true) posted during a re-key goes to the key-exchange queue, which alone is
    // written until the exchange completes.
    void postMessage(SshMessagePtr message, bool keyExchange = false);
    // The authentication service's name, "ssh-userauth", in the named character set;
    // IllegalStateException "System does not support <name>" for a set this program cannot
    // convert.
    static std::vector<std::uint8_t> getBytes(std::string_view charset);
    // Posts SSH_MSG_DISCONNECT and closes once it is written, or after DISCONNECT_WRITE_BOUND_MS
    // whatever happens. Before the identification exchange is over no message is sent (it
    // could only go out unframed): the socket closes at once. Later calls do nothing.
    virtual void disconnect(int reason, const std::string& description);
    // Closes the socket and the transport without a DISCONNECT message.
    void kill();
    // Marks activity now (also for the selector thread's idle tracking).
    void resetIdleState();
    // A caller blocked on one of the connection's channels (a read, a window wait, an exit
    // status) is using the connection even while nothing flows: while any such wait runs the
    // authenticated idle limit does not apply, and its clock restarts when the last one ends.
    void channelWaitStarted() noexcept;
    void channelWaitEnded() noexcept;
    int getChannelWaits() const noexcept { return channelWaits_.load(std::memory_order_acquire); }
    // Starts a key exchange now (no effect while one runs).
    void sendKeyExchangeInit();
    // Switches on the compression negotiated as delayed until authentication (outgoing; the
    // incoming side already started when USERAUTH_SUCCESS was decoded). Call once, when user
    // authentication succeeds.
    void enablePostAuthCompression();

    // The active service (the authentication protocol, then the connection protocol). The
    // previous one is not stopped.
    void setActiveService(std::shared_ptr<Service> service);
    std::shared_ptr<Service> getActiveService() const;

    // Read path only (a key exchange's completeExchange): checks the host key and, when it
    // passes, posts NEWKEYS. False when the check failed (the connection is being closed).
    bool checkHostKeyAndPostNewKeys(SshKeyExchange& exchange);

    const std::string& getUUID() const noexcept { return uuid_; }
    std::shared_ptr<SshContext> getSshContext() const { return context_; }
    const std::shared_ptr<ConnectRequestFuture>& getConnectFuture() const noexcept {
        return connectFuture_;
    }
    std::shared_ptr<SocketConnection> getSocketConnection() const;
    std::shared_ptr<Connection> getConnectionEntry() const;
    SocketAddress getRemoteAddress() const;
    SocketAddress getLocalAddress() const;
    int getState() const noexcept { return state_.load(std::memory_order_acquire); }
    std::int64_t getLastActivity() const noexcept {
        return lastActivity_.load(std::memory_order_acquire);
    }
    const std::shared_ptr<DisconnectRequestFuture>& getDisconnectFuture() const noexcept {
        return disconnectFuture_;
    }
    const std::shared_ptr<AuthenticatedFuture>& getAuthenticatedFuture() const noexcept {
        return authenticatedFuture_;
    }
    std::chrono::system_clock::time_point getStarted() const noexcept { return started_; }
    // Whether a disconnect has begun (locally or by the peer).
    bool isDisconnecting() const noexcept { return disconnectStarted_.load(); }
    // When the disconnect began (our DISCONNECT, the peer's, or the socket's close); now while
    // none has.
    std::chrono::system_clock::time_point getDisconnectStarted() const noexcept;
    // Why the connection ends or ended: our DISCONNECT's description, the server's ("The server
    // disconnected: ..."), or what closed the socket; empty while nothing has ended it.
    std::string getDisconnectReason() const;

    // The peer's identification line without its line end; ours likewise.
    std::string getRemoteIdentification() const;
    std::string getLocalIdentification() const;
    // H of the connection's first key exchange; empty before it.
    std::vector<std::uint8_t> getSessionIdentifier() const;
    // The server's host key, once a key exchange has checked it.
    std::shared_ptr<SshPublicKey> getHostKey() const;
    NegotiatedAlgorithms getNegotiated() const;
    bool isFirstExchangeCompleted() const noexcept { return firstExchangeCompleted_.load(); }
    bool isStrictKeyExchange() const noexcept { return strictKex_.load(); }
    // Sequence numbers of the next packet of each direction.
    std::uint32_t getOutgoingSequence() const;
    std::uint32_t getIncomingSequence() const;

    // The clock of the idle checks (milliseconds, monotonic); tests pass a fake one. Set
    // before the connection starts.
    void setClock(IdleStateManager::Clock clock) { clock_ = std::move(clock); }

    // The name a host key is checked under: the bare host on port 22 (or when
    // "tarnwell.knownHosts.disablePortValidate" is true), else "[host]:port".
    static std::string knownHostsName(const std::string& host, int port);

  protected:
    // Registers the transport in the connection registry and records the entry.
    virtual void onConnected();
    // After registration: posts the identification line.
    virtual void startProtocol();
    // Inside onSocketClose, under the transport's lock.
    virtual void onClosing() {}
    // Close notification task: tell the subclass's listeners, then leave the registry.
    virtual void disconnected() {}
    virtual void onDisconnected();
    // Transport ids this base does not handle (0, 5, 6, 8-19, 22-29, 50+); true when consumed.
    virtual bool processTransportMessage(int id, std::span<const std::uint8_t> payload);
    // Starts the negotiated exchange (calls its init with the negotiation data).
    virtual void initializeKeyExchange(SshKeyExchange& exchange, bool guessFollows,
                                       bool guessRight);
    // The host-key check of the subclass: the signature over H under the negotiated algorithm
    // and the verification hook. Returns false (after disconnecting and failing the connect
    // future) when the key is refused. The base refuses every key.
    virtual bool verifyHostKey(SshKeyExchange& exchange);
    // After each completed exchange (keys in force both ways).
    virtual void keyExchangeCompleted(bool firstExchange) { (void)firstExchange; }

    void setConnection(std::shared_ptr<Connection> connection);
    void setHostKey(std::shared_ptr<SshPublicKey> key);
    void setState(int state) noexcept { state_.store(state, std::memory_order_release); }
    std::recursive_mutex& transportLock() noexcept { return lock_; }
    std::int64_t now() const { return clock_(); }
    // Records the cause (unless one is recorded) and completes the connect future as failed,
    // when it is not done yet.
    void failConnectFuture(std::exception_ptr cause);

  private:
    friend class NewKeysMessage;
    friend class DisconnectMessage;
    friend class IdentificationMessage;
    friend class PacketWriteCallback;

    // Identification exchange.
    void negotiateProtocol(ByteBuffer& buffer);
    bool startBinaryProtocol();
    // Ends a connection whose identification exchange went wrong, the reason recorded.
    void identificationRefused(const std::string& why);
    void sendLocalIdentification();
    void localIdentificationWritten();
    // Packets.
    void processBinaryPackets(ByteBuffer& buffer);
    void processMessage(std::span<const std::uint8_t> payload, std::uint32_t sequence);
    // While connected and before any DISCONNECT: here() runs on this thread as the socket
    // queue's task when that queue is idle, in a one-task scope; false when it did not run.
    template <class Here>
    bool runInSocketTurn(Here&& here);
    void handOverToService(std::span<const std::uint8_t> payload, std::uint32_t sequence);
    void deliverToService(std::vector<std::uint8_t>&& message, std::uint32_t sequence);
    void deliverViewToService(std::span<const std::uint8_t> message, std::uint32_t sequence);
    // Hands the message to the active service through process(service), answering
    // SSH_MSG_UNIMPLEMENTED when it is not handled and disconnecting on a protocol error.
    template <class Process>
    void deliverWith(int id, std::uint32_t sequence, Process&& process);
    void checkRekeyLimits();
    void messageWritten(const SshMessagePtr& message);
    // Outgoing lock held: the next message the queues' rules allow, or null.
    SshMessagePtr nextOutgoingLocked();
    std::shared_ptr<SocketWriteCallback> fillOutput(ByteBuffer& buffer, bool caller);
    // Outgoing lock held: clears the payload writer, wiping an authentication payload first.
    void wipeSecretPayloadLocked();
    bool rekeyDueLocked() const;
    // Key exchange.
    bool checkStrictKex();
    void performKeyExchange(std::span<const std::uint8_t> payload, std::uint32_t sequence);
    void processKeyExchangeMessage(int id, std::span<const std::uint8_t> payload);
    void processNewKeys();
    void newKeysSent();
    void generateNewKeysClientOut(SshKeyExchange& exchange);
    void generateNewKeysClientIn(SshKeyExchange& exchange);
    void completeKeyExchange(SshKeyExchange& exchange);
    void keyComponentFailed(std::exception_ptr failure);
    std::string negotiate(const std::string& local, const std::string& remote);
    std::vector<std::uint8_t> makeSshKey(SshKeyExchange& exchange, char letter,
                                         std::size_t length);
    void processExtensionInfo(std::span<const std::uint8_t> payload);
    void checkAlgorithms();
    // Close.
    void receivedDisconnect(std::span<const std::uint8_t> payload);
    void closeAfterDisconnect();
    // Keeps the first reason given.
    void recordDisconnectReason(const std::string& reason);
    // Keeps the first start.
    void markDisconnectStarted() noexcept;

    const std::string uuid_;
    const std::shared_ptr<SshContext> context_;
    const std::shared_ptr<ConnectRequestFuture> connectFuture_;
    const std::chrono::system_clock::time_point started_;
    IdleStateManager::Clock clock_ = &IdleStateManager::steadyMillis;
    std::atomic<int> state_{NEGOTIATING_PROTOCOL};
    std::atomic<std::int64_t> lastActivity_;
    std::atomic<std::int64_t> lastServiceIdle_;
    std::atomic<std::int64_t> lastKeepAlive_{0};
    std::atomic<int> channelWaits_{0};
    std::atomic<bool> closeHandled_{false};
    std::atomic<bool> disconnectStarted_{false};
    // system_clock ticks of the first disconnect start; 0 while none.
    std::atomic<std::chrono::system_clock::rep> disconnectStartedAt_{0};
    std::atomic<bool> firstExchangeCompleted_{false};
    std::atomic<bool> strictKex_{false};
    std::atomic<bool> newKeysEverReceived_{false};
    std::atomic<bool> authenticated_{false};
    std::shared_ptr<DisconnectRequestFuture> disconnectFuture_;
    std::shared_ptr<AuthenticatedFuture> authenticatedFuture_;
    std::shared_ptr<IgnoreMessage> keepAlive_;

    mutable std::mutex refsMutex_;
    std::weak_ptr<SocketConnection> socketConnection_;
    std::weak_ptr<Connection> connection_;
    std::shared_ptr<SelectorThread> selectorThread_;
    SocketAddress remoteAddress_;
    SocketAddress localAddress_;
    std::shared_ptr<Service> activeService_;
    std::shared_ptr<SshPublicKey> hostKey_;
    std::string disconnectReason_;
    std::vector<std::uint8_t> sessionId_;
    NegotiatedAlgorithms negotiated_;

    // Identification (guarded by lock_, except the remote line, which only the read path
    // writes before remoteLineAccepted_ is set).
    std::recursive_mutex lock_;
    std::string localIdentification_ = "SSH-2.0-";
    std::string remoteLine_;
    std::string remoteIdentification_;
    int preBannerLines_ = 0;
    std::size_t preBannerBytes_ = 0;
    bool localLinePosted_ = false;
    std::atomic<bool> localLineWritten_{false};
    std::atomic<bool> remoteLineAccepted_{false};
    // The identification line's message, written without framing (compared by identity).
    std::atomic<const SshMessage*> identificationMessage_{nullptr};

    // Outgoing side.
    mutable std::mutex outgoingMutex_;
    std::deque<SshMessagePtr> outgoingQueue_;
    std::deque<SshMessagePtr> kexQueue_;
    // Set with the DISCONNECT's queuing: nothing posted later is sent.
    bool disconnectQueued_ = false;
    PacketEncoder encoder_;
    ByteArrayWriter payloadWriter_{1024};
    // Taken from its queue, but it did not fit the rest of the last fill: the next fill starts
    // with it. Its payload is in payloadWriter_ when heldWritten_, else not written yet (a
    // message placed straight into the packet).
    SshMessagePtr heldMessage_;
    bool heldWritten_ = true;
    std::unique_ptr<SshCompression> deferredOutgoingCompression_;
    std::string compressionCS_ = "none";

    // Incoming side.
    mutable std::mutex incomingMutex_;
    PacketDecoder decoder_;
    // A decoded message a selector-thread run left for a pool thread; only socket tasks, which
    // run one at a time, touch it.
    std::vector<std::uint8_t> deferredMessage_;
    std::uint32_t deferredSequence_ = 0;
    std::atomic<bool> messageDeferred_{false};
    std::unique_ptr<SshCompression> deferredIncomingCompression_;
    std::string compressionSC_ = "none";

    // Key exchange.
    KeyExchangeState kexState_;
    std::shared_ptr<SshKeyExchange> keyExchange_;
    std::vector<std::uint8_t> localKexInit_;
    std::vector<std::uint8_t> remoteKexInit_;
};

}  // namespace tarnwell::ssh
