#include "ssh/connection/ForwardingListeners.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "ssh/common/ExitHooks.h"
#include "ssh/common/Log.h"
#include "ssh/common/Utils.h"
#include "ssh/connection/ConnectionProtocol.h"
#include "ssh/connection/SocketForwardingChannel.h"
#include "ssh/transport/SshContext.h"
#include "ssh/transport/SshEngine.h"

namespace tarnwell::ssh {

// ---- tracker ----

void ActiveTunnelManager::track(const std::shared_ptr<SocketForwardingChannel>& channel) {
    bool stopping;
    {
        std::lock_guard lock(lock_);
        stopping = stopping_;
        if (!stopping) {
            channels_.push_back({channel, channel.get(), std::chrono::steady_clock::now()});
        }
    }
    if (stopping) {
        channel->abort();
    }
}

void ActiveTunnelManager::onChannelClose(ChannelNG& channel) {
    std::lock_guard lock(lock_);
    if (stopping_) {
        return;
    }
    std::erase_if(channels_, [&channel](const Entry& e) { return e.key == &channel; });
}

void ActiveTunnelManager::killAllTunnels() {
    std::vector<Entry> all;
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
        all.swap(channels_);
    }
    for (auto& entry : all) {
        if (auto channel = entry.channel.lock()) {
            channel->abort();
        }
    }
}

void ActiveTunnelManager::expirePending(std::chrono::steady_clock::time_point acceptedBefore) {
    std::vector<std::shared_ptr<SocketForwardingChannel>> late;
    {
        std::lock_guard lock(lock_);
        for (auto& entry : channels_) {
            auto channel = entry.channel.lock();
            if (channel && channel->getState() == ChannelNG::CHANNEL_OPENING &&
                entry.accepted < acceptedBefore) {
                late.push_back(std::move(channel));
            }
        }
    }
    for (auto& channel : late) {
        Log::debug("Channel could not be opened in time; closing the accepted socket");
        channel->abort();
    }
}

std::size_t ActiveTunnelManager::size() const {
    std::lock_guard lock(lock_);
    return channels_.size();
}

// ---- listener ----

SocketListeningForwardingChannelFactoryImpl::~SocketListeningForwardingChannelFactoryImpl() {
    std::lock_guard lock(stopLock_);
    if (watchdog_.joinable()) {
        watchdog_.request_stop();
        stopCv_.notify_all();
        if (watchdog_.get_id() == std::this_thread::get_id()) {
            watchdog_.detach();
        }
    }
    if (listener_) {
        listener_->close();
    }
}

std::shared_ptr<ForwardingHandle> SocketListeningForwardingChannelFactoryImpl::bindInterface(
    const std::shared_ptr<ConnectionProtocol>& protocol, const SocketAddress* resolved) {
    protocol_ = protocol;
    listener_ = createListener(resolved);
    try {
        listener_->configureBlocking(false);
        auto engine = protocol->getSshContext() ? protocol->getSshContext()->getEngine() : nullptr;
        if (!engine) {
            engine = SshEngine::getDefaultInstance();
        }
        engine->registerAcceptor(shared_from_this(), listener_);
        std::weak_ptr<SocketListeningForwardingChannelFactoryImpl> weak = weak_from_this();
        std::jthread watchdog([weak](std::stop_token stop) {
            if (auto self = weak.lock()) {
                self->watch(stop);
            }
        });
        std::lock_guard lock(stopLock_);
        watchdog_ = std::move(watchdog);
        return createHandle();
    } catch (const IOException&) {
        listener_->close();
        onStopped();
        throw;
    }
}

void SocketListeningForwardingChannelFactoryImpl::watch(std::stop_token stop) {
    std::mutex waitLock;
    std::unique_lock lock(waitLock);
    while (!stop.stop_requested()) {
        stopCv_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
        tunnels_.expirePending(std::chrono::steady_clock::now() - OPEN_CONFIRMATION_TIMEOUT);
    }
}

