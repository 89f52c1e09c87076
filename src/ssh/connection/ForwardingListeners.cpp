/*
 * Runs the listening side of local forwardings: it binds a TCP or Unix-domain endpoint and opens
 * SSH channels for the sockets it accepts. bindInterface has the subclass create the listener,
 * registers it with the engine, starts a watchdog and returns a handle whose close leads to
 * stopListening. Accept events reach finishAccept, which puts a new channel in the tracker before
 * opening it, so that a stop or the watchdog can find it. Stopping closes the listener, ends the
 * watchdog, aborts the channels and then lets the subclass clean up.
 */
#include "ssh/connection/ForwardingListeners.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>

#include "ssh/common/ExitHooks.h"
#include "ssh/common/FileDescriptor.h"
#include "ssh/common/Log.h"
#include "ssh/common/SecureFiles.h"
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
        // The flag is read and the entry added under one lock, so a channel is either in the list
        // killAllTunnels takes or is aborted below. Otherwise a socket accepted during a stop
        // could leave a channel that nobody ends.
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
    // Matching on the stored address needs no lock on the weak pointer, so it works even when that
    // pointer has expired.
    std::erase_if(channels_, [&channel](const Entry& e) { return e.key == &channel; });
}

void ActiveTunnelManager::killAllTunnels() {
    // The entries are swapped out and aborted after the lock is released, so a close callback
    // cannot change the vector being walked. stopping_ is not reset anywhere: a tracker once
    // killed accepts no more channels.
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

// Late channels are collected under the lock and aborted outside it. Their entries stay until
// onChannelClose removes them. The comparison is strict: as watch passes the current time minus 30
// seconds, a channel accepted at second 0 is kept at exactly second 30 and ended by the next
// check, about a second later.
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
    // The join is left to the destructor of watchdog_, which is declared last and so goes before
    // the condition variable and mutexes the thread uses. When the last reference is dropped on
    // the watchdog thread itself, a join would wait for its own end, hence the detach.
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

// The object must already be owned by a shared_ptr. createListener runs outside the try block and
// has to clean up after itself; from then on an IOException closes the listener and calls
// onStopped, so the subclass can remove what it placed.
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
        // The thread starts from a weak pointer, but watch runs on a strong one, which keeps this
        // object alive until a stop is requested.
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
        // The predicate is constantly false, so the wait ends after one second or on a stop
        // request. The local mutex protects no data; it is there because wait_for needs a lock.
        stopCv_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
        tunnels_.expirePending(std::chrono::steady_clock::now() - OPEN_CONFIRMATION_TIMEOUT);
    }
}

// The listener is non-blocking, so accept gives null once the queue is drained. The protocol
// pointer is locked once for the batch, but isConnected is asked again for each socket; without a
// live connection the socket is closed and the loop goes on. The result is true once the listener
// is closed.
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
            // This pointer addresses tunnels_ but shares ownership of the whole factory, so the
            // tracker outlives its use as a listener. Tracking comes before openChannel because a
            // stop or timeout may arrive while the open is still pending.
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
        // Moving the thread out under the lock gives it to one caller; a repeated or concurrent
        // call finds nothing to join. The join itself happens without the lock, and on the
        // watchdog's own thread it is replaced by a detach, since a thread cannot join itself.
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
    // By now the listener is closed, and a socket accepted just before that is caught by the flag
    // in track. onStopped runs on each call, one at a time, so an override must tolerate
    // repetition.
    tunnels_.killAllTunnels();
    std::lock_guard lock(stoppedLock_);
    onStopped();
}

// ---- TCP ----

namespace {

// The force argument is ignored: both forms of close end the channels too. port_ is copied from
// the bound address when the handle is made, so a request for port 0 shows the port the system
// chose, for example "@ 40123".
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
    // A given address is used without another lookup, which could return a different address from
    // the one the caller checked.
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
    // Read back after the bind, because for port 0 only the socket knows its real port;
    // createHandle takes it from here.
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
    // Allocated once and not freed, so the set still exists for the exit hook whatever the order
    // in which static objects are destroyed.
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
    // The part mkdtemp filled in is reused in the file name: the folder
    // "/tmp/tarnost-forward-a1B2c3" gives "a1B2c3" and the path
    // "/tmp/tarnost-forward-a1B2c3/tarnost-forwarda1B2c3.sock".
    const std::string name = folder.substr(folder.rfind('-') + 1);
    return folder + "/tarnost-forward" + name + ".sock";
}

