/*
 * Carries one SCP transfer over a session channel, passing calls through and turning expected
 * failures into plain return values. A transfer takes its channel from the opener, starts the
 * remote program with execute, moves bytes with read and write, ends its input, may wait for the
 * exit status or signal the program, and closes. The only state kept beside the channel is the
 * flag that makes closing happen once.
 */
#include "ssh/sftp/SessionScpChannel.h"

#include <algorithm>
#include <chrono>

#include "ssh/client/ConnectionProtocolClient.h"
#include "ssh/client/DefaultSshClient.h"
#include "ssh/client/TransportProtocolClient.h"
#include "ssh/common/SshException.h"
#include "ssh/connection/ChannelOutputStream.h"
#include "ssh/transport/Connection.h"

namespace tarnwell::ssh {

bool SessionScpChannel::execute(const std::string& command, int timeoutMs) {
    auto future = channel_->executeCommand(command, "UTF-8");
    future->waitFor(timeoutMs);
    if (future->isDone() && future->isSuccess()) return true;
    // A command that ran and ended at once may close the channel before its reply is matched.
    try {
        // An exit status or waiting output each proves that the command ran, so one that ended
        // with status 1 before its reply was seen still counts as executed.
        return channel_->getExitCode() != AbstractSessionChannel::EXIT_CODE_NOT_RECEIVED ||
               channel_->getInputStream().available() > 0;
    } catch (const IOException&) {
        return false;
    }
}

long SessionScpChannel::read(std::span<std::uint8_t> buffer, int waitMs, bool stderr) {
    auto& stream = stderr ? channel_->getStderrStream() : channel_->getInputStream();
    try {
        return stream.read(buffer, std::chrono::milliseconds(std::max(waitMs, 1)));
    } catch (const SshException& e) {
        // A wait that ran out becomes 0 bytes, so the caller can poll again; other failures pass
        // through.
        if (e.getReason() == SshException::CHANNEL_READ_TIMEOUT) return 0;
        throw;
    }
}

std::size_t SessionScpChannel::stderrAvailable() {
    try {
        return channel_->getStderrStream().available();
    } catch (const IOException&) {
        return 0;
    }
}

void SessionScpChannel::write(std::span<const std::uint8_t> data) {
    channel_->getOutputStream().write(data);
}

void SessionScpChannel::sendEof() { channel_->getOutputStream().close(); }

std::int32_t SessionScpChannel::exitStatus() { return channel_->getExitCode(); }

void SessionScpChannel::waitForExitStatus(int waitMs) {
    channel_->waitForExitStatus(std::chrono::milliseconds(std::max(waitMs, 1)));
}

void SessionScpChannel::end(int graceMs) {
    try {
        if (channel_->isReceivedClose()) return;
        channel_->sendSignal("TERM");
        // KILL follows only when the grace time brought neither an exit status nor the peer's
        // close.
        if (!channel_->waitForExitStatus(std::chrono::milliseconds(std::max(graceMs, 1))) &&
            !channel_->isReceivedClose()) {
            channel_->sendSignal("KILL");
        }
    } catch (...) {
        // The close that follows ends the channel whatever happened here.
    }
}

void SessionScpChannel::close() {
    // The exchange lets one caller through, so an explicit close followed by the destructor's
    // closes the channel once.
    if (!closed_.exchange(true)) channel_->close();
}

ScpChannelOpener SessionScpChannel::opener(std::shared_ptr<DefaultSshClient> client) {
    return [client](int timeoutMs) -> std::unique_ptr<ScpChannel> {
        // The connection is looked up on each call, not when the opener is made.
        auto transport = client->getTransport();
        auto connection = transport ? transport->getConnectionEntry() : nullptr;
        if (!connection || !client->isConnected()) {
            throw IllegalStateException(std::string("Not connected."));
        }
        auto channel = std::make_shared<SessionChannelNG>(
            MAX_PACKET, UnsignedInteger32(WINDOW), UnsignedInteger32(WINDOW),
            UnsignedInteger32(MIN_WINDOW));
        return std::make_unique<SessionScpChannel>(
            openSessionChannel(*connection, std::move(channel), timeoutMs));
    };
}

}  // namespace tarnwell::ssh
