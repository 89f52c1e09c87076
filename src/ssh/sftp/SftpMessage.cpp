#include "ssh/sftp/SftpMessage.h"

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

}  // namespace tarnwell::ssh
