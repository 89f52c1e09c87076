/*
 * Steps one key exchange through its phases, with each operation holding the mutex for its own
 * duration only. startAlgorithmMessages loads the list of expected ids, acceptAlgorithmMessage
 * walks that list and opens the NEWKEYS phase after its last entry, and complete returns to idle
 * once both NEWKEYS flags are set. A refused message is reported as false and leaves the state
 * unchanged.
 */
#include "ssh/transport/KeyExchangeState.h"

namespace tarnwell::ssh {

std::vector<int> KeyExchangeState::expectedMessages(std::string_view keyExchange) {
    if (keyExchange.find("group-exchange") != std::string_view::npos) {
        return {31, 33};
    }
    if (keyExchange.find("rsa") != std::string_view::npos) {
        return {30, 32};
    }
    return {31};
}

KeyExchangeState::Phase KeyExchangeState::phase() const {
    std::lock_guard lock(mutex_);
    return phase_;
}

void KeyExchangeState::localKexInitSent() {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::IDLE) {
        phase_ = Phase::EXPECT_KEX_INIT;
    }
}

void KeyExchangeState::startAlgorithmMessages(std::string_view keyExchange, bool ignoreNext) {
    auto expected = expectedMessages(keyExchange);
    std::lock_guard lock(mutex_);
    expected_ = std::move(expected);
    step_ = 0;
    ignoreNext_ = ignoreNext;
    newKeysReceived_ = false;
    newKeysSent_ = false;
    phase_ = Phase::EXPECT_ALGORITHM_MESSAGE;
}

bool KeyExchangeState::dropGuessedMessage() {
    std::lock_guard lock(mutex_);
    // The mark works once: the first call in this phase consumes it without moving step_, so the
    // next message is still matched against the first expected id.
    if (ignoreNext_ && phase_ == Phase::EXPECT_ALGORITHM_MESSAGE) {
        ignoreNext_ = false;
        return true;
    }
    return false;
}

bool KeyExchangeState::acceptAlgorithmMessage(int id) {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::EXPECT_ALGORITHM_MESSAGE || step_ >= expected_.size() ||
        expected_[step_] != id) {
        return false;
    }
    // With {31, 33}, id 31 makes step_ 1 and a second 31 is refused; 33 makes it 2, the list size,
    // and the phase moves on.
    if (++step_ == expected_.size()) {
        phase_ = Phase::EXPECT_NEWKEYS;
    }
    return true;
}

bool KeyExchangeState::acceptNewKeys() {
    std::lock_guard lock(mutex_);
    // The phase stays EXPECT_NEWKEYS until complete runs, so the flag is what refuses a second
    // NEWKEYS.
    if (phase_ != Phase::EXPECT_NEWKEYS || newKeysReceived_) {
        return false;
    }
    newKeysReceived_ = true;
    return true;
}

void KeyExchangeState::setNewKeysSent() {
    std::lock_guard lock(mutex_);
    newKeysSent_ = true;
}

bool KeyExchangeState::complete() {
    std::lock_guard lock(mutex_);
    if (!newKeysReceived_ || !newKeysSent_) {
        return false;
    }
    phase_ = Phase::IDLE;
    newKeysReceived_ = false;
    newKeysSent_ = false;
    return true;
}

}  // namespace tarnwell::ssh
