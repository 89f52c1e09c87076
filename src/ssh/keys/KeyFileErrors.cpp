/*
 * Separates damaged key data from a reader's deliberate refusals and words the damage for the
 * user. A catch block asks isReaderFailure, rethrows on false, and otherwise calls
 * throwDamagedKeyFile, which gets its text from keyFileDamage.
 */
#include "ssh/keys/KeyFileErrors.h"

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {

namespace {
constexpr std::string_view kLengthFailure = "Unexpected length of ";
}

bool isReaderFailure(const std::exception& failure) {
    if (dynamic_cast<const InvalidSizeException*>(&failure) != nullptr ||
        dynamic_cast<const IndexOutOfBoundsException*>(&failure) != nullptr) {
        return true;
    }
    // An exception outside the Exception hierarchy, such as one from the standard library, counts
    // as a reader failure too.
    const auto* ours = dynamic_cast<const Exception*>(&failure);
    return ours == nullptr || !ours->hasMessage() ||
           std::string_view(failure.what()).starts_with(kLengthFailure);
}

std::string keyFileDamage(const std::exception& failure) {
    // Goes by the text before any type, so a message with this prefix keeps both of its numbers.
    if (std::string_view text = failure.what(); text.starts_with(kLengthFailure)) {
        // "Unexpected length of N bytes exceeds available data of M bytes"
        return "a length of " + std::string(text.substr(kLengthFailure.size()));
    }
    if (const auto* size = dynamic_cast<const InvalidSizeException*>(&failure)) {
        return "a length of " + size->message().value_or("unreadable") + " bytes";
    }
    if (dynamic_cast<const IndexOutOfBoundsException*>(&failure) != nullptr) {
        return "a value lies outside the data";
    }
    const auto* ours = dynamic_cast<const Exception*>(&failure);
    if (ours != nullptr && !ours->hasMessage()) {
        return "it ends in the middle of a value";
    }
    return failure.what();
}

void throwDamagedKeyFile(std::string_view file, const std::exception& failure) {
    // Call this inside the catch block: elsewhere std::current_exception() is null and the cause
    // is lost.
    throw IOException(std::string(file) + " is truncated or damaged: " + keyFileDamage(failure),
                      std::current_exception());
}

}  // namespace tarnwell::ssh
