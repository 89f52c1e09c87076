/*
 * Settles the message of an SSH exception from the given text or its cause, and wraps such an
 * exception as an I/O error.
 */
#include "ssh/common/SshException.h"

namespace tarnwell::ssh {

namespace {

// An empty string counts as a message. The cause's own message is not used here, unlike in
// messageOfCause.
std::string messageOrDefault(std::optional<std::string> message, const std::exception_ptr& cause) {
    if (message) {
        return std::move(*message);
    }
    if (cause) {
        return exceptionKindName(cause);
    }
    return "Unknown cause";
}

std::string messageOfCause(const std::exception_ptr& cause) {
    if (!cause) {
        return "Unknown cause";
    }
    if (auto msg = exceptionMessage(cause)) {
        return *msg;
    }
    return exceptionKindName(cause);
}

}  // namespace

SshException::SshException(std::optional<std::string> message, int32_t reason,
                           std::exception_ptr cause)
    : Exception(messageOrDefault(std::move(message), cause), cause), reason_(reason) {}

SshException::SshException(std::exception_ptr cause)
    : Exception(messageOfCause(cause), cause), reason_(INTERNAL_ERROR) {}

// The base is initialised before carried_, so carried is copied as the cause before it is moved
// from.
SshIOException::SshIOException(SshException carried)
    : IOException(std::optional<std::string>(carried.message()), std::make_exception_ptr(carried)),
      carried_(std::move(carried)) {}

}  // namespace tarnwell::ssh
