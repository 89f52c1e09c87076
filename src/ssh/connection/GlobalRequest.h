#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ssh/common/RequestFuture.h"

namespace tarnwell::ssh {

class Connection;

// One global request (RFC 4254 section 4) and its own future: done once a reply arrived,
// successful for SSH_MSG_REQUEST_SUCCESS. Callers that wait with a time-out test isDone() to
// tell a time-out from a refusal.
class GlobalRequest : public AbstractRequestFuture {
  public:
    GlobalRequest(std::string name, std::shared_ptr<Connection> connection,
                  std::vector<std::uint8_t> data = {})
        : name_(std::move(name)), connection_(std::move(connection)), data_(std::move(data)) {}

    const std::string& getName() const noexcept { return name_; }
    std::shared_ptr<Connection> getConnection() const { return connection_.lock(); }

    // The request-specific data when sending; after a success, the response data (present and
    // empty when the reply carried none).
    std::vector<std::uint8_t> getData() const {
        std::lock_guard lock(dataLock_);
        return data_;
    }
    void setData(std::vector<std::uint8_t> data) {
        std::lock_guard lock(dataLock_);
        data_ = std::move(data);
    }

    // Set when the sender stopped waiting before the reply came; the reply still consumes the
    // request's place in the order of outstanding requests.
    void markAbandoned() noexcept { abandoned_.store(true, std::memory_order_release); }
    bool isAbandoned() const noexcept { return abandoned_.load(std::memory_order_acquire); }

  private:
    const std::string name_;
    const std::weak_ptr<Connection> connection_;
    mutable std::mutex dataLock_;
    std::vector<std::uint8_t> data_;
    std::atomic<bool> abandoned_{false};
};

using GlobalRequestPtr = std::shared_ptr<GlobalRequest>;

}  // namespace tarnwell::ssh
