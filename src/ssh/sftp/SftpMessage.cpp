#include "ssh/sftp/SftpMessage.h"

#include "ssh/common/SshException.h"
#include "ssh/sftp/SftpStatusException.h"

namespace tarnwell::ssh {

SftpMessage::SftpMessage(std::vector<uint8_t>&& bytes) : ByteArrayReader(std::move(bytes)) {
    type_ = read();
    requestId_ = static_cast<uint32_t>(readInt());
}

SftpMessage::SftpMessage(int type, uint32_t requestId, std::vector<uint8_t>&& body,
                         int64_t directDataLength)
    : ByteArrayReader(std::move(body)),
      type_(type),
      requestId_(requestId),
      directDataLength_(directDataLength) {}

void rethrowNamingMalformed(std::string_view what) {
    try {
        throw;
    } catch (const Exception& e) {
        if (e.hasMessage()) throw;
        const bool ended = dynamic_cast<const EOFException*>(&e) != nullptr ||
                           dynamic_cast<const IndexOutOfBoundsException*>(&e) != nullptr ||
                           dynamic_cast<const BufferUnderflowException*>(&e) != nullptr;
        throw IOException("Malformed " + std::string(what) +
                              (ended ? ": the data ends in the middle of a field" : ""),
                          std::current_exception());
    }
}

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
    } catch (const Exception& e) {
        std::exception_ptr named = std::current_exception();
        if (!e.hasMessage()) {
            try {
                rethrowNamingMalformed(what);
            } catch (...) {
                named = std::current_exception();
            }
        }
        throw SshException(exceptionMessage(named), SshException::INTERNAL_ERROR, named);
    }
}

}  // namespace tarnwell::ssh
