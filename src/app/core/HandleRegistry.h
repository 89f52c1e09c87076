#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/LocalSocket.h"
#include "app/core/SshOperations.h"
#include "ssh/client/SessionChannelNG.h"
#include "ssh/client/SshClient.h"
#include "ssh/connection/ForwardingHandle.h"
#include "ssh/sftp/SftpClient.h"
#include "ssh/sftp/SftpHandle.h"
#include "ssh/shell/ExpectShell.h"

namespace tarnwell::app {

enum class HandleKind { SSH, SHELL, EXPECTSHELL, SFTP, SFTPFILE, TUNNEL, SOCKET, SOCKETLISTENER };

// "ssh", "shell", "expectshell", "sftp", "sftpfile", "tunnel", "socket", "socketlistener".
std::string_view kindName(HandleKind kind);

// ISO-8601 UTC text of an instant ending in "Z", with 0, 3, 6 or 9 fraction digits.
std::string isoInstant(std::chrono::system_clock::time_point t);

// One kind's table: identifier to object, visited in registration order. Each operation is
// atomic on its own; none holds the lock while it calls into an object.
template <class T>
class HandleTable {
  public:
    using Ptr = std::shared_ptr<T>;

    void insert(const std::string& id, Ptr object) {
        std::lock_guard lock(mutex_);
        entries_[id] = {next_++, std::move(object)};
    }
    Ptr find(const std::string& id) const {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        return it == entries_.end() ? nullptr : it->second.second;
    }
    Ptr remove(const std::string& id) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end()) {
            return nullptr;
        }
        Ptr out = std::move(it->second.second);
        entries_.erase(it);
        return out;
    }
    std::vector<std::pair<std::string, Ptr>> entries() const {
        std::vector<std::pair<std::uint64_t, std::pair<std::string, Ptr>>> ordered;
        {
            std::lock_guard lock(mutex_);
            ordered.reserve(entries_.size());
            for (const auto& [id, e] : entries_) {
                ordered.push_back({e.first, {id, e.second}});
            }
        }
        std::sort(ordered.begin(), ordered.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::pair<std::string, Ptr>> out;
        out.reserve(ordered.size());
        for (auto& o : ordered) {
            out.push_back(std::move(o.second));
        }
        return out;
    }
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (auto& e : entries()) {
            out.push_back(std::move(e.first));
        }
        return out;
    }
    bool empty() const {
        std::lock_guard lock(mutex_);
        return entries_.empty();
    }

  private:
    mutable std::mutex mutex_;
    std::uint64_t next_ = 0;
    std::unordered_map<std::string, std::pair<std::uint64_t, Ptr>> entries_;
};

// Every long-lived object that a tool opens, under a handle identifier: the kind, "-" and a
// random version-4 UUID. One registry per process, shared by every MCP session.
//
// The registry owns what it holds: an object leaves it only through a close operation, which
// closes it (or, for expect shells found closed and shells found closed with nothing left to
// read on lookup, just forgets it). Closing
// never throws: a failed close gives false and the entry stays removed. Safe for concurrent use;
// compound operations (registration, cascades, snapshot) are not atomic as a whole.
class HandleRegistry {
  public:
    // ssh: the SSH client API that the tools reach through this registry, and that tells
    // whether a closing shell still holds output.
    explicit HandleRegistry(std::shared_ptr<SshOperations> ssh = defaultSshOperations());
    HandleRegistry(const HandleRegistry&) = delete;
    HandleRegistry& operator=(const HandleRegistry&) = delete;
    ~HandleRegistry() = default;

    // Registration: stores the object under a new identifier, then its creation instant.
    std::string put(std::shared_ptr<ssh::SshClient> client);
    std::string put(std::shared_ptr<ssh::ForwardingHandle> tunnel);
    std::string put(std::shared_ptr<TcpSocket> socket);
    std::string put(std::shared_ptr<TcpListener> listener);
    std::string registerSftp(std::shared_ptr<ssh::SftpClient> sftp);
    std::string registerSftpFile(std::shared_ptr<ssh::SftpHandle> file);
    // A shell owned by sshId (when given): closing that ssh handle closes the shell.
    std::string registerShell(std::shared_ptr<ssh::SessionChannelNG> channel,
                              const std::optional<std::string>& sshId, bool interactive);
    // An expect shell bound to shellId (when given): closing either closes the other.
    std::string registerExpectShell(std::shared_ptr<ssh::ExpectShell> shell,
                                    const std::optional<std::string>& shellId);
    // A child expect shell (from su) bound to its parent's shell; records the parent and label.
    std::string registerChildExpectShell(std::shared_ptr<ssh::ExpectShell> child,
                                         const std::string& parentId,
                                         const std::optional<std::string>& label);

