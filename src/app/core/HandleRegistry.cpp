/*
 * Keeps live SSH and socket objects under generated string identifiers, one table per kind, and
 * closes them on request or at shutdown. Beside the tables, link maps keyed by the child's
 * identifier tie shells to SSH clients and expect shells to shells, and another map holds creation
 * times. Registering inserts the object, stamps its time and then adds its links; closing works
 * from dependents towards owners and takes an object out of its table before closing it. The link
 * and time maps have separate mutexes, which this code never holds together or while it closes an
 * object.
 */
#include "app/core/HandleRegistry.h"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <random>

namespace tarnwell::app {

namespace {

std::string randomUuid() {
    std::array<unsigned char, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        // The provider's generator is unavailable: fall back to the system's entropy source.
        std::random_device rd;
        // Each draw is wider than a byte; the cast keeps its low eight bits.
        for (auto& x : b) {
            x = static_cast<unsigned char>(rd());
        }
    }
    // Sets the version 4 and variant bits of a random UUID and leaves the others random: 0xFF
    // becomes 0x4F in byte 6 and 0xBF in byte 8.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits: 32 digits
        // and 4 dashes fill the 36 reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out.push_back('-');
        }
        out.push_back(HEX[b[i] >> 4]);
        out.push_back(HEX[b[i] & 0x0F]);
    }
    return out;
}

// Closing by the object's type: an expect shell only through its internal close.
void closeObject(ssh::ExpectShell& shell) {
    shell.internalClose();
}
// For an ExpectShell the non-template overload above is preferred, so this one serves the other
// kinds.
template <class T>
void closeObject(T& object) {
    object.close();
}

}  // namespace

// The name becomes the prefix of each identifier, so changing one changes the identifiers clients
// see. Having no default case lets the compiler warn about an enumerator without a name.
std::string_view kindName(HandleKind kind) {
    switch (kind) {
        case HandleKind::SSH:
            return "ssh";
        case HandleKind::SHELL:
            return "shell";
        case HandleKind::EXPECTSHELL:
            return "expectshell";
        case HandleKind::SFTP:
            return "sftp";
        case HandleKind::SFTPFILE:
            return "sftpfile";
        case HandleKind::TUNNEL:
            return "tunnel";
        case HandleKind::SOCKET:
            return "socket";
        case HandleKind::SOCKETLISTENER:
            return "socketlistener";
    }
    return "";
}

