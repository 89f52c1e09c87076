/*
 * Splits a received message into type, id and body, and turns decoding faults into errors that
 * name the message concerned. The two rethrow functions work on the exception currently being
 * handled: the first words the reader's own faults, and the second decides what callers of a reply
 * decoder see, using the first for the wording.
 */
#include "ssh/sftp/SftpMessage.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "ssh/common/SshException.h"
#include "ssh/sftp/SftpStatusException.h"

namespace tarnwell::ssh {

SftpMessage::SftpMessage(std::vector<uint8_t>&& bytes) : ByteArrayReader(std::move(bytes)) {
    // The order of these reads is the wire order, and they leave the reader at the body.
    type_ = read();
    requestId_ = static_cast<uint32_t>(readInt());
}

SftpMessage::SftpMessage(int type, uint32_t requestId, std::vector<uint8_t>&& body,
                         int64_t directDataLength)
    : ByteArrayReader(std::move(body)),
      type_(type),
      requestId_(requestId),
      directDataLength_(directDataLength) {}

namespace {

// The byte reader's own length faults, in words: they name no message and, read alone, no
// field ("-256" for a length of 4294967040).
std::optional<std::string> lengthFault(const Exception& e) {
    // Recognised by its text, so this format must stay in step with the reader's message; a
    // mismatch leaves the fault without a length.
    if (dynamic_cast<const IOException*>(&e) != nullptr) {
        long long length = 0;
        unsigned long long left = 0;
        if (std::sscanf(e.what(),
                        "Unexpected length of %lld bytes exceeds available data of %llu bytes",
                        &length, &left) == 2) {
            return "a length of " + std::to_string(length) + " bytes exceeds the " +
                   std::to_string(left) + (left == 1 ? " byte left" : " bytes left");
        }
    }
    if (dynamic_cast<const InvalidSizeException*>(&e) != nullptr) {
        // A uint32 length of 2^31 or more, which the reader took as signed.
        long long length = std::strtoll(e.what(), nullptr, 10);
        // Adding 2^32 restores the unsigned value: -256 becomes 4294967040.
        if (length < 0)
            length += 1LL << 32;
        return "a length of " + std::to_string(length) + " bytes exceeds what the message holds";
    }
    return std::nullopt;
}

}  // namespace

void rethrowNamingMalformed(std::string_view what) {
    try {
        throw;
    } catch (const Exception& e) {
        if (auto fault = lengthFault(e)) {
            throw IOException("Malformed " + std::string(what) + ": " + *fault,
                              std::current_exception());
        }
        // A failure that already has text explains itself and passes unchanged.
        if (e.hasMessage())
            throw;
        const bool ended = dynamic_cast<const EOFException*>(&e) != nullptr ||
                           dynamic_cast<const IndexOutOfBoundsException*>(&e) != nullptr ||
                           dynamic_cast<const BufferUnderflowException*>(&e) != nullptr;
        throw IOException("Malformed " + std::string(what) +
                              (ended ? ": the data ends in the middle of a field" : ""),
                          std::current_exception());
    }
}

// Must run inside a catch block, since a bare throw with no active exception terminates the
// program.
void rethrowDecodingFailure(std::string_view what) {
    try {
        throw;
    } catch (const SshIOException& e) {
        e.rethrowCarried();
    } catch (const SftpStatusException&) {
        throw;
    } catch (const SshException&) {
        throw;
    } catch (const IllegalStateException&) {
        throw;
    } catch (const Exception&) {
        // Captures the outcome as a pointer, to serve as both text and cause. It is the original
        // exception if that already had text.
        std::exception_ptr named;
        try {
            rethrowNamingMalformed(what);
        } catch (...) {
            named = std::current_exception();
        }
        throw SshException(exceptionMessage(named), SshException::INTERNAL_ERROR, named);
    }
}

}  // namespace tarnwell::ssh
