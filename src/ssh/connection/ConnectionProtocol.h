#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ssh/common/ExecutorOperationSupport.h"
#include "ssh/connection/ChannelNG.h"
#include "ssh/connection/ConnectionTransport.h"
#include "ssh/connection/GlobalRequest.h"
#include "ssh/connection/GlobalRequestHandler.h"
#include "ssh/transport/Connection.h"
#include "ssh/transport/Service.h"

namespace tarnwell::ssh {

class ByteArrayReader;
class SshContext;
class SshMessage;

// The connection layer (RFC 4254) of one authenticated connection: the dispatcher of messages
// 80 to 100, the channel table with its pool of numbers, channel opens both ways, the channel
// messages of open channels, global requests and the keep-alive ping. The concrete subclass
// supplies the channels the peer opens.
//
// Threads: processMessage runs on the transport's active-service queue, one message at a time.
// Data, extended data, EOF and CLOSE are validated there and delivered on this object's
// "ConnectionProtocol.channelDataIn" queue, in arrival order. Delivery never waits on a slow
// reader: the peer cannot send more than the window we granted, and every cache holds a full
// window, so one channel's reader never holds up another channel's data.
//
// Locks: the table's lock covers allocation, freeing and the snapshot taken by stop; lookups
// take it shared. The global-request lock covers only the queue of outstanding requests and
// their posting, never a wait. No lock of this object is held while a channel's hook or a
// listener runs.
class ConnectionProtocol : public ExecutorOperationSupport,
                           public Service,
                           public ConnectionService,
                           public std::enable_shared_from_this<ConnectionProtocol> {
  public:
    inline static const std::int32_t CHANNEL_DATA_IN =
        ExecutorOperationQueues::generateUniqueQueue("ConnectionProtocol.channelDataIn");
    // The keep-alive ping waits for its reply here, so that close completions on the callbacks
    // queue are never held up behind it.
    inline static const std::int32_t KEEP_ALIVE =
        ExecutorOperationQueues::generateUniqueQueue("ConnectionProtocol.keepAlive");
    // Our keep-alive global request; also answered with success when a peer sends it.
    static constexpr const char* KEEP_ALIVE_REQUEST = "keepalive@tarnwell-mcp.org";
    static constexpr std::size_t MAX_NAME_LENGTH = 256;

    // connection: the registry entry the tasks are bound to; when null, the transport's.
    ConnectionProtocol(std::shared_ptr<ConnectionTransport> transport, std::string username,
                       std::shared_ptr<Connection> connection = nullptr);
    ~ConnectionProtocol() override;

    // ---- Service ----
    bool getIdleLog() override { return true; }
    // "%d channels currently open".
    std::string idleLogText() const;
    // The context's KeepAliveInterval.
    int getIdleTimeoutSeconds() override;
    // Channel state dumps, then a keep-alive ping when the transport's idle disconnect is off.
    bool idle() override;
    bool processMessage(std::vector<std::uint8_t>&& message) override;
    // Keeps nothing of the bytes: channel data is copied into the channel's cache, or into a
    // pooled buffer when its delivery must wait.
    bool processMessageView(std::span<const std::uint8_t> message) override;
    // Closes every channel with force.
    void stop() override;

    // ---- ConnectionService, ExecutorOperationSupport ----
    std::shared_ptr<TransportProtocol> getTransport() override;
    SshContextBase& getContext() override;

    // ---- Channels ----
    // Opens a channel of our making; the outcome arrives on its open future (failed at once
    // when no number is free, with the channel's local open failure saying so, or when the open
    // cannot be posted).
    void openChannel(const ChannelPtr& channel);
    // The lowest free number, with the channel entered under it; -1 when none is free.
    std::int32_t allocateChannel(const ChannelPtr& channel);
    // Removes the channel's own entry and frees its number; nothing when the entry under that
    // number is another channel's (or none). The number of an open of ours that the peer has
    // not answered yet is kept aside instead (see abandonedCount) and freed once the answer has
    // come: a late confirmation is answered with CLOSE, and the number waits for the peer's.
    void freeChannel(const ChannelNG& channel);
    // The channel under the number; for an unknown number the connection is ended (reason 2),
    // `unknownText` logged at ERROR with the number, and null returned. A number kept aside for
    // a given-up open that awaits the peer's CLOSE is not unknown: null without either.
    ChannelPtr getChannel(std::int32_t id, const char* unknownText);
    ChannelPtr findChannel(std::int32_t id) const;
    // Numbers kept aside for opens given up before the peer answered; they do not count
    // against ChannelLimit.
    std::size_t abandonedCount() const;
    // The text of an open that found every number in use.
    std::string channelTableFullText() const;
    void sendChannelOpenConfirmation(const ChannelPtr& channel,
                                     std::span<const std::uint8_t> data = {});
    void sendChannelOpenFailure(const ChannelPtr& channel, std::int32_t reason,
                                const std::string& description);
    std::size_t channelCount() const;
    std::vector<ChannelPtr> channels() const;

    // ---- Global requests ----
    void addGlobalRequestHandler(const std::shared_ptr<GlobalRequestHandler>& handler);
    // Posts the request without want-reply; its future is never completed.
    void sendGlobalRequest(const GlobalRequestPtr& request);
    // Posts the request with want-reply and waits at most the time-out (no lock held while
    // waiting). Replies are matched to requests in sending order; a request whose wait ran out
    // keeps its place, so a late reply never completes a later request. Read the request's
    // done and success flags afterwards. Must not run on the active-service queue.
    void sendGlobalRequestAndWait(const GlobalRequestPtr& request, std::int64_t timeoutMillis);
    void sendGlobalRequestSuccess(const std::string& name, std::span<const std::uint8_t> data);
    void sendGlobalRequestFailure(const std::string& name);
    // Requests sent with want-reply whose reply has not come (timed-out ones included).
    std::size_t outstandingGlobalRequests() const;

    // ---- For channels ----
    void postMessage(std::shared_ptr<SshMessage> message);
    bool isConnected() const;
    bool isSelectorThread() const;
    void disconnect(int reason, const std::string& description);
    const std::shared_ptr<SshContext>& getSshContext() const noexcept { return context_; }
    std::shared_ptr<Connection> getConnection() const { return connection_.lock(); }
    const std::string& getUsername() const noexcept { return username_; }
    const std::shared_ptr<ConnectionTransport>& getConnectionTransport() const noexcept {
        return transport_;
    }
    // Queues a task bound to the connection (unbound once the connection is gone).
    void addConnectionTask(std::int32_t queue, std::function<void()> task);
    // With runHereIfIdle, an idle queue runs the task on the calling thread (see
    // ExecutorOperationSupport::runOrAddTask).
    void addConnectionTask(std::int32_t queue, bool runHereIfIdle, std::function<void()> task);
    // How long a blocked send waits for window space after the last grant:
    // ChannelSendTimeoutMs, or its default below 1.
    std::int64_t sendTimeoutMillis() const;

  protected:
    // The channel for a peer's open; UnsupportedChannelException, PermissionDeniedException or
    // ChannelOpenException refuse it.
    virtual ChannelPtr createChannel(const std::string& type,
                                     const std::shared_ptr<Connection>& connection) = 0;
    // A handler of the context, consulted before the registered ones.
    virtual std::shared_ptr<GlobalRequestHandler> findContextGlobalRequestHandler(
        const std::string& /*name*/) {
        return nullptr;
    }
    // The ping task: sends the keep-alive request and kills the connection when no reply comes
    // within PingTimeout.
    void runKeepAlivePing();

  private:
    void processChannelOpen(ByteArrayReader& reader);
    void processChannelOpenConfirmation(ByteArrayReader& reader);
    void processChannelOpenFailure(ByteArrayReader& reader);
    void processChannelWindowAdjust(ByteArrayReader& reader);
    void processChannelData(int id, std::span<const std::uint8_t> message);
    void processChannelEOF(ByteArrayReader& reader);
    void processChannelClose(ByteArrayReader& reader);
    void processChannelRequest(ByteArrayReader& reader);
    void processChannelRequestResponse(ByteArrayReader& reader, bool success);
    void processGlobalRequest(ByteArrayReader& reader);
    void processGlobalRequestReply(ByteArrayReader& reader, bool success);
    void postOpenFailure(std::int32_t remoteId, std::int32_t reason, const std::string& text);
    enum class Abandoned { AWAITING_ANSWER, AWAITING_CLOSE };
    // Under tableLock_: puts a number nothing uses any more back into the pool.
    void releaseNumberLocked(std::int32_t id);
    // The late answer to a given-up open: true when `local` was set aside (the answer is then
    // dealt with), false when the number is not one of those.
    bool answerAbandoned(std::int32_t local, std::optional<std::int32_t> confirmedRemote);
    // The peer's CLOSE for a number closed by answerAbandoned: frees it; false for any other.
    bool closeAbandoned(std::int32_t local);
    // The channel under the number, or, under the same lock, what the number waits for aside.
    struct Lookup {
        ChannelPtr channel;
        std::optional<Abandoned> aside;
    };
    Lookup lookup(std::int32_t id) const;
    // For a number with no channel: null, after ending the connection as getChannel says
    // (nothing for a number awaiting the peer's CLOSE).
    ChannelPtr unknownChannel(std::int32_t id, const Lookup& found, const char* unknownText);
    void validateField(const char* field, const std::string& value) const;

    const std::shared_ptr<ConnectionTransport> transport_;
    const std::string username_;
    const std::shared_ptr<SshContext> context_;
    std::weak_ptr<Connection> connection_;

    mutable std::shared_mutex tableLock_;
    std::unordered_map<std::int32_t, ChannelPtr> channels_;
    // Unused numbers below nextNumber_; at most ChannelLimit channels are live at once.
    std::set<std::int32_t> freeNumbers_;
    std::int32_t nextNumber_ = 0;
    std::int32_t channelLimit_ = 0;
    // Our opens posted and not yet answered, by number.
    std::set<std::int32_t> unanswered_;
    std::unordered_map<std::int32_t, Abandoned> abandoned_;

    mutable std::mutex globalLock_;
    std::deque<GlobalRequestPtr> outstanding_;
    std::mutex handlersLock_;
    std::unordered_map<std::string, std::shared_ptr<GlobalRequestHandler>> handlers_;
    std::atomic<bool> pingInFlight_{false};
};

// Opens the channel on the connection's connection protocol; IllegalStateException "Not
// connected." before authentication.
void openChannel(const Connection& connection, const ChannelPtr& channel);

}  // namespace tarnwell::ssh
