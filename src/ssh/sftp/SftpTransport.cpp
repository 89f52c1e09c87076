#include "ssh/sftp/SftpTransport.h"

#include "ssh/client/SessionChannelNG.h"
#include "ssh/common/SshException.h"
#include "ssh/connection/ChannelInputStream.h"

namespace tarnwell::ssh {

SessionChannelSftpTransport::SessionChannelSftpTransport(std::shared_ptr<SessionChannelNG> session)
    : session_(std::move(session)) {}

int SessionChannelSftpTransport::read(std::span<uint8_t> dest) {
    return session_->getInputStream().read(dest);
}

int SessionChannelSftpTransport::read(std::span<uint8_t> dest, std::chrono::milliseconds timeout) {
    try {
        return session_->getInputStream().read(dest, timeout);
    } catch (const SshException& e) {
        if (e.getReason() == SshException::CHANNEL_READ_TIMEOUT) return 0;
        throw;
    }
}

void SessionChannelSftpTransport::write(std::span<const uint8_t> data) {
    session_->sendChannelDataAndBlock(data);
}

void SessionChannelSftpTransport::close() {
    session_->close(false);
    session_->getInputStream().close();
}

bool SessionChannelSftpTransport::isClosed() const {
    // The connection's end closes its channels a moment later, on a pool thread: a caller
    // that has just seen the connection closed must not find the channel still open.
    return session_->isClosed() || !session_->isConnected();
}

}  // namespace tarnwell::ssh
