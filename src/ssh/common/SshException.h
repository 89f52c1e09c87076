#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {

// The declared failure of the SSH stack: a message, a numeric reason that callers test, and an
// optional cause. The reason numbers are fixed; only the values below are ever raised.
class SshException : public Exception {
  public:
    static constexpr int32_t CONNECTION_CLOSED = 2;
    static constexpr int32_t PROTOCOL_VIOLATION = 3;
    // Misuse of the API, or nothing usable (e.g. "No algorithms supported").
    static constexpr int32_t BAD_API_USAGE = 4;
    // The default for an exception made from another failure.
    static constexpr int32_t INTERNAL_ERROR = 5;
    static constexpr int32_t UNEXPECTED_TERMINATION = 6;
    static constexpr int32_t UNSUPPORTED_ALGORITHM = 7;
    static constexpr int32_t CANCELLED_CONNECTION = 8;
    static constexpr int32_t KEY_EXCHANGE_FAILED = 9;
    static constexpr int32_t SUBSYSTEM_REFUSED = 10;
    static constexpr int32_t FORWARDING_ERROR = 14;
    static constexpr int32_t SHELL_COMMAND_FAILED = 15;
    static constexpr int32_t JCE_ERROR = 16;
    static constexpr int32_t CRYPTO_PROVIDER_ERROR = JCE_ERROR;
    static constexpr int32_t CHANNEL_OPEN_TIMEOUT = 19;
    static constexpr int32_t SHELL_ERROR = 20;
    static constexpr int32_t CHANNEL_READ_TIMEOUT = 21;
    // 0xE007: the server does not support the operation (e.g. server-side filtering).
    static constexpr int32_t OPERATION_NOT_SUPPORTED = 57351;

    // An absent message becomes the cause's kind name, or "Unknown cause" without a cause.
    SshException(std::optional<std::string> message, int32_t reason,
                 std::exception_ptr cause = nullptr);
    SshException(const char* message, int32_t reason, std::exception_ptr cause = nullptr)
        : SshException(message ? std::optional<std::string>(message) : std::nullopt, reason,
                       std::move(cause)) {}
    SshException(const std::string& message, int32_t reason, std::exception_ptr cause = nullptr)
        : SshException(std::optional<std::string>(message), reason, std::move(cause)) {}
    // From a cause alone: the cause's message (its kind name when it has none), reason 5.
    explicit SshException(std::exception_ptr cause);

    const char* kindName() const noexcept override { return "SshException"; }
    int32_t getReason() const noexcept { return reason_; }
    int32_t reason() const noexcept { return reason_; }

  private:
    int32_t reason_;
};

// An I/O error that carries an SshException, for paths that may only raise I/O errors.
// Readers that unwrap it rethrow the carried exception (rethrowCarried()).
class SshIOException : public IOException {
  public:
    explicit SshIOException(SshException carried);
    const char* kindName() const noexcept override { return "SshIOException"; }
    const SshException& getRealException() const noexcept { return carried_; }
    [[noreturn]] void rethrowCarried() const { throw carried_; }

  private:
    SshException carried_;
};

}  // namespace tarnwell::ssh
