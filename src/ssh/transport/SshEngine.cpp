/*
 * Starts and stops the selector threads that serve SSH sockets, and places channels on them. A
 * start builds three pools, for connects, transfers and accepts, whose threads turn a ready key
 * into a call on the handler attached to it. An outbound connection is opened on the caller's
 * thread, taken through any proxy, made non-blocking and wrapped in a protocol engine and socket
 * connection; a transfer thread then hands its events on as read/write tasks. lock_ serialises
 * start and shutdown, while the pool pointers have their own mutex. Registering before the first
 * start finds no pool and throws IOException.
 */
#include "ssh/transport/SshEngine.h"

#include <sys/utsname.h>

#include <charconv>
#include <condition_variable>

#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/common/Properties.h"
#include "ssh/common/ThreadNames.h"
#include "ssh/common/Utils.h"
#include "ssh/transport/ConnectRequestFuture.h"
#include "ssh/transport/PomVersion.h"
#include "ssh/transport/ProtocolContext.h"
#include "ssh/transport/ProtocolEngine.h"
#include "ssh/transport/ProxyHandshake.h"
#include "ssh/transport/SocketConnection.h"

namespace tarnwell::ssh {

namespace {

// The context's name prefixes the thread kind; an empty name gives, for example, "null-CONNECT".
std::string kindName(SshEngine& engine, const char* suffix) {
    const std::string& name = engine.getContext().getName();
    return (name.empty() ? std::string("null") : name) + suffix;
}

// Serves one event per key: the connect is finished, whether it succeeded or failed, and the
// registration ends.
class ConnectSelectorThread : public SelectorThreadImpl {
  public:
    explicit ConnectSelectorThread(std::string name) : name_(std::move(name)) {}
    std::string getName() override { return name_; }
    void processSelectionKey(const std::shared_ptr<SelectionKey>& key, SelectorThread&) override {
        if (auto connector = std::dynamic_pointer_cast<ClientConnector>(key->attachment())) {
            connector->finishConnect(key);
        }
        // Cancelled even when the attachment is no ClientConnector, since nothing else here would
        // take such a key out of the selector.
        key->cancel();
    }

  private:
    const std::string name_;
};

// Turns each ready key into one SocketReadWriteTask and leaves it to the handler where that task
// runs. Between hold() and the task's re-arming, the key belongs to the task.
class TransferSelectorThread : public SelectorThreadImpl {
  public:
    explicit TransferSelectorThread(std::string name) : name_(std::move(name)) {}
    std::string getName() override { return name_; }
    void processSelectionKey(const std::shared_ptr<SelectionKey>& key, SelectorThread&) override {
        auto handler = std::dynamic_pointer_cast<SocketHandler>(key->attachment());
        // Checked before hold(), so that a foreign attachment or a key cancelled since selection
        // is left untouched.
        if (!handler || !key->isValid()) {
            return;
        }
        // Held until the task re-arms it: writes posted meanwhile raise no events of their own.
        // The handler may run the task right here (see SocketHandler::runOrAddTask).
        key->hold();
        // Taken once, so the trace line and the task work from the same set of ready operations.
        const int ready = key->readyOps();
        Log::trace("Processing {}{}{}", handler->getName(), (ready & OP_READ) ? " READ" : "",
                   (ready & OP_WRITE) ? " WRITE" : "");
        std::shared_ptr<SocketReadWriteTask> task;
        try {
            task = std::make_shared<SocketReadWriteTask>(handler->getConnection(), key, handler,
                                                         ready);
        } catch (const IllegalArgumentException&) {
            // A handler whose protocol never registered a connection cannot run tasks; leaving
            // it would strand the socket with its interest cleared.
            Log::error("Closing {}: socket event without a connection", handler->getName());
            // closeConnection exists only on a SocketConnection, so the channel is closed and the
            // key cancelled below for other handlers too. No task is queued on this path, and so
            // none would re-arm the held key.
            if (auto connection = std::dynamic_pointer_cast<SocketConnection>(handler)) {
                connection->closeConnection(true);
            }
            key->channel()->close();
            key->cancel();
            return;
        }
        handler->runOrAddTask(std::move(task));
    }