bool SocketListeningForwardingChannelFactoryImpl::finishAccept(
    const std::shared_ptr<SelectionKey>&, const std::shared_ptr<void>&) {
    auto protocol = protocol_.lock();
    // A burst of connections is taken in one event, within reason.
    for (int i = 0; i < 64 && listener_->isOpen(); ++i) {
        std::shared_ptr<SocketChannel> socket;
        try {
            socket = listener_->accept();
            if (!socket) {
                if (i == 0) {
                    Log::debug("FORWARDING accept event fired but no socket was accepted");
                }
                break;
            }
            if (!protocol || !protocol->isConnected()) {
                socket->close();
                continue;
            }
            onAccept(*socket);
            auto channel = createChannel(protocol->getConnection(), *request_, socket);
            channel->addEventListener(
                std::shared_ptr<ChannelEventListener>(shared_from_this(), &tunnels_));
            tunnels_.track(channel);
            protocol->openChannel(channel);
            if (channel->getOpenFuture()->isDone() && !channel->getOpenFuture()->isSuccess()) {
                socket->close();
            }
        } catch (const IOException& e) {
            Log::debug("Accept operation failed on " + request_->bindName(), e);
            if (socket) {
                socket->close();
            }
        } catch (const std::exception& e) {
            // A request without a destination fails for every connection; the listener stays.
            Log::debug("Accept operation failed on " + request_->bindName(), e);
            if (socket) {
                socket->close();
            }
        }
    }
    return !listener_->isOpen();
}

void SocketListeningForwardingChannelFactoryImpl::stopAccepting() {
    if (listener_) {
        listener_->close();
    }
}

void SocketListeningForwardingChannelFactoryImpl::stopListening(bool) {
    stopAccepting();
    std::jthread watchdog;
    {
        // The owner's close and the connection's end may both stop the listener.
        std::lock_guard lock(stopLock_);
        watchdog = std::move(watchdog_);
    }
    if (watchdog.joinable()) {
        watchdog.request_stop();
        stopCv_.notify_all();
        if (watchdog.get_id() == std::this_thread::get_id()) {
            watchdog.detach();
        } else {
            watchdog.join();
        }
    }
    tunnels_.killAllTunnels();
    std::lock_guard lock(stoppedLock_);
    onStopped();
}

// ---- TCP ----

namespace {

class TcpListenerHandle : public ForwardingHandle {
  public:
    TcpListenerHandle(std::shared_ptr<SocketListeningForwardingChannelFactoryImpl> listener,
                      std::int32_t port)
        : listener_(std::move(listener)), port_(port) {}
    void close() override { close(true); }
    void close(bool) override { listener_->stopListening(true); }
    std::optional<std::int32_t> boundPort() const override { return port_; }
    std::shared_ptr<const ForwardingRequest> request() const override {
        return listener_->request();
    }
    ForwardingType type() const override { return ForwardingType::LOCAL; }
    std::string toString() const override {
        return "{LOCAL} : " + listener_->request()->toString() + " @ " + std::to_string(port_);
    }

  private:
    const std::shared_ptr<SocketListeningForwardingChannelFactoryImpl> listener_;
    const std::int32_t port_;
};

class UnixListenerHandle : public ForwardingHandle {
  public:
    explicit UnixListenerHandle(std::shared_ptr<SocketListeningForwardingChannelFactoryImpl> listener)
        : listener_(std::move(listener)) {}
    void close() override { close(true); }
    void close(bool) override { listener_->stopListening(true); }
    std::optional<std::string> boundPath() const override {
        return listener_->boundAddress().path();
    }
    std::shared_ptr<const ForwardingRequest> request() const override {
        return listener_->request();
    }
    ForwardingType type() const override { return ForwardingType::LOCAL; }
    std::string toString() const override {
        return "{LOCAL} : " + listener_->request()->toString() + " @ 0";
    }

  private:
    const std::shared_ptr<SocketListeningForwardingChannelFactoryImpl> listener_;
};

}  // namespace

std::shared_ptr<ServerSocketChannel> TCPSocketListeningForwardingChannelFactoryImpl::createListener(
    const SocketAddress* resolved) {
    const SocketAddress address =
        resolved ? *resolved
                 : SocketAddress::resolve(request()->bindAddress(), request()->bindPort(), true);
    auto listener = ServerSocketChannel::open(address.family());
    try {
        listener->bindTo(address);
        listener->listen(LISTEN_BACKLOG);
    } catch (...) {
        listener->close();
        throw;
    }
    bound_ = listener->localAddress();
    return listener;
}

