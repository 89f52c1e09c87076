/*
 * Numbers the messages of the connection protocol. ConnectionProtocol writes one as a message's
 * first byte and picks a handler by the same byte on arrival; the peer uses the same values, so
 * they must not change.
 */
#pragma once

namespace tarnwell::ssh::ConnectionMessageId {

// RFC 4254 message numbers.
inline constexpr int GLOBAL_REQUEST = 80;
inline constexpr int REQUEST_SUCCESS = 81;
inline constexpr int REQUEST_FAILURE = 82;
inline constexpr int CHANNEL_OPEN = 90;
inline constexpr int CHANNEL_OPEN_CONFIRMATION = 91;
inline constexpr int CHANNEL_OPEN_FAILURE = 92;
inline constexpr int CHANNEL_WINDOW_ADJUST = 93;
inline constexpr int CHANNEL_DATA = 94;
inline constexpr int CHANNEL_EXTENDED_DATA = 95;
inline constexpr int CHANNEL_EOF = 96;
inline constexpr int CHANNEL_CLOSE = 97;
inline constexpr int CHANNEL_REQUEST = 98;
inline constexpr int CHANNEL_SUCCESS = 99;
inline constexpr int CHANNEL_FAILURE = 100;

}  // namespace tarnwell::ssh::ConnectionMessageId