  private:
    const std::string name_;
};

// Passes accept events to the ClientAcceptor, which cancels the key itself once its listening
// channel is closed; the key is therefore not cancelled here. The context is held by reference and
// belongs to the engine, so it must outlive the thread.
class AcceptSelectorThread : public SelectorThreadImpl {
  public:
    AcceptSelectorThread(std::string name, SshEngineContext& context)
        : name_(std::move(name)), context_(context) {}
    std::string getName() override { return name_; }
    void processSelectionKey(const std::shared_ptr<SelectionKey>& key, SelectorThread&) override {
        // The guard also keeps getBufferPool, which takes a lock and may create the pool, out of
        // the accept path when tracing is off.
        if (Log::isTraceEnabled()) {
            auto pool = context_.getBufferPool();
            Log::trace("{} direct buffers allocated, {} free", pool->getAllocatedBuffers(),
                       pool->getFreeBuffers());
        }
        if (auto acceptor = std::dynamic_pointer_cast<ClientAcceptor>(key->attachment())) {
            acceptor->finishAccept(key);
        }
    }

  private:
    const std::string name_;
    SshEngineContext& context_;
};

// Guards the defaultInstance pointer and is held through a start made by getDefaultInstance, so
// that concurrent first callers wait for one engine instead of starting two.
std::mutex defaultInstanceMutex;
// Never destroyed: the engine is stopped by its exit hook, not by static destruction, which
// could run while its threads still log.
std::shared_ptr<SshEngine>& defaultInstance = *new std::shared_ptr<SshEngine>();

}  // namespace

// The pool is made on the first call with the buffer size set by then; a later change of
// bufferSize_ does not reach a pool that already exists. Connections registered through the engine
// share it.
std::shared_ptr<ByteBufferPool> SshEngineContext::getBufferPool() {
    std::lock_guard lock(mutex_);
    if (!bufferPool_) {
        bufferPool_ = std::make_shared<ByteBufferPool>(static_cast<std::size_t>(bufferSize_));
    }
    return bufferPool_;
}

// The engine must be owned by a shared_ptr, because startup gives its exit hook a weak_from_this()
// pointer that would be empty otherwise.
std::shared_ptr<SshEngine> SshEngine::create() {
    return std::shared_ptr<SshEngine>(new SshEngine());
}

SshEngine::SshEngine() : context_(this) {}

// The exit hook cannot do this any more: its weak pointer has expired once destruction begins. An
// engine whose start failed was already cleaned up by startupLocked.
SshEngine::~SshEngine() {
    if (isStarted()) {
        shutdownNow(false, 0);
    }
}

const std::string& SshEngine::getVersion() {
    static const std::string version = PomVersion::getVersion("tarnwell-common");
    return version;
}

std::shared_ptr<SshEngine> SshEngine::getDefaultInstance() {
    std::lock_guard lock(defaultInstanceMutex);
    if (!defaultInstance) {
        // Stored before it is started. If the start fails, the stopped engine stays here and the
        // next call goes through the branch below and tries to start it again.
        defaultInstance = create();
        if (!defaultInstance->startup()) {
            throw IOException(std::string("Failed to start SSH engine"));
        }
    } else if (!defaultInstance->isStarted()) {
        // A restart once exit has begun would leave threads that no hook stops.
        if (!defaultInstance->startup()) {
            throw IOException(std::string("Failed to start SSH engine"));
        }
    }
    return defaultInstance;
}

void SshEngine::shutdownDefaultInstance() {
    std::shared_ptr<SshEngine> engine;
    {
        // Only the pointer is copied under the mutex. The shutdown runs outside it, because it
        // runs queued tasks and joins a thread, and callers of getDefaultInstance should not be
        // blocked for that long.
        std::lock_guard lock(defaultInstanceMutex);
        engine = defaultInstance;
    }
    // One stopped meanwhile is left; one stopping on another thread is waited for (the lock).
    if (engine && engine->isStarted()) {
        engine->shutdownNow(false, 0);
    }
}

// Takes one snapshot of the properties, so the whole start works from the same values.
bool SshEngine::startup() {
    return startup(ssh::Properties::snapshot());
}

// Starting a started engine does nothing and returns true; the properties given are then not
// looked at.
bool SshEngine::startup(const Properties& properties) {
    std::lock_guard lock(lock_);
    if (isStarted()) {
        return true;
    }
    return startupLocked(properties);
}

// Needs lock_ held. A failure at any step is logged, whatever was built so far is shut down, and
// the result is false rather than an exception.
bool SshEngine::startupLocked(const Properties& properties) {
    try {
        if (Log::isInfoEnabled()) {
            Log::info("Product version: {}", getVersion());
            Log::info("Runtime: C++ {}", static_cast<long>(__cplusplus));
            // Zero-initialised, so that the names logged below are empty strings if uname fails.
            utsname info{};
            ::uname(&info);
            Log::info("OS: {} {}", std::string(info.sysname), std::string(info.machine));
            Log::info("Configuring SSH engine");
            Log::info("Configuration complete");
        }
        // A weak pointer, so that the registered hook does not keep an otherwise released engine
        // alive.
        std::weak_ptr<SshEngine> weak = weak_from_this();
        const std::int64_t grace =
            getLongValue(properties, "tarnwell.config.shutdown.defaultGracePeriod", 5000);
        exitHook_ = ExitHooks::add("SshEngine", [weak, grace] {
            if (auto engine = weak.lock()) {
                Log::info("The system is shutting down");
                engine->shutdownNow(false, grace);
            }
        });
        // Zero means that exit has begun and the hook was refused. The exception is caught below,
        // so startup returns false before a single selector thread pool exists.
        if (exitHook_ == 0) {
            throw IllegalStateException(std::string("The process is exiting"));
        }
        auto connect = createPool(
            std::make_shared<ConnectSelectorThread>(kindName(*this, "-CONNECT")), properties,
            "tarnwell.config.connect.threads", context_.getPermanentConnectThreads());
        {
            // Held only for the assignment. The getters use the same mutex and not lock_, so a
            // registration can read a pool without waiting for a start or shutdown to end.
            std::lock_guard pools(poolsMutex_);
            connectPool_ = connect;
        }
        auto transfer = createPool(
            std::make_shared<TransferSelectorThread>(kindName(*this, "-TRANSFER")), properties,
            "tarnwell.config.transfer.threads", context_.getPermanentTransferThreads());
        {
            std::lock_guard pools(poolsMutex_);
            transferPool_ = transfer;
        }
        auto accept = createPool(
            std::make_shared<AcceptSelectorThread>(kindName(*this, "-ACCEPT"), context_),
            properties, "tarnwell.config.accept.threads", context_.getPermanentAcceptThreads());
        {
            std::lock_guard pools(poolsMutex_);
            acceptPool_ = accept;
        }
        // Set before the monitor thread is created, because its loop ends as soon as isStarted()
        // is false.
        started_.store(true, std::memory_order_release);
        if (getBooleanValue(properties, "tarnwell.threadDump", false)) {
            const std::int64_t interval =
                getLongValue(properties, "tarnwell.threadDumpInterval", 300000);
            // Captures a plain this, which holds because shutdownLocked stops and joins the thread
            // while the engine still exists.
            threadMonitor_ = std::jthread([this, interval](std::stop_token stop) {
                ThreadNames::setCurrent("ThreadMonitor");
                std::mutex m;
                std::condition_variable_any cv;
                while (isStarted() && !stop.stop_requested()) {
                    std::unique_lock l(m);
                    // The predicate is never true, so a wait ends only by time-out or by a stop
                    // request, which wakes it at once. With the default interval of 300000 ms a
                    // dump appears every five minutes, the first one after five minutes.
                    cv.wait_for(l, stop, std::chrono::milliseconds(interval), [] { return false; });
                    if (!isStarted() || stop.stop_requested()) {
                        break;
                    }
                    Log::raw(LogLevel::INFO, Utils::generateThreadDump(), true);
                }
            });
        }
        return true;
    } catch (const std::exception& e) {
        Log::info("The engine failed to start", e);
        shutdownLocked();
        return false;
    }
}

// Each number comes from its property when that is set and readable, and from the context
// otherwise. Only the thread count has a property per pool; the channel limit and idle settings
// are common to all three.
std::shared_ptr<SelectorThreadPool> SshEngine::createPool(std::shared_ptr<SelectorThreadImpl> kind,
                                                          const Properties& properties,
                                                          const std::string& threadsProperty,
                                                          int threads) {
    return SelectorThreadPool::create(
        std::move(kind), getIntValue(properties, threadsProperty, threads),
        getIntValue(properties, "tarnwell.config.channelsPerThread",
                    context_.getMaximumChannelsPerThread()),
        getIntValue(properties, "tarnwell.config.idlePeriod", context_.getIdleServicePeriod()),
        getIntValue(properties, "tarnwell.config.idleEvents", context_.getIdleServiceEvents()),
        context_.getSelectorProvider());
}

// Waits on lock_ for a start or another shutdown in progress.
void SshEngine::shutdownNow(bool, std::int64_t) {
    std::lock_guard lock(lock_);
    shutdownLocked();
}

// Needs lock_ held, and also cleans up after a failed start, hence the null checks on the pools.
// Accepting stops first so that no new connections arrive; the open channels are closed next,
// while the transfer threads still run; then the queued tasks run, and the remaining pools stop
// last.
void SshEngine::shutdownLocked() {
    try {
        if (auto accept = getAcceptPool()) {
            accept->shutdown();
        }
        if (auto transfer = getTransferPool()) {
            transfer->closeAllChannels();
        }
        if (exitHook_ != 0) {
            // Refused once exit has begun (this may be that very hook): nothing to undo then.
            ExitHooks::remove(exitHook_);
            // Zero marks that no hook is registered, so a second shutdown removes nothing and a
            // restart registers a new one.
            exitHook_ = 0;
        }
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard l(shutdownTasksMutex_);
            // Copied so that tasks run without the mutex and may themselves call addShutdownHook.
            // The list is not emptied: after a restart, the next shutdown runs the same tasks
            // again, so they must tolerate that.
            tasks = shutdownTasks_;
        }
        for (auto& task : tasks) {
            // One failing task must not keep the others from running.
            try {
                task();
            } catch (...) {
            }
        }
        if (auto connect = getConnectPool()) {
            connect->shutdown();
        }
        if (auto transfer = getTransferPool()) {
            transfer->shutdown();
        }
    } catch (...) {
    }
    started_.store(false, std::memory_order_release);
    // A thread cannot join itself, so the monitor is skipped if the shutdown runs on it.
    if (threadMonitor_.joinable() && threadMonitor_.get_id() != std::this_thread::get_id()) {
        threadMonitor_.request_stop();
        threadMonitor_.join();
    }
}