std::shared_ptr<ForwardingHandle> TCPSocketListeningForwardingChannelFactoryImpl::createHandle() {
    return std::make_shared<TcpListenerHandle>(shared_from_this(), bound_.port());
}

void TCPSocketListeningForwardingChannelFactoryImpl::onAccept(SocketChannel& socket) {
    Log::debug("{} TCP forwarding socket accepted from {}", getChannelType(),
               socket.remoteAddress().toString());
    socket.setKeepAlive(true);
    socket.setTcpNoDelay(true);
}

// ---- Unix-domain ----

namespace UnixDomainSockets {

namespace {

std::mutex& foldersLock() {
    static std::mutex lock;
    return lock;
}

std::set<std::string>& folders() {
    static auto* set = new std::set<std::string>();
    return *set;
}

void removeAllAtExit() {
    std::set<std::string> all;
    {
        std::lock_guard lock(foldersLock());
        all.swap(folders());
    }
    for (const auto& folder : all) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
}

}  // namespace

std::string createTemporaryPath(std::string& folder) {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : "/tmp";
    std::string pattern = base + "/tarnost-forward-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // mkdtemp creates the folder 0700 whatever the umask.
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw IOException("Cannot create a folder for the socket: " +
                          std::string(std::strerror(errno)));
    }
    folder = buffer.data();
    {
        static std::once_flag hook;
        std::call_once(hook, [] { ExitHooks::add("forwarding-sockets", removeAllAtExit); });
        std::lock_guard lock(foldersLock());
        folders().insert(folder);
    }
    const std::string name = folder.substr(folder.rfind('-') + 1);
    return folder + "/tarnost-forward" + name + ".sock";
}

void removeTemporaryFolder(const std::string& folder) {
    {
        std::lock_guard lock(foldersLock());
        if (folders().erase(folder) == 0) {
            return;
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace UnixDomainSockets

std::shared_ptr<ServerSocketChannel> UnixDomainSocketForwardingChannelFactory::createListener(
    const SocketAddress*) {
    std::string path;
    if (request()->hasBindPath()) {
        path = request()->bindPath();
    } else {
        temporary_ = true;
        path = UnixDomainSockets::createTemporaryPath(folder_);
    }
    const SocketAddress address = SocketAddress::ofPath(path);
    auto listener = ServerSocketChannel::open(AF_UNIX);
    bool boundHere = false;
    try {
        // bind fails on an existing file: nothing there is ever replaced.
        listener->bindTo(address);
        boundHere = true;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
            throw IOException("Socket file vanished after bind: " + path);
        }
        device_ = st.st_dev;
        inode_ = st.st_ino;
        // Private before anyone can connect: listen only follows the chmod.
        if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) {
            throw IOException("Cannot restrict socket " + path + ": " + std::strerror(errno));
        }
        listener->listen(LISTEN_BACKLOG);
    } catch (...) {
        listener->close();
        bound_ = address;
        if (boundHere) {
            onStopped();
        } else if (temporary_) {
            UnixDomainSockets::removeTemporaryFolder(folder_);
        }
        throw;
    }
    bound_ = address;
    return listener;
}

std::shared_ptr<ForwardingHandle> UnixDomainSocketForwardingChannelFactory::createHandle() {
    return std::make_shared<UnixListenerHandle>(shared_from_this());
}

void UnixDomainSocketForwardingChannelFactory::onAccept(SocketChannel&) {
    Log::debug("{} UNIX domain socket forwarding socket accepted", getChannelType());
}

void UnixDomainSocketForwardingChannelFactory::onStopped() {
    const std::string path = bound_.path();
    if (!path.empty() && inode_ != 0) {
        // Only the file this listener created: another one may have taken the name since.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
            ::unlink(path.c_str());
        }
        inode_ = 0;
    }
    if (temporary_ && !folder_.empty()) {
        UnixDomainSockets::removeTemporaryFolder(folder_);
        folder_.clear();
    }
}

}  // namespace tarnwell::ssh
