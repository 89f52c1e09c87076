#pragma once

namespace tarnwell::ssh {

// While one lives on a thread, the channel data that thread sends is secret (what is typed at a
// password prompt): packet dumps at TRACE leave its body out. Channel data messages take the
// flag when they are made, on the sending thread, so it holds whichever thread writes them.
class SecretSendScope {
  public:
    SecretSendScope() noexcept { ++depth(); }
    ~SecretSendScope() { --depth(); }
    SecretSendScope(const SecretSendScope&) = delete;
    SecretSendScope& operator=(const SecretSendScope&) = delete;

    static bool active() noexcept { return depth() > 0; }

  private:
    static int& depth() noexcept {
        thread_local int d = 0;
        return d;
    }
};

}  // namespace tarnwell::ssh