    // Lookups; empty when unknown. A disconnected client, a closed socket etc. are returned.
    std::shared_ptr<ssh::SshClient> ssh(const std::string& id) const;
    std::shared_ptr<ssh::SftpClient> sftp(const std::string& id) const;
    std::shared_ptr<ssh::SftpHandle> sftpFile(const std::string& id) const;
    std::shared_ptr<TcpSocket> socket(const std::string& id) const;
    std::shared_ptr<TcpListener> socketListener(const std::string& id) const;
    // A shell whose channel is closing stays until its output has been read; once nothing is
    // left unread it is forgotten (nothing closed) and the lookup is empty.
    std::shared_ptr<ssh::SessionChannelNG> shell(const std::string& id);
    // Empty also when the expect shell is closed; it is then forgotten.
    std::shared_ptr<ssh::ExpectShell> expectShell(const std::string& id);

    SshOperations& sshOperations() const { return *sshOps_; }

    bool isInteractiveShell(const std::string& id) const;
    std::optional<std::string> shellOwner(const std::string& shellId) const;
    std::optional<std::string> expectShellOwner(const std::string& expectShellId) const;
    std::optional<std::string> expectShellParent(const std::string& expectShellId) const;
    std::optional<std::string> expectShellLabel(const std::string& expectShellId) const;
    // Whether an open expect shell reads the shell's channel (closed ones are forgotten).
    bool hasOpenExpectShell(const std::string& shellId);

    // Removes the entry of that kind and closes it; true when found and closed without failure.
    bool closeAndRemove(HandleKind kind, const std::string& id);
    // The same, keeping the close's failure: nothing when no entry of that kind had the
    // identifier; otherwise the failure (null when it closed cleanly), the entry removed.
    std::optional<std::exception_ptr> closeAndRemoveReporting(HandleKind kind,
                                                              const std::string& id);
    // Closes the ssh handle's shells (with their expect shells), then the client.
    bool closeSsh(const std::string& id);
    // Closes the shell's expect shells, then the shell.
    bool closeShell(const std::string& id);
    // Closes the expect shell, then the shell it runs on with every other expect shell on it.
    bool closeExpectShell(const std::string& id);
    // Closes every handle: expect shells, shells, ssh, sftp, sftpfile, tunnel, socket,
    // socketlistener; then again while handles were registered during the close.
    void close();

    // {"ssh": [...], "shell": [...], ..., "socketlistener": [...]}, every key present.
    nlohmann::ordered_json snapshot() const;

  private:
    template <class T>
    std::string add(HandleTable<T>& table, std::shared_ptr<T> object, HandleKind kind);
    template <class T>
    bool closeAndRemove(HandleTable<T>& table, const std::string& id);
    template <class T>
    std::optional<std::exception_ptr> closeAndRemoveReporting(HandleTable<T>& table,
                                                              const std::string& id);
    bool singleCloseExpectShell(const std::string& id);
    void removeShell(const std::string& id);
    void removeExpectShell(const std::string& id);
    std::optional<std::chrono::system_clock::time_point> createdAt(const std::string& id) const;
    void closePass();

    using Links = std::unordered_map<std::string, std::string>;
    std::optional<std::string> findLink(const Links& links, const std::string& id) const;
    std::optional<std::string> takeLink(Links& links, const std::string& id);
    std::vector<std::string> childrenOf(const Links& links, const std::string& owner) const;

    bool holdsUnreadOutput(ssh::SessionChannelNG& channel) const;

    const std::shared_ptr<SshOperations> sshOps_;
    HandleTable<ssh::SshClient> ssh_;
    HandleTable<ssh::SessionChannelNG> shell_;
    HandleTable<ssh::ExpectShell> expectShell_;
    HandleTable<ssh::SftpClient> sftp_;
    HandleTable<ssh::SftpHandle> sftpFile_;
    HandleTable<ssh::ForwardingHandle> tunnel_;
    HandleTable<TcpSocket> socket_;
    HandleTable<TcpListener> socketListener_;

    mutable std::mutex createdMutex_;
    std::unordered_map<std::string, std::chrono::system_clock::time_point> created_;

    mutable std::mutex linkMutex_;  // guards the four link tables and the interactive marks
    Links shellOwners_;
    Links expectShellOwners_;
    Links expectShellParents_;
    Links expectShellLabels_;
    std::unordered_set<std::string> interactiveShells_;

    std::atomic<std::uint64_t> registrations_{0};
};

}  // namespace tarnwell::app
