#pragma once

#include <memory>

#include "ssh/common/ExecutorService.h"
#include "ssh/common/Policy.h"

namespace tarnwell::ssh {

// What the foundation needs of an SSH context: the shared executor on which the ordered task
// queues run, and the per-context policy store. The transport's SshContext derives from it.
class SshContextBase : public ExecutorServiceProvider {
  public:
    // The context's policy of kind T, created with its defaults on first request.
    template <class T>
    std::shared_ptr<T> getPolicy() {
        return policies_.getPolicy<T>();
    }
    // Replaces the context's policy of kind T.
    template <class T>
    void setPolicy(std::shared_ptr<T> policy) {
        policies_.setPolicy<T>(std::move(policy));
    }
    // Stores the policy under its own concrete type (see PolicyStore).
    void setPolicy(const std::shared_ptr<Policy>& policy) { policies_.setPolicy(policy); }

  private:
    PolicyStore policies_;
};

}  // namespace tarnwell::ssh
