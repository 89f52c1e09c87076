// The channel messages of open channels: window adjust, data, extended data, EOF, CLOSE,
// channel requests and their replies.
#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/common/PayloadPool.h"
#include "ssh/connection/ConnectionMessageIds.h"
#include "ssh/connection/ConnectionProtocol.h"

namespace tarnwell::ssh {

namespace {

bool isOpenOrClosing(const ChannelNG& channel) {
    const int state = channel.getState();
    return state == ChannelNG::CHANNEL_OPEN || state == ChannelNG::CHANNEL_CLOSING;
}

// Read by a socket task bound to one task, the end of a channel whose end cannot wait is
// handled here when the data queue is idle (after every byte before it, as on the queue),
// instead of on a pool thread that would only wake its reader.
bool endsHere(const ChannelNG& channel) {
    return ExecutorOperationSupport::runsOneTaskOnly() && channel.endsInPlace();
}

void deliverChannelData(const ChannelPtr& channel, int id, int type,
                        std::span<const std::uint8_t> data) {
    try {
        if (id == ConnectionMessageId::CHANNEL_DATA) {
            channel->processChannelData(data);
        } else {
            channel->processExtendedData(type, data);
        }
    } catch (const IllegalStateException& e) {
        // A cache that could not take the data: this channel is lost, not the others.
        Log::error("Error processing channel data", e);
        channel->close(false);
    }
}

}  // namespace

void ConnectionProtocol::processChannelWindowAdjust(ByteArrayReader& reader) {
    const auto number = static_cast<std::int32_t>(reader.readInt());
    const UnsignedInteger32 amount = reader.readUINT32();
    auto channel = getChannel(number, "Channel window adjust received with invalid channel id {}");
    if (!channel) {
        return;
    }
    if (!isOpenOrClosing(*channel)) {
        throw IOException(std::string("Channel window adjustment before channel open"));
    }
    Log::debug("Received SSH_MSG_CHANNEL_WINDOW_ADJUST channel={} remote={} adjust={}", number,
               channel->getRemoteId(), amount.longValue());
    try {
        channel->adjustWindow(amount);
    } catch (const NumberFormatException&) {
        throw IOException("Window adjustment of " + amount.toString() +
                          " bytes overflows the window of channel " + std::to_string(number));
    }
}

void ConnectionProtocol::processChannelData(int id, std::span<const std::uint8_t> message) {
    try {
        ByteArrayReader reader(message.subspan(1));
        const auto number = static_cast<std::int32_t>(reader.readInt());
        auto channel = getChannel(number, "Channel data received with invalid channel id {}");
        if (!channel) {
            return;
        }
        if (!isOpenOrClosing(*channel)) {
            throw IOException("Channel data received before channel open for id " +
                              std::to_string(number));
        }
        if (channel->isRemoteCloseValidated()) {
            throw IOException("Channel data received after CLOSE on channel " +
                              std::to_string(number));
        }
        if (channel->isRemoteEOFValidated()) {
            throw IOException("Channel data received after EOF on channel " +
                              std::to_string(number));
        }
        int type = 0;
        if (id == ConnectionMessageId::CHANNEL_EXTENDED_DATA) {
            type = static_cast<std::int32_t>(reader.readInt());
        }
        const std::int64_t length = static_cast<std::int32_t>(reader.readInt());
        const auto available = static_cast<std::int64_t>(reader.available());
        const std::int64_t maximum = channel->getLocalWindow().getMaximumPacketSize();
        if (length < 1 || length > available || length > maximum) {
            throw IOException("Invalid channel data length " + std::to_string(length) +
                              " (available=" + std::to_string(available) +
                              ", maximum=" + std::to_string(maximum) + ")");
        }
        // Beyond what we granted is a protocol error; accepting it would make the delivery wait
        // for room and hold up every channel of the connection.
        if (!channel->chargePeerWindow(length)) {
            throw IOException("Channel data of " + std::to_string(length) +
                              " bytes exceeds the window granted on channel " +
                              std::to_string(number));
        }
        const auto data =
            message.subspan(1 + reader.getPosition(), static_cast<std::size_t>(length));
        // The bytes belong to the packet being read: an idle delivery queue copies them straight
        // into the channel's cache; only a delivery that must wait its turn takes a copy, or
        // takes over the one made when the packet waited at the service queue.
        runOrAddTask(
            CHANNEL_DATA_IN,
            [&] {
                ConnectionBindingScope bind(connection_.lock());
                deliverChannelData(channel, id, type, data);
            },
            [&] {
                auto owned = Service::LentPayload::take(data);
                const std::size_t offset = owned ? owned->offset : 0;
                auto task = [channel, id, type,
                             bytes = owned ? std::move(owned->bytes)
                                           : PayloadPool::shared().copyOf(data),
                             offset, length = data.size()] {
                    deliverChannelData(channel, id, type, bytes.view().subspan(offset, length));
                };
                return std::make_shared<OwningConnectionTask<decltype(task)>>(connection_.lock(),
                                                                             std::move(task));
            });
    } catch (const IOException& e) {
        Log::error("Error processing channel data", e);
        disconnect(2, e.what());
    }
}

void ConnectionProtocol::processChannelEOF(ByteArrayReader& reader) {
    const auto number = static_cast<std::int32_t>(reader.readInt());
    auto channel = getChannel(number, "Channel EOF received with invalid channel id {}");
    if (!channel) {
        return;
    }
    if (!isOpenOrClosing(*channel) || !channel->markRemoteEOFValidated()) {
        throw IOException(std::string("Unexpected channel EOF"));
    }
    addConnectionTask(CHANNEL_DATA_IN, endsHere(*channel), [channel, number] {
        Log::debug("Received SSH_MSG_CHANNEL_EOF channel={} remote={}", number,
                   channel->getRemoteId());
        channel->processChannelEOF();
    });
}

void ConnectionProtocol::processChannelClose(ByteArrayReader& reader) {
    const auto number = static_cast<std::int32_t>(reader.readInt());
    if (closeAbandoned(number)) {
        return;
    }
    auto channel = getChannel(number, "Channel close received with invalid channel id {}");
    if (!channel) {
        return;
    }
    if (!isOpenOrClosing(*channel) || !channel->markRemoteCloseValidated()) {
        throw IOException(std::string("Unexpected duplicate channel close"));
    }
    addConnectionTask(CHANNEL_DATA_IN, endsHere(*channel), [channel, number] {
        Log::debug("Received SSH_MSG_CHANNEL_CLOSE channel={} remote={}", number,
                   channel->getRemoteId());
        channel->processChannelClose();
    });
}

void ConnectionProtocol::processChannelRequest(ByteArrayReader& reader) {
    const auto number = static_cast<std::int32_t>(reader.readInt());
    const std::string type = reader.readString();
    validateField("channel request type", type);
    const int flag = reader.read();
    if (flag < 0) {
        throw EOFException();
    }
    const bool wantReply = flag != 0;
    const auto data = reader.remaining();
    auto channel = getChannel(number, "Channel request received with invalid channel id {}");
    if (!channel) {
        return;
    }
    if (!isOpenOrClosing(*channel)) {
        throw IOException(std::string("Channel request before channel open"));
    }
    Log::debug("Received SSH_MSG_CHANNEL_REQUEST '{}' channel={}  remote={}", type, number,
               channel->getRemoteId());
    try {
        channel->onChannelRequest(type, wantReply, data);
    } catch (const IllegalStateException& e) {
        // A request the channel could not read: that request is lost, the connection stays.
        Log::error("Connection task failed with an error", e);
    }
}

void ConnectionProtocol::processChannelRequestResponse(ByteArrayReader& reader, bool success) {
    const auto number = static_cast<std::int32_t>(reader.readInt());
    auto channel = getChannel(number, "Channel response received with invalid channel id {}");
    if (!channel) {
        return;
    }
    try {
        channel->processChannelRequestResponse(success);
    } catch (const IllegalStateException& e) {
        // Not the peer breaking the protocol badly enough to end the connection.
        Log::error("Connection task failed with an error", e);
    }
}

}  // namespace tarnwell::ssh
