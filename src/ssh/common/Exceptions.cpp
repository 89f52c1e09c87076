/*
 * Builds failures with an optional message and cause, and turns a captured failure into text. The
 * helpers that take an exception_ptr rethrow it, because its content can be reached only through a
 * catch clause. describeException combines them, walking from a failure along its causes.
 */
#include "ssh/common/Exceptions.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace tarnwell::ssh {

Exception::Exception() : std::runtime_error(std::string()) {}

// The base is initialised before the members, so it copies the message before message_ takes it
// over.
Exception::Exception(std::string message, std::exception_ptr cause)
    : std::runtime_error(message), message_(std::move(message)), cause_(std::move(cause)) {}

// The null test comes first because a std::string must not be built from a null pointer. An empty
// text still counts as a message.
Exception::Exception(const char* message, std::exception_ptr cause)
    : Exception(message ? std::optional<std::string>(message) : std::nullopt, std::move(cause)) {}

Exception::Exception(std::optional<std::string> message, std::exception_ptr cause)
    : std::runtime_error(message.value_or(std::string())),
      message_(std::move(message)),
      cause_(std::move(cause)) {}

const char* Exception::what() const noexcept {
    return message_ ? std::runtime_error::what() : kindName();
}

namespace {

std::string demangle(const char* name) {
    int status = 0;
    // The demangler allocates its result with malloc, hence std::free. A name it can't decode is
    // returned as it is.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

std::string exceptionKindName(const std::exception& e) {
    if (auto* ours = dynamic_cast<const Exception*>(&e)) {
        return ours->kindName();
    }
    return demangle(typeid(e).name());
}

std::string exceptionKindName(const std::exception_ptr& e) {
    if (!e) {
        return {};
    }
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return exceptionKindName(ex);
    } catch (...) {
        return "unknown exception";
    }
}

std::optional<std::string> exceptionMessage(const std::exception_ptr& e) {
    if (!e) {
        return std::nullopt;
    }
    try {
        // Exception must be caught before its base: what() falls back to the kind name, so a
        // failure without a message would read "IOException: IOException".
        std::rethrow_exception(e);
    } catch (const Exception& ex) {
        return ex.message();
    } catch (const std::exception& ex) {
        return std::string(ex.what());
    } catch (...) {
        return std::nullopt;
    }
}

std::exception_ptr exceptionCause(const std::exception_ptr& e) {
    if (!e) {
        return nullptr;
    }
    try {
        std::rethrow_exception(e);
    } catch (const Exception& ex) {
        return ex.cause();
    } catch (...) {
        return nullptr;
    }
}

// An IOException "read failed" caused by an EOFException without a message gives "IOException:
// read failed", then "Caused by: EOFException" on the next line.
std::string describeException(const std::exception_ptr& e) noexcept {
    try {
        std::string out;
        std::exception_ptr current = e;
        // Bounded so a cause cycle (impossible by construction, cheap to rule out) cannot hang.
        for (int depth = 0; current && depth < 32; ++depth) {
            if (depth > 0) {
                out += "\nCaused by: ";
            }
            out += exceptionKindName(current);
            if (auto msg = exceptionMessage(current)) {
                out += ": ";
                out += *msg;
            }
            current = exceptionCause(current);
        }
        return out;
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace tarnwell::ssh