std::shared_ptr<ConnectRequestFuture> SshEngine::connect(
    const std::string& host, int port, const std::shared_ptr<ProtocolContext>& context,
    int timeoutMs) {
    // Through a proxy the socket reaches the proxy first; the handshake then opens the target.
    const bool proxied = context->getProxyType() != ProxyType::NONE;
    auto channel = proxied ? SocketChannel::connect(context->getProxyHostname(),
                                                    context->getProxyPort(), timeoutMs)
                           : SocketChannel::connect(host, port, timeoutMs);
    // From here on a failure closes the socket before it reaches the caller.
    try {
        channel->setTcpNoDelay(true);
        channel = processOpenSocket(std::move(channel), *context, host, port, timeoutMs);
        // Must follow the proxy handshake and precede the registration, since a selector thread
        // serving many channels must not block on one.
        channel->configureBlocking(false);
        auto future = std::make_shared<ConnectRequestFuture>(host, port);
        registerClientConnection(context, channel, future);
        return future;
    } catch (...) {
        // Null when processOpenSocket threw, because the channel had been moved into its
        // parameter.
        if (channel) {
            channel->close();
        }
        throw;
    }
}

std::shared_ptr<SocketChannel> SshEngine::processOpenSocket(std::shared_ptr<SocketChannel> channel,
                                                            ProtocolContext& context,
                                                            const std::string& host, int port,
                                                            int timeoutMs) {
    performProxyHandshake(*channel, context, host, port, timeoutMs);
    return channel;
}