void removeTemporaryFolder(const std::string& folder) {
    {
        std::lock_guard lock(foldersLock());
        // Only a folder still registered gets as far as remove_all; an unknown name, or one
        // already removed by another call or the exit hook, ends here.
        if (folders().erase(folder) == 0) {
            return;
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

namespace {

// The name the socket has while it is made private, inside the staging folder.
constexpr const char* STAGED = "s";

[[noreturn]] void failWith(const std::string& what, int error) {
    throw IOException(what + ": " + std::strerror(error));
}

// A new folder of mode 0700 in `parent`, checked and opened by descriptor; its name goes to
// `name`. It is only located (O_PATH): a umask that took the owner's bits cannot keep us out of
// it before its mode is set through that descriptor.
int makeStagingFolder(int parent, std::string& name) {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        // Process id, counter and random number make a clash unlikely. If the name is taken all
        // the same, a new one is tried, up to 16 times; other errors end the attempt at once.
        name = ".tarnost-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
               std::to_string(random());
        if (::mkdirat(parent, name.c_str(), 0700) == 0) {
            FileDescriptor fd(
                ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat st {};
            if (fd && ::fstat(fd.get(), &st) == 0) {
                if (st.st_uid != ::geteuid()) {
                    // Not the folder just made: someone put their own at the name.
                    failWith("Cannot create a folder for the socket", EEXIST);
                }
                if (changeMode(fd.get(), 0700) == 0) {
                    return fd.release();
                }
            }
            // Ours, or nothing: it is not left behind (an empty folder is all rmdir removes).
            const int error = errno;
            ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
            failWith("Cannot create a folder for the socket", error);
        }
        if (errno != EEXIST) {
            failWith("Cannot create a folder for the socket", errno);
        }
    }
    failWith("Cannot create a folder for the socket", EEXIST);
}

// Removes the staging folder (and the socket still in it) when the name still leads to it.
void removeStagingFolder(int parent, const std::string& name, int folder) noexcept {
    ::unlinkat(folder, STAGED, 0);
    // Device and inode of the open folder are compared with what the name leads to now, so a
    // different folder that took the name is left alone. After a successful move the unlink above
    // simply finds nothing.
    struct stat held {};
    struct stat named {};
    if (::fstat(folder, &held) == 0 &&
        ::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    }
    ::close(folder);
}

// Moves `from` in `fromDir` to `to` in `toDir` unless something is there already.
bool moveWithoutReplacing(int fromDir, const char* from, int toDir, const char* to) {
    if (::syscall(SYS_renameat2, fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) {
        return true;
    }
    // These errors mean that the call or its flag is not supported here. Others, such as EEXIST,
    // go back to the caller, which reads errno straight after the false result.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return false;
    }
    // No RENAME_NOREPLACE on this file system: link also refuses an existing name.
    if (::linkat(fromDir, from, toDir, to, 0) != 0) {
        return false;
    }
    ::unlinkat(fromDir, from, 0);
    return true;
}

}  // namespace

PlacedSocket bindPrivately(ServerSocketChannel& listener, const std::string& path, int backlog) {
    const std::filesystem::path target(path);
    const std::string name = target.filename().string();
    if (name.empty() || name == "." || name == "..") {
        throw IOException("Invalid socket path " + path);
    }
    const std::filesystem::path parentPath = target.parent_path();
    PlacedSocket placed;
    placed.name = name;
    // Through no link another user made: the socket goes into the folder that was named.
    placed.folder = SecureFiles::openDirectory(parentPath);
    std::string stagingName;
    int staging = -1;
    try {
        // The bind below goes through this descriptor, for example "/proc/self/fd/7/s" for
        // descriptor 7, because bind has no variant relative to an open folder. It thus reaches
        // the right folder even if its name has changed.
        staging = makeStagingFolder(placed.folder, stagingName);
        // Bound inside a folder only we can enter, and made private, listening and complete
        // there: nobody can reach the socket, or swap a name under it, until it is in place.
        listener.bindTo(
            SocketAddress::ofPath("/proc/self/fd/" + std::to_string(staging) + "/" + STAGED));
        if (::fchmodat(staging, STAGED, S_IRUSR | S_IWUSR, 0) != 0) {
            failWith("Cannot restrict socket " + path, errno);
        }
        struct stat st {};
        if (::fstatat(staging, STAGED, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode)) {
            throw IOException("Socket file vanished after bind: " + path);
        }
        // A rename or link keeps the inode, so this identity still holds at the final path, where
        // onStopped checks it before deleting.
        placed.device = st.st_dev;
        placed.inode = st.st_ino;
        // Listening starts before the move, so a client that finds the path is not refused by a
        // socket that is not yet listening.
        listener.listen(backlog);
        if (!moveWithoutReplacing(staging, STAGED, placed.folder, name.c_str())) {
            // The text a bind on an existing path gives: nothing there is ever replaced.
            throw IOException(std::string(std::strerror(errno == EEXIST ? EADDRINUSE : errno)));
        }
    } catch (...) {
        // staging is still -1 when makeStagingFolder threw. PlacedSocket has no destructor, so the
        // parent's descriptor is closed by hand here; on success it stays open and passes to the
        // caller.
        if (staging >= 0) {
            removeStagingFolder(placed.folder, stagingName, staging);
        }
        ::close(placed.folder);
        throw;
    }
    removeStagingFolder(placed.folder, stagingName, staging);
    return placed;
}

}  // namespace UnixDomainSockets

UnixDomainSocketForwardingChannelFactory::~UnixDomainSocketForwardingChannelFactory() {
    // onStopped sets the descriptor to -1 after closing it, so it is closed here only if that did
    // not happen.
    if (placed_.folder >= 0) {
        ::close(placed_.folder);
    }
}

std::shared_ptr<ServerSocketChannel> UnixDomainSocketForwardingChannelFactory::createListener(
    const SocketAddress*) {
    std::string path;
    if (request()->hasBindPath()) {
        path = request()->bindPath();
    } else {
        temporary_ = true;
        path = UnixDomainSockets::createTemporaryPath(folder_);
    }
    try {
        const SocketAddress address = SocketAddress::ofPath(path);
        auto listener = ServerSocketChannel::open(AF_UNIX);
        try {
            placed_ = UnixDomainSockets::bindPrivately(*listener, path, LISTEN_BACKLOG);
        } catch (...) {
            listener->close();
            throw;
        }
        // The final path is recorded rather than the listener's local address, since the bind used
        // the staging name.
        bound_ = address;
        return listener;
    } catch (...) {
        // bindInterface does not call onStopped when createListener throws, so the temporary
        // folder has to go here.
        if (temporary_) {
            UnixDomainSockets::removeTemporaryFolder(folder_);
        }
        throw;
    }
}

std::shared_ptr<ForwardingHandle> UnixDomainSocketForwardingChannelFactory::createHandle() {
    return std::make_shared<UnixListenerHandle>(shared_from_this());
}

void UnixDomainSocketForwardingChannelFactory::onAccept(SocketChannel&) {
    Log::debug("{} UNIX domain socket forwarding socket accepted", getChannelType());
}

void UnixDomainSocketForwardingChannelFactory::onStopped() {
    if (placed_.folder >= 0) {
        // Only the file this listener created, in the folder it was put in: another one may have
        // taken the name since, and the path may lead elsewhere by now.
        struct stat st {};
        if (::fstatat(placed_.folder, placed_.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_dev == placed_.device && st.st_ino == placed_.inode) {
            ::unlinkat(placed_.folder, placed_.name.c_str(), 0);
        }
        ::close(placed_.folder);
        placed_.folder = -1;
    }
    // Clearing folder_, like the -1 above, makes a second call do nothing.
    if (temporary_ && !folder_.empty()) {
        UnixDomainSockets::removeTemporaryFolder(folder_);
        folder_.clear();
    }
}

}  // namespace tarnwell::ssh
