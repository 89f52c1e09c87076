#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ssh/common/ByteBufferPool.h"
#include "ssh/common/ExitHooks.h"
#include "ssh/transport/SelectorThreadPool.h"
#include "ssh/transport/SocketHandler.h"

namespace tarnwell::ssh {

class ConnectRequestFuture;
class ProtocolContext;
class ProtocolEngine;
class SocketChannel;
class SshEngine;

// The engine's settings. The process properties read at each start-up override the thread
// counts and idle settings for the pools only; the context keeps its own values.
class SshEngineContext {
  public:
    explicit SshEngineContext(SshEngine* engine) : engine_(engine) {}

    const std::string& getName() const noexcept { return name_; }
    void setName(std::string name) { name_ = std::move(name); }
    int getPermanentAcceptThreads() const noexcept { return acceptThreads_; }
    void setPermanentAcceptThreads(int n) noexcept { acceptThreads_ = n; }
    int getPermanentConnectThreads() const noexcept { return connectThreads_; }
    void setPermanentConnectThreads(int n) noexcept { connectThreads_ = n; }
    int getPermanentTransferThreads() const noexcept { return transferThreads_; }
    void setPermanentTransferThreads(int n) noexcept { transferThreads_ = n; }
    int getMaximumChannelsPerThread() const noexcept { return channelsPerThread_; }
    void setMaximumChannelsPerThread(int n) noexcept { channelsPerThread_ = n; }
    int getIdleServicePeriod() const noexcept { return idlePeriod_; }
    void setIdleServicePeriod(int seconds) noexcept { idlePeriod_ = seconds; }
    int getIdleServiceEvents() const noexcept { return idleEvents_; }
    void setIdleServiceEvents(int n) noexcept { idleEvents_ = n; }
    int getBufferSize() const noexcept { return bufferSize_; }
    void setBufferSize(int size) noexcept { bufferSize_ = size; }
    const SelectorFactory& getSelectorProvider() const noexcept { return selectorProvider_; }
    void setSelectorProvider(SelectorFactory factory) { selectorProvider_ = std::move(factory); }

    // The engine's buffer pool, created on first use with the buffer size.
    std::shared_ptr<ByteBufferPool> getBufferPool();
    SshEngine* getEngine() const noexcept { return engine_; }

  private:
    SshEngine* const engine_;
    std::string name_ = "SSHD";
    int acceptThreads_ = 1;
    int connectThreads_ = 1;
    int transferThreads_ = 2;
    int channelsPerThread_ = 1000;
    int idlePeriod_ = 1;
    int idleEvents_ = 1;
    // A socket read takes up to this much: a bulk flow's packets come several to a read, are
    // decrypted in place and leave together in one gathered write.
    int bufferSize_ = 256 * 1024;
    SelectorFactory selectorProvider_ = &Selector::open;
    std::mutex mutex_;
    std::shared_ptr<ByteBufferPool> bufferPool_;
};

// The process-wide non-blocking socket engine: three pools of selector threads (connect,
// transfer, accept), outbound connects, registration of socket handlers, connectors and
// acceptors, and the shutdown at process exit through an exit hook that runs beside the other
// exit hooks.
class SshEngine : public std::enable_shared_from_this<SshEngine> {
  public:
    using Properties = std::map<std::string, std::string>;

    // A new engine with the context defaults, not started (tests make their own).
    static std::shared_ptr<SshEngine> create();
    // The started default instance: created and started on first use; a stopped one is started
    // again. Throws IOException "Failed to start SSH engine" when a start fails, which is also
    // the answer once process exit has begun.
    static std::shared_ptr<SshEngine> getDefaultInstance();
    // Stops the default instance when there is one; never makes one.
    static void shutdownDefaultInstance();
    // The library version the start-up log shows.
    static const std::string& getVersion();

    ~SshEngine();

    SshEngineContext& getContext() noexcept { return context_; }
    // Starts with the process properties; true on success.
    bool startup();
    bool startup(const Properties& properties);
    // Stops the pools (closing every connection), removes the exit hook and runs the shutdown
    // tasks. The flag and grace period do not change the steps.
    void shutdownNow(bool graceful, std::int64_t gracePeriodMs);
    bool isStarted() const noexcept { return started_.load(std::memory_order_acquire); }

    // A blocking connect on the caller's thread with the time-out in milliseconds (0: none),
    // then registration of a non-blocking SocketConnection on a transfer thread. Throws
    // IOException when the connect fails; nothing is registered then.
    std::shared_ptr<ConnectRequestFuture> connect(const std::string& host, int port,
                                                  const std::shared_ptr<ProtocolContext>& context,
                                                  int timeoutMs);
    // Runs the proxy handshake the context asks for (SOCKS4, SOCKS5, HTTP CONNECT; nothing for
    // NONE) on the blocking socket, within the time-out (below 1: 30 s). Nothing the target
    // sends behind the proxy's answer is read. Throws IOException.
    std::shared_ptr<SocketChannel> processOpenSocket(std::shared_ptr<SocketChannel> channel,
                                                     ProtocolContext& context,
                                                     const std::string& host, int port,
                                                     int timeoutMs = 0);
    std::shared_ptr<ProtocolEngine> registerClientConnection(
        const std::shared_ptr<ProtocolContext>& context, std::shared_ptr<SocketChannel> channel,
        std::shared_ptr<ConnectRequestFuture> future);
    // Registers a handler on a transfer thread chosen by load (another one is chosen when the
    // first is ending). Throws IOException "Unable to allocate thread".
    void registerHandler(const std::shared_ptr<SocketHandler>& handler,
                         std::shared_ptr<SocketChannel> channel);
    void registerHandler(const std::shared_ptr<SocketHandler>& handler,
                         std::shared_ptr<SocketChannel> channel,
                         std::shared_ptr<SelectorThread> thread);
    void registerConnector(const std::shared_ptr<ClientConnector>& connector,
                           std::shared_ptr<SocketChannel> channel);
    void registerAcceptor(const std::shared_ptr<ClientAcceptor>& acceptor,
                          std::shared_ptr<SelectableChannel> listeningChannel);
    // Adds a task that every later shutdown runs, in the order added.
    void addShutdownHook(std::function<void()> task);

    std::shared_ptr<SelectorThreadPool> getConnectPool() const;
    std::shared_ptr<SelectorThreadPool> getTransferPool() const;
    std::shared_ptr<SelectorThreadPool> getAcceptPool() const;

    static bool getBooleanValue(const Properties& properties, const std::string& name,
                                bool defaultValue);
    static int getIntValue(const Properties& properties, const std::string& name, int defaultValue);
    static std::int64_t getLongValue(const Properties& properties, const std::string& name,
                                     std::int64_t defaultValue);

  private:
    SshEngine();
    bool startupLocked(const Properties& properties);
    void shutdownLocked();
    std::shared_ptr<SelectorThreadPool> createPool(std::shared_ptr<SelectorThreadImpl> kind,
                                                   const Properties& properties,
                                                   const std::string& threadsProperty, int threads);

    SshEngineContext context_;
    std::recursive_mutex lock_;
    mutable std::mutex poolsMutex_;
    std::shared_ptr<SelectorThreadPool> acceptPool_;
    std::shared_ptr<SelectorThreadPool> connectPool_;
    std::shared_ptr<SelectorThreadPool> transferPool_;
    ExitHookRegistry::HookId exitHook_ = 0;
    std::mutex shutdownTasksMutex_;
    std::deque<std::function<void()>> shutdownTasks_;
    std::atomic<bool> started_{false};
    std::jthread threadMonitor_;
};

}  // namespace tarnwell::ssh
