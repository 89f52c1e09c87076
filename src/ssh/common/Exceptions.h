#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnwell::ssh {

// Base of every failure the SSH stack raises. A failure has a fixed kind name (the type's
// readable name), an optional message and an optional cause. what() is the message, or the
// kind name when the failure was raised without one, so a failure never prints as empty text.
class Exception : public std::runtime_error {
  public:
    Exception();
    explicit Exception(std::string message, std::exception_ptr cause = nullptr);
    // A null pointer means no message.
    explicit Exception(const char* message, std::exception_ptr cause = nullptr);
    explicit Exception(std::optional<std::string> message, std::exception_ptr cause = nullptr);

    const char* what() const noexcept override;
    // The fixed readable name of the failure's kind, e.g. "IOException".
    virtual const char* kindName() const noexcept { return "Exception"; }
    // The message as raised; empty when the failure carries none.
    const std::optional<std::string>& message() const noexcept { return message_; }
    bool hasMessage() const noexcept { return message_.has_value(); }
    const std::exception_ptr& cause() const noexcept { return cause_; }

  private:
    std::optional<std::string> message_;
    std::exception_ptr cause_;
};

#define TARNWELL_DECLARE_EXCEPTION(Name, Base)                           \
    class Name : public Base {                                           \
      public:                                                            \
        using Base::Base;                                                \
        const char* kindName() const noexcept override { return #Name; } \
    }

// Malformed wire data, provider failures and file or socket faults.
TARNWELL_DECLARE_EXCEPTION(IOException, Exception);
// A path that does not exist where one must; the message is the path when one is known.
TARNWELL_DECLARE_EXCEPTION(FileNotFoundException, IOException);
// Input ended before a fixed-size value was complete.
TARNWELL_DECLARE_EXCEPTION(EOFException, IOException);
TARNWELL_DECLARE_EXCEPTION(IllegalStateException, Exception);
TARNWELL_DECLARE_EXCEPTION(IllegalArgumentException, Exception);
// A number out of range or not parseable; unsigned range errors carry no message.
TARNWELL_DECLARE_EXCEPTION(NumberFormatException, IllegalArgumentException);
TARNWELL_DECLARE_EXCEPTION(IndexOutOfBoundsException, Exception);
// A wire length of 2^31 or more where a signed count is required.
TARNWELL_DECLARE_EXCEPTION(InvalidSizeException, Exception);
// An executor that has been shut down refused a task.
TARNWELL_DECLARE_EXCEPTION(RejectedExecutionException, Exception);
// A wait ended because its thread was asked to stop.
TARNWELL_DECLARE_EXCEPTION(InterruptedException, Exception);
TARNWELL_DECLARE_EXCEPTION(UnsupportedOperationException, Exception);
// A put beyond a byte buffer's limit, or a get beyond it.
TARNWELL_DECLARE_EXCEPTION(BufferOverflowException, Exception);
TARNWELL_DECLARE_EXCEPTION(BufferUnderflowException, Exception);

#undef TARNWELL_DECLARE_EXCEPTION

// The kind name of any failure: ours give kindName(), others their demangled type name
// ("std::bad_alloc"). An empty pointer gives "".
std::string exceptionKindName(const std::exception& e);
std::string exceptionKindName(const std::exception_ptr& e);
// The failure's message: ours give message() (empty optional when absent), others what().
std::optional<std::string> exceptionMessage(const std::exception_ptr& e);
// The cause of one of our failures, else null.
std::exception_ptr exceptionCause(const std::exception_ptr& e);
// "Kind: message" for the failure and each cause after it ("Caused by: ..."), one per line,
// for log records. Never throws.
std::string describeException(const std::exception_ptr& e) noexcept;

}  // namespace tarnwell::ssh
