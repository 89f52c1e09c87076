#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {

// A server's refusal (an SSH_FXP_STATUS other than OK), or the client's own refusal said in
// SFTP terms. Deliberately neither an SshException nor an IOException, so callers tell a refused
// request (the channel is fine) from a broken channel.
//
// what() is the code's fixed text, or "<text>: <server text>" when the server sent a text that
// differs from the fixed one (ignoring case). An empty server text still differs, so it gives
// "<text>: ". A refusal of the client's own (`Local`) is its text alone: the fixed text of some
// codes speaks of the server ("Server responded with an unknown failure").
class SftpStatusException : public Exception {
  public:
    static constexpr int32_t SSH_FX_OK = 0;
    static constexpr int32_t SSH_FX_EOF = 1;
    static constexpr int32_t SSH_FX_NO_SUCH_FILE = 2;
    static constexpr int32_t SSH_FX_PERMISSION_DENIED = 3;
    static constexpr int32_t SSH_FX_FAILURE = 4;
    static constexpr int32_t SSH_FX_BAD_MESSAGE = 5;
    static constexpr int32_t SSH_FX_NO_CONNECTION = 6;
    static constexpr int32_t SSH_FX_CONNECTION_LOST = 7;
    static constexpr int32_t SSH_FX_OP_UNSUPPORTED = 8;
    static constexpr int32_t SSH_FX_INVALID_HANDLE = 9;
    static constexpr int32_t SSH_FX_NO_SUCH_PATH = 10;
    static constexpr int32_t SSH_FX_FILE_ALREADY_EXISTS = 11;
    static constexpr int32_t SSH_FX_WRITE_PROTECT = 12;
    static constexpr int32_t SSH_FX_NO_MEDIA = 13;
    static constexpr int32_t SSH_FX_NO_SPACE_ON_FILESYSTEM = 14;
    static constexpr int32_t SSH_FX_QUOTA_EXCEEDED = 15;
    static constexpr int32_t SSH_FX_UNKNOWN_PRINCIPAL = 16;
    static constexpr int32_t SSH_FX_LOCK_CONFLICT = 17;
    static constexpr int32_t SSH_FX_DIR_NOT_EMPTY = 18;
    static constexpr int32_t SSH_FX_NOT_A_DIRECTORY = 19;
    static constexpr int32_t SSH_FX_INVALID_FILENAME = 20;
    static constexpr int32_t SSH_FX_LINK_LOOP = 21;
    static constexpr int32_t SSH_FX_CANNOT_DELETE = 22;
    static constexpr int32_t SSH_FX_INVALID_PARAMETER = 23;
    static constexpr int32_t SSH_FX_FILE_IS_A_DIRECTORY = 24;
    static constexpr int32_t SSH_FX_BYTE_RANGE_LOCK_CONFLICT = 25;
    static constexpr int32_t SSH_FX_BYTE_RANGE_LOCK_REFUSED = 26;
    static constexpr int32_t SSH_FX_DELETE_PENDING = 27;
    static constexpr int32_t SSH_FX_FILE_CORRUPT = 28;
    static constexpr int32_t SSH_FX_OWNER_INVALID = 29;
    static constexpr int32_t SSH_FX_GROUP_INVALID = 30;
    static constexpr int32_t SSH_FX_NO_MATCHING_BYTE_RANGE_LOCK = 31;
    // The client's own codes.
    static constexpr int32_t SSH_FX_HANDLE_CLOSED = 100;  // a closed handle was used
    static constexpr int32_t INVALID_RESUME_STATE = 101;
    static constexpr int32_t ATTRIBUTE_BITS_NOT_AVAILABLE = 9999;
    static constexpr int32_t BAD_API_USAGE = 2147483647;

    // The message is the code's fixed text.
    explicit SftpStatusException(int32_t status);
    // The message as described above.
    SftpStatusException(int32_t status, const std::string& serverText);
    // Raised on this side: the message is the text alone.
    struct Local {};
    SftpStatusException(Local, int32_t status, const std::string& text);

    const char* kindName() const noexcept override { return "SftpStatusException"; }
    int32_t getStatus() const noexcept { return status_; }
    int32_t status() const noexcept { return status_; }

    // "SSH_FX_NO_SUCH_FILE" and so on; "SSH_FX_UNKNOWN/<code>" for codes without a name.
    static std::string getStatusMessage(int32_t status);
    // "No such file" and so on; "Unknown status type <code>" for codes without a text.
    static std::string getStatusText(int32_t status);

  private:
    static std::string compose(int32_t status, const std::string& serverText);
    int32_t status_;
};

}  // namespace tarnwell::ssh
