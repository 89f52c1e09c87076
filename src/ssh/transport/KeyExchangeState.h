#pragma once

#include <cstddef>
#include <mutex>
#include <string_view>
#include <vector>

namespace tarnwell::ssh {

// Where one connection's key exchange stands, and which method messages may come next. Every
// operation takes the object's own lock, which is always the last lock taken.
class KeyExchangeState {
  public:
    enum class Phase { IDLE = 0, EXPECT_KEX_INIT = 1, EXPECT_ALGORITHM_MESSAGE = 2, EXPECT_NEWKEYS = 3 };

    // The method messages of a key-exchange name, one id per step: "group-exchange" 31 then 33;
    // else "rsa" 30 then 32; else 31.
    static std::vector<int> expectedMessages(std::string_view keyExchange);

    Phase phase() const;
    // IDLE becomes EXPECT_KEX_INIT; another phase stays.
    void localKexInitSent();
    // The peer's KEXINIT has been handled: the steps of the method, phase
    // EXPECT_ALGORITHM_MESSAGE, both NEWKEYS flags clear.
    void startAlgorithmMessages(std::string_view keyExchange, bool ignoreNext);
    // True (and the drop mark cleared) when the peer's wrongly guessed packet is to be dropped.
    bool dropGuessedMessage();
    // True when the id is the next expected step (the step then advances; after the last one
    // the phase is EXPECT_NEWKEYS).
    bool acceptAlgorithmMessage(int id);
    // True when NEWKEYS is expected and not yet received in this exchange (then marked).
    bool acceptNewKeys();
    void setNewKeysSent();
    // Both NEWKEYS seen: phase IDLE, flags clear, true. Otherwise false and nothing changes.
    bool complete();

  private:
    mutable std::mutex mutex_;
    Phase phase_ = Phase::IDLE;
    std::vector<int> expected_;
    std::size_t step_ = 0;
    bool ignoreNext_ = false;
    bool newKeysReceived_ = false;
    bool newKeysSent_ = false;
};

}  // namespace tarnwell::ssh