std::shared_ptr<ProtocolEngine> SshEngine::registerClientConnection(
    const std::shared_ptr<ProtocolContext>& context, std::shared_ptr<SocketChannel> channel,
    std::shared_ptr<ConnectRequestFuture> future) {
    // Checked before the protocol engine is created, so a context without a factory fails with
    // nothing built.
    const auto& factory = context->getSocketConnectionFactory();
    if (!factory) {
        throw IllegalStateException(std::string("No socket connection factory"));
    }
    auto transport = context->createEngine(std::move(future));
    auto connection = factory();
    // The connection must know its protocol engine, buffers and channel before it is registered,
    // because events can arrive from that moment.
    connection->initialize(transport, context_.getBufferPool(), channel);
    registerHandler(connection, std::move(channel));
    return transport;
}

void SshEngine::registerHandler(const std::shared_ptr<SocketHandler>& handler,
                                std::shared_ptr<SocketChannel> channel) {
    auto pool = getTransferPool();
    if (!pool) {
        throw IOException(std::string("Unable to allocate thread"));
    }
    // A thread chosen here may decide to end before the registration reaches it; it then
    // refuses, and the next choice (possibly a new thread) takes the channel.
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto thread = pool->selectNextThread();
        // Set before registering, so that the handler knows its thread by the first event; a
        // refused attempt is overwritten by the next choice.
        handler->setThread(thread);
        if (thread->registerChannel(channel, handler->getInitialOps(), handler)) {
            return;
        }
    }
    throw IOException(std::string("Unable to allocate thread"));
}