// Writes the time in UTC with a fraction of 0, 3, 6 or 9 digits, whichever is the shortest that
// loses nothing. 1.5 seconds after the epoch gives "1970-01-01T00:00:01.500Z".
std::string isoInstant(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t frac = ns % 1'000'000'000;
    // Division truncates towards zero, so times before the epoch leave a negative remainder. For
    // -0.5 s, secs 0 and frac -500000000 become -1 and 500000000, which prints as 23:59:59.500 of
    // the day before.
    if (frac < 0) {
        frac += 1'000'000'000;
        --secs;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out = buf;
    if (frac != 0) {
        char f[16];
        // A fraction of 250 milliseconds prints as ".250" and one of 250 microseconds as
        // ".000250"; the zero padding keeps the digits in their decimal places.
        if (frac % 1'000'000 == 0) {
            std::snprintf(f, sizeof f, ".%03lld", static_cast<long long>(frac / 1'000'000));
        } else if (frac % 1'000 == 0) {
            std::snprintf(f, sizeof f, ".%06lld", static_cast<long long>(frac / 1'000));
        } else {
            std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
        }
        out += f;
    }
    out += 'Z';
    return out;
}

// The object is in the table before its time is stamped, so a snapshot taken in between shows the
// handle without a creation time.
template <class T>
std::string HandleRegistry::add(HandleTable<T>& table, std::shared_ptr<T> object, HandleKind kind) {
    std::string id = std::string(kindName(kind)) + "-" + randomUuid();
    table.insert(id, std::move(object));
    {
        std::lock_guard lock(createdMutex_);
        created_[id] = std::chrono::system_clock::now();
    }
    // close() compares this counter before and after a pass to learn whether a registration
    // completed meanwhile.
    registrations_.fetch_add(1, std::memory_order_acq_rel);
    return id;
}

std::string HandleRegistry::put(std::shared_ptr<ssh::SshClient> client) {
    return add(ssh_, std::move(client), HandleKind::SSH);
}
std::string HandleRegistry::put(std::shared_ptr<ssh::ForwardingHandle> tunnel) {
    return add(tunnel_, std::move(tunnel), HandleKind::TUNNEL);
}
std::string HandleRegistry::put(std::shared_ptr<TcpSocket> socket) {
    return add(socket_, std::move(socket), HandleKind::SOCKET);
}
std::string HandleRegistry::put(std::shared_ptr<TcpListener> listener) {
    return add(socketListener_, std::move(listener), HandleKind::SOCKETLISTENER);
}
std::string HandleRegistry::registerSftp(std::shared_ptr<ssh::SftpClient> sftp) {
    return add(sftp_, std::move(sftp), HandleKind::SFTP);
}
std::string HandleRegistry::registerSftpFile(std::shared_ptr<ssh::SftpHandle> file) {
    return add(sftpFile_, std::move(file), HandleKind::SFTPFILE);
}

// The owner link is what lets closeSsh find this shell. Without an sshId the shell stands alone
// and closing a client does not reach it.
std::string HandleRegistry::registerShell(std::shared_ptr<ssh::SessionChannelNG> channel,
                                          const std::optional<std::string>& sshId,
                                          bool interactive) {
    std::string id = add(shell_, std::move(channel), HandleKind::SHELL);
    std::lock_guard lock(linkMutex_);
    if (sshId) {
        shellOwners_[id] = *sshId;
    }
    if (interactive) {
        interactiveShells_.insert(id);
    }
    return id;
}

// With a shellId, closing that shell also closes this expect shell, and closeExpectShell closes
// that shell in turn.
std::string HandleRegistry::registerExpectShell(std::shared_ptr<ssh::ExpectShell> shell,
                                                const std::optional<std::string>& shellId) {
    std::string id = add(expectShell_, std::move(shell), HandleKind::EXPECTSHELL);
    if (shellId) {
        std::lock_guard lock(linkMutex_);
        expectShellOwners_[id] = *shellId;
    }
    return id;
}

// The child takes over the parent's owning shell, so closing that shell closes both. The parent
// link itself closes nothing: if the parent has no owner, the child stays open when the parent is
// closed.
std::string HandleRegistry::registerChildExpectShell(std::shared_ptr<ssh::ExpectShell> child,
                                                     const std::string& parentId,
                                                     const std::optional<std::string>& label) {
    std::string id = registerExpectShell(std::move(child), expectShellOwner(parentId));
    std::lock_guard lock(linkMutex_);
    expectShellParents_[id] = parentId;
    if (label) {
        expectShellLabels_[id] = *label;
    }
    return id;
}

// This lookup and the four after it do not test whether the object is closed, unlike shell() and
// expectShell(), so a closed one is returned until something removes it.
std::shared_ptr<ssh::SshClient> HandleRegistry::ssh(const std::string& id) const {
    return ssh_.find(id);
}
std::shared_ptr<ssh::SftpClient> HandleRegistry::sftp(const std::string& id) const {
    return sftp_.find(id);
}
std::shared_ptr<ssh::SftpHandle> HandleRegistry::sftpFile(const std::string& id) const {
    return sftpFile_.find(id);
}
std::shared_ptr<TcpSocket> HandleRegistry::socket(const std::string& id) const {
    return socket_.find(id);
}
std::shared_ptr<TcpListener> HandleRegistry::socketListener(const std::string& id) const {
    return socketListener_.find(id);
}

HandleRegistry::HandleRegistry(std::shared_ptr<SshOperations> ssh)
    : sshOps_(ssh ? std::move(ssh) : defaultSshOperations()) {}

// Each stream has its own try block, so a throw for standard output does not hide bytes waiting on
// standard error.
bool HandleRegistry::holdsUnreadOutput(ssh::SessionChannelNG& channel) const {
    for (auto stream : {SessionStream::STDOUT, SessionStream::STDERR}) {
        try {
            if (sshOps_->available(channel, stream) > 0) {
                return true;
            }
        } catch (...) {
            // A closed stream holds nothing to read.
        }
    }
    return false;
}

// Looking up a shell also clears away a finished one. A closed shell with 12 unread bytes is still
// returned; once they are read, the next lookup removes it and gives null.
std::shared_ptr<ssh::SessionChannelNG> HandleRegistry::shell(const std::string& id) {
    auto channel = shell_.find(id);
    if (!channel) {
        return nullptr;
    }
    // Output that arrived before the close (a command's last lines, the shell's goodbye) is
    // still the client's to read.
    if (channel->isClosed() && !holdsUnreadOutput(*channel)) {
        removeShell(id);
        return nullptr;
    }
    return channel;
}

// A closed expect shell is dropped at once, with no check for unread output. The caller shares
// ownership of what is returned, so a concurrent removal does not destroy it during use.
std::shared_ptr<ssh::ExpectShell> HandleRegistry::expectShell(const std::string& id) {
    auto shell = expectShell_.find(id);
    if (!shell) {
        return nullptr;
    }
    if (shell->isClosed()) {
        removeExpectShell(id);
        return nullptr;
    }
    return shell;
}

// Forgets the shell without calling close on it. Expect shells linked to it stay registered and
// keep their owner link.
void HandleRegistry::removeShell(const std::string& id) {
    shell_.remove(id);
    {
        std::lock_guard lock(createdMutex_);
        created_.erase(id);
    }
    std::lock_guard lock(linkMutex_);
    shellOwners_.erase(id);
    interactiveShells_.erase(id);
}

void HandleRegistry::removeExpectShell(const std::string& id) {
    expectShell_.remove(id);
    {
        std::lock_guard lock(createdMutex_);
        created_.erase(id);
    }
    std::lock_guard lock(linkMutex_);
    expectShellOwners_.erase(id);
    expectShellParents_.erase(id);
    expectShellLabels_.erase(id);
}

// Each child is looked up even after an open one is found, because the lookup also removes closed
// children. Testing open first would skip that.
bool HandleRegistry::hasOpenExpectShell(const std::string& shellId) {
    bool open = false;
    // childrenOf returns a copy made under the lock. Walking the map itself would break, since the
    // lookup can erase entries from it.
    for (const auto& expectId : childrenOf(expectShellOwners_, shellId)) {
        open = expectShell(expectId) != nullptr || open;
    }
    return open;
}

bool HandleRegistry::isInteractiveShell(const std::string& id) const {
    std::lock_guard lock(linkMutex_);
    return interactiveShells_.count(id) != 0;
}

// Returns a copy, because a reference into the map could dangle as soon as the lock is released.
std::optional<std::string> HandleRegistry::findLink(const Links& links,
                                                    const std::string& id) const {
    std::lock_guard lock(linkMutex_);
    auto it = links.find(id);
    return it == links.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// Finds and erases under one lock, so of two threads closing the same handle only one receives the
// owner.
std::optional<std::string> HandleRegistry::takeLink(Links& links, const std::string& id) {
    std::lock_guard lock(linkMutex_);
    auto it = links.find(id);
    if (it == links.end()) {
        return std::nullopt;
    }
    std::string owner = std::move(it->second);
    links.erase(it);
    return owner;
}

// The links are keyed by child, so finding an owner's children scans the whole map.
std::vector<std::string> HandleRegistry::childrenOf(const Links& links,
                                                    const std::string& owner) const {
    std::vector<std::string> out;
    std::lock_guard lock(linkMutex_);
    for (const auto& [child, o] : links) {
        if (o == owner) {
            out.push_back(child);
        }
    }
    return out;
}

std::optional<std::string> HandleRegistry::shellOwner(const std::string& shellId) const {
    return findLink(shellOwners_, shellId);
}
std::optional<std::string> HandleRegistry::expectShellOwner(const std::string& id) const {
    return findLink(expectShellOwners_, id);
}
std::optional<std::string> HandleRegistry::expectShellParent(const std::string& id) const {
    return findLink(expectShellParents_, id);
}
std::optional<std::string> HandleRegistry::expectShellLabel(const std::string& id) const {
    return findLink(expectShellLabels_, id);
}

// There are three outcomes: none if the table lacks the identifier, a null pointer if the close
// succeeded, and the exception if it threw. Removal comes first, so of two callers only the one
// that gets the object closes it.
template <class T>
std::optional<std::exception_ptr> HandleRegistry::closeAndRemoveReporting(HandleTable<T>& table,
                                                                          const std::string& id) {
    auto object = table.remove(id);
    if (!object) {
        // Not this table's: the identifier may be another kind's live handle, keep its instant.
        return std::nullopt;
    }
    {
        std::lock_guard lock(createdMutex_);
        created_.erase(id);
    }
    try {
        // The local shared pointer keeps the object alive during this call. If it throws, the
        // handle stays removed and cannot be closed again through its identifier.
        closeObject(*object);
        return std::exception_ptr();
    } catch (...) {
        return std::current_exception();
    }
}

// Unknown identifier and failed close both give false; use the reporting form to tell them apart.
template <class T>
bool HandleRegistry::closeAndRemove(HandleTable<T>& table, const std::string& id) {
    const auto outcome = closeAndRemoveReporting(table, id);
    return outcome && !*outcome;
}

// Works on the one table for the kind. Dependents and links are not touched here; closeSsh,
// closeShell and closeExpectShell deal with those.
std::optional<std::exception_ptr> HandleRegistry::closeAndRemoveReporting(HandleKind kind,
                                                                          const std::string& id) {
    switch (kind) {
        case HandleKind::SSH:
            return closeAndRemoveReporting(ssh_, id);
        case HandleKind::SHELL:
            return closeAndRemoveReporting(shell_, id);
        case HandleKind::EXPECTSHELL:
            return closeAndRemoveReporting(expectShell_, id);
        case HandleKind::SFTP:
            return closeAndRemoveReporting(sftp_, id);
        case HandleKind::SFTPFILE:
            return closeAndRemoveReporting(sftpFile_, id);
        case HandleKind::TUNNEL:
            return closeAndRemoveReporting(tunnel_, id);
        case HandleKind::SOCKET:
            return closeAndRemoveReporting(socket_, id);
        case HandleKind::SOCKETLISTENER:
            return closeAndRemoveReporting(socketListener_, id);
    }
    return std::nullopt;
}

bool HandleRegistry::closeAndRemove(HandleKind kind, const std::string& id) {
    const auto outcome = closeAndRemoveReporting(kind, id);
    return outcome && !*outcome;
}

// Shells go first, while their connection is still up. The result speaks for the client alone, and
// a shell that fails to close does not stop the rest.
bool HandleRegistry::closeSsh(const std::string& id) {
    for (const auto& shellId : childrenOf(shellOwners_, id)) {
        closeShell(shellId);
    }
    return closeAndRemove(ssh_, id);
}

// Closes just this expect shell and leaves its owning shell open, which makes it usable from loops
// that close the shell themselves.
bool HandleRegistry::singleCloseExpectShell(const std::string& id) {
    takeLink(expectShellOwners_, id);
    takeLink(expectShellParents_, id);
    takeLink(expectShellLabels_, id);
    return closeAndRemove(expectShell_, id);
}

bool HandleRegistry::closeShell(const std::string& id) {
    // closeExpectShell would not do here: it closes the owning shell too, and so would close this
    // one from inside the loop.
    for (const auto& expectId : childrenOf(expectShellOwners_, id)) {
        singleCloseExpectShell(expectId);
    }
    takeLink(shellOwners_, id);
    {
        std::lock_guard lock(linkMutex_);
        interactiveShells_.erase(id);
    }
    return closeAndRemove(shell_, id);
}

// The owner has to be taken before singleCloseExpectShell, which erases that link. Closing the
// owner also closes the other expect shells on it. The result covers only the expect shell named
// by the identifier.
bool HandleRegistry::closeExpectShell(const std::string& id) {
    auto owner = takeLink(expectShellOwners_, id);
    bool result = singleCloseExpectShell(id);
    if (owner) {
        closeShell(*owner);
    }
    return result;
}

// Goes from dependents to owners: expect shells, then shells, then clients, followed by the
// remaining kinds. An exception from an object's close is caught further down, so one failing
// handle does not keep the others open.
void HandleRegistry::closePass() {
    for (const auto& id : expectShell_.ids()) {
        singleCloseExpectShell(id);
    }
    for (const auto& id : shell_.ids()) {
        closeShell(id);
    }
    for (const auto& id : ssh_.ids()) {
        closeSsh(id);
    }
    for (const auto& id : sftp_.ids()) {
        closeAndRemove(sftp_, id);
    }
    for (const auto& id : sftpFile_.ids()) {
        closeAndRemove(sftpFile_, id);
    }
    for (const auto& id : tunnel_.ids()) {
        closeAndRemove(tunnel_, id);
    }
    for (const auto& id : socket_.ids()) {
        closeAndRemove(socket_, id);
    }
    for (const auto& id : socketListener_.ids()) {
        closeAndRemove(socketListener_, id);
    }
}

void HandleRegistry::close() {
    // A handle registered while a pass runs may land in a table the pass has already visited;
    // repeat until a whole pass saw no new registration, so nothing opened during shutdown
    // outlives it.
    for (;;) {
        // Read before the pass, so that registrations during it count. If it goes from 7 to 8
        // meanwhile, another pass runs.
        auto before = registrations_.load(std::memory_order_acquire);
        closePass();
        if (registrations_.load(std::memory_order_acquire) == before) {
            return;
        }
    }
}

std::optional<std::chrono::system_clock::time_point> HandleRegistry::createdAt(
    const std::string& id) const {
    std::lock_guard lock(createdMutex_);
    auto it = created_.find(id);
    return it == created_.end() ? std::nullopt : std::optional(it->second);
}

// The tables are read one after another, not under a common lock, so handles opened or closed
// meanwhile may show in one list and not in another. The ordered JSON type keeps the keys in the
// order they are set.
nlohmann::ordered_json HandleRegistry::snapshot() const {
    // Gives null when no time is stored, as when the handle is removed after its table was read.
    auto stamp = [this](const std::string& id) -> nlohmann::ordered_json {
        auto t = createdAt(id);
        return t ? nlohmann::ordered_json(isoInstant(*t)) : nlohmann::ordered_json(nullptr);
    };
    auto plain = [&](const auto& table) {
        auto list = nlohmann::ordered_json::array();
        for (const auto& [id, object] : table.entries()) {
            nlohmann::ordered_json e = nlohmann::ordered_json::object();
            e["id"] = id;
            e["createdAt"] = stamp(id);
            list.push_back(std::move(e));
        }
        return list;
    };
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    auto sshList = nlohmann::ordered_json::array();
    for (const auto& [id, client] : ssh_.entries()) {
        nlohmann::ordered_json e = nlohmann::ordered_json::object();
        e["id"] = id;
        bool connected = false;
        bool authenticated = false;
        std::string host;
        int port = 0;
        // The getters run in order, and a throw skips the rest. If getHostname throws, the two
        // flags keep what was read, host stays empty and port 0.
        try {
            connected = client->isConnected();
            authenticated = client->isAuthenticated();
            host = client->getHostname();
            port = client->getPort();
        } catch (...) {
            // A client that cannot answer is shown as disconnected.
        }
        e["connected"] = connected;
        e["authenticated"] = authenticated;
        e["host"] = host;
        e["port"] = port;
        e["createdAt"] = stamp(id);
        sshList.push_back(std::move(e));
    }
    // These keys are the same strings that kindName returns, so an identifier's prefix names the
    // list it appears in.
    out["ssh"] = std::move(sshList);
    out["shell"] = plain(shell_);
    out["expectshell"] = plain(expectShell_);
    out["sftp"] = plain(sftp_);
    out["sftpfile"] = plain(sftpFile_);
    out["tunnel"] = plain(tunnel_);
    out["socket"] = plain(socket_);
    out["socketlistener"] = plain(socketListener_);
    return out;
}

}  // namespace tarnwell::app
