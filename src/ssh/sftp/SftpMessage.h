#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {

// SFTP message types.
namespace SftpMessageType {
inline constexpr int SSH_FXP_INIT = 1;
inline constexpr int SSH_FXP_VERSION = 2;
inline constexpr int SSH_FXP_OPEN = 3;
inline constexpr int SSH_FXP_CLOSE = 4;
inline constexpr int SSH_FXP_READ = 5;
inline constexpr int SSH_FXP_WRITE = 6;
inline constexpr int SSH_FXP_LSTAT = 7;
inline constexpr int SSH_FXP_FSTAT = 8;
inline constexpr int SSH_FXP_SETSTAT = 9;
inline constexpr int SSH_FXP_FSETSTAT = 10;
inline constexpr int SSH_FXP_OPENDIR = 11;
inline constexpr int SSH_FXP_READDIR = 12;
inline constexpr int SSH_FXP_REMOVE = 13;
inline constexpr int SSH_FXP_MKDIR = 14;
inline constexpr int SSH_FXP_RMDIR = 15;
inline constexpr int SSH_FXP_REALPATH = 16;
inline constexpr int SSH_FXP_STAT = 17;
inline constexpr int SSH_FXP_RENAME = 18;
inline constexpr int SSH_FXP_READLINK = 19;
inline constexpr int SSH_FXP_SYMLINK = 20;
inline constexpr int SSH_FXP_LINK = 21;
inline constexpr int SSH_FXP_STATUS = 101;
inline constexpr int SSH_FXP_HANDLE = 102;
inline constexpr int SSH_FXP_DATA = 103;
inline constexpr int SSH_FXP_NAME = 104;
inline constexpr int SSH_FXP_ATTRS = 105;
inline constexpr int SSH_FXP_EXTENDED = 200;
inline constexpr int SSH_FXP_EXTENDED_REPLY = 201;
}  // namespace SftpMessageType

// One received SFTP message without its length prefix: the type byte, the request id and the
// body. The reader stands at the first body byte after construction. Owns its bytes.
//
// A DATA reply whose payload went straight into the requester's buffer (pipelined reads) has
// an empty body and directDataLength() >= 0.
class SftpMessage : public ByteArrayReader {
  public:
    // Fewer than five bytes fails with EOFException (type and id are read at once). A message of
    // type INIT or VERSION has no id: use the two-argument form for those.
    explicit SftpMessage(std::vector<uint8_t>&& bytes);
    // Type and id already known (read by the framing), body only.
    SftpMessage(int type, uint32_t requestId, std::vector<uint8_t>&& body,
                int64_t directDataLength = -1);

    // The first byte 0 to 255, or -1 for an empty message.
    int getType() const noexcept { return type_; }
    uint32_t getMessageId() const noexcept { return requestId_; }
    uint32_t requestId() const noexcept { return requestId_; }
    int64_t directDataLength() const noexcept { return directDataLength_; }

  private:
    int type_ = -1;
    uint32_t requestId_ = 0;
    int64_t directDataLength_ = -1;
};

// Inside a catch block: rethrows the failure being handled, naming `what` in the reader's own
// faults, which say nothing of the message they met: as IOException "Malformed <what>: the data
// ends in the middle of a field" (an end of data, which has no text), "Malformed <what>: a length
// of N bytes exceeds the M bytes left" (or "... exceeds what the message holds" for a length of
// 2^31 or more), or "Malformed <what>", with it as cause. Other failures pass unchanged.
[[noreturn]] void rethrowNamingMalformed(std::string_view what);

// Runs a decoder of `what` (a message, or a named part of one) so that each of its failures
// says what was wrong where: see rethrowNamingMalformed.
template <class F>
auto decodingNamed(std::string_view what, F&& decode) -> decltype(decode()) {
    try {
        return decode();
    } catch (const Exception&) {
        rethrowNamingMalformed(what);
    }
}

// Inside a catch block, while decoding the body of the reply `what`: rethrows the failure as
// callers see it. SftpStatusException, SshException (for an SshIOException, the one it carries)
// and IllegalStateException pass; any other failure of ours becomes SshException reason 5 with
// it as cause and its text (rethrowNamingMalformed's for the reader's own); others pass.
[[noreturn]] void rethrowDecodingFailure(std::string_view what);

template <class F>
auto decodingReply(std::string_view what, F&& decode) -> decltype(decode()) {
    try {
        return decode();
    } catch (...) {
        rethrowDecodingFailure(what);
    }
}

}  // namespace tarnwell::ssh