// For a caller that has chosen the thread: there is no second choice, so a null or refusing thread
// gives IOException at once.
void SshEngine::registerHandler(const std::shared_ptr<SocketHandler>& handler,
                                std::shared_ptr<SocketChannel> channel,
                                std::shared_ptr<SelectorThread> thread) {
    handler->setThread(thread);
    if (!thread ||
        !thread->registerChannel(std::move(channel), handler->getInitialOps(), handler)) {
        throw IOException(std::string("Unable to allocate thread"));
    }
}

void SshEngine::registerConnector(const std::shared_ptr<ClientConnector>& connector,
                                  std::shared_ptr<SocketChannel> channel) {
    auto pool = getConnectPool();
    if (!pool) {
        throw IOException(std::string("Unable to allocate thread"));
    }
    // Eight tries for the same reason as in registerHandler: a chosen thread may be ending and
    // refuse the channel.
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (pool->selectNextThread()->registerChannel(channel, OP_CONNECT, connector)) {
            return;
        }
    }
    throw IOException(std::string("Unable to allocate thread"));
}

void SshEngine::registerAcceptor(const std::shared_ptr<ClientAcceptor>& acceptor,
                                 std::shared_ptr<SelectableChannel> listeningChannel) {
    auto pool = getAcceptPool();
    if (!pool) {
        throw IOException(std::string("Unable to allocate thread"));
    }
    // The pool itself takes the listening channel; no single thread is chosen here.
    pool->registerChannel(listeningChannel, OP_ACCEPT, acceptor);
}

// A task added while a shutdown is already running its copy of the list is first run by the next
// shutdown.
void SshEngine::addShutdownHook(std::function<void()> task) {
    std::lock_guard lock(shutdownTasksMutex_);
    shutdownTasks_.push_back(std::move(task));
}

std::shared_ptr<SelectorThreadPool> SshEngine::getConnectPool() const {
    std::lock_guard lock(poolsMutex_);
    return connectPool_;
}

std::shared_ptr<SelectorThreadPool> SshEngine::getTransferPool() const {
    std::lock_guard lock(poolsMutex_);
    return transferPool_;
}

std::shared_ptr<SelectorThreadPool> SshEngine::getAcceptPool() const {
    std::lock_guard lock(poolsMutex_);
    return acceptPool_;
}

bool SshEngine::getBooleanValue(const Properties& properties, const std::string& name,
                                bool defaultValue) {
    auto it = properties.find(name);
    if (it == properties.end()) {
        return defaultValue;
    }
    // Setting bit 0x20 lower-cases a letter, so "TRUE" and "True" count as true. A present value
    // that is anything else, such as "yes", "1" or "true " with a space, is false even if the
    // default is true.
    const std::string& v = it->second;
    return v.size() == 4 && (v[0] | 0x20) == 't' && (v[1] | 0x20) == 'r' && (v[2] | 0x20) == 'u' &&
           (v[3] | 0x20) == 'e';
}

std::int64_t SshEngine::getLongValue(const Properties& properties, const std::string& name,
                                     std::int64_t defaultValue) {
    auto it = properties.find(name);
    if (it == properties.end()) {
        return defaultValue;
    }
    const char* begin = it->second.data();
    const char* end = begin + it->second.size();
    // from_chars accepts a minus sign but no plus, so "+5000" is read from its second character.
    if (begin != end && *begin == '+') {
        ++begin;
    }
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(begin, end, value);
    // The whole text must be a number in range: "", "+", "5000ms" and " 5" all give the default.
    if (begin == end || ec != std::errc() || ptr != end) {
        return defaultValue;
    }
    return value;
}

int SshEngine::getIntValue(const Properties& properties, const std::string& name,
                           int defaultValue) {
    const std::int64_t value = getLongValue(properties, name, defaultValue);
    // A number that fits 64 bits but not an int, such as 2147483648, gives the default instead of
    // being cut down.
    if (value < INT32_MIN || value > INT32_MAX) {
        return defaultValue;
    }
    return static_cast<int>(value);
}

}  // namespace tarnwell::ssh
