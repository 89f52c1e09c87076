/*
 * Translates SFTP status codes into symbolic names and readable text, and builds exception
 * messages from them. Both translations go through one lookup, which tries the table of server
 * codes first and then the codes this library raises itself. Text sent by the server is appended
 * unless it merely repeats the standard wording.
 */
#include "ssh/sftp/SftpStatusException.h"

#include <array>
#include <string_view>

namespace tarnwell::ssh {

namespace {

// One entry per code: name is the symbolic constant, text the wording used in exception messages.
struct StatusName {
    std::string_view name;
    std::string_view text;
};

// The position is the status code, from 0 to 31, so entries must not be reordered or removed: code
// 4 finds SSH_FX_FAILURE because it is the fifth entry.
constexpr std::array<StatusName, 32> DRAFT_CODES{{
    {"SSH_FX_OK", "OK"},
    {"SSH_FX_EOF", "EOF"},
    {"SSH_FX_NO_SUCH_FILE", "No such file"},
    {"SSH_FX_PERMISSION_DENIED", "Permission denied"},
    {"SSH_FX_FAILURE", "Server responded with an unknown failure"},
    {"SSH_FX_BAD_MESSAGE", "Server responded to a bad message"},
    {"SSH_FX_NO_CONNECTION", "No connection available"},
    {"SSH_FX_CONNECTION_LOST", "Connection lost"},
    {"SSH_FX_OP_UNSUPPORTED", "The operation is unsupported"},
    {"SSH_FX_INVALID_HANDLE", "Invalid file handle"},
    {"SSH_FX_NO_SUCH_PATH", "No such path"},
    {"SSH_FX_FILE_ALREADY_EXISTS", "File already exists"},
    {"SSH_FX_WRITE_PROTECT", "Write protect error"},
    {"SSH_FX_NO_MEDIA", "No media at location"},
    {"SSH_FX_NO_SPACE_ON_FILESYSTEM", "No space on filesystem"},
    {"SSH_FX_QUOTA_EXCEEDED", "Quota exceeded"},
    {"SSH_FX_UNKNOWN_PRINCIPAL", "Unknown principal"},
    {"SSH_FX_LOCK_CONFLICT", "Lock conflict"},
    {"SSH_FX_DIR_NOT_EMPTY", "Dir not empty"},
    {"SSH_FX_NOT_A_DIRECTORY", "Not a directory"},
    {"SSH_FX_INVALID_FILENAME", "Invalid filename"},
    {"SSH_FX_LINK_LOOP", "Link loop"},
    {"SSH_FX_CANNOT_DELETE", "Cannot delete"},
    {"SSH_FX_INVALID_PARAMETER", "Invalid parameter"},
    {"SSH_FX_FILE_IS_A_DIRECTORY", "File is a directory"},
    {"SSH_FX_BYTE_RANGE_LOCK_CONFLICT", "Byte range lock conflict"},
    {"SSH_FX_BYTE_RANGE_LOCK_REFUSED", "Byte range lock refused"},
    {"SSH_FX_DELETE_PENDING", "Delete pending"},
    {"SSH_FX_FILE_CORRUPT", "File corrupt"},
    {"SSH_FX_OWNER_INVALID", "Owner invalid"},
    {"SSH_FX_GROUP_INVALID", "Group invalid"},
    {"SSH_FX_NO_MATCHING_BYTE_RANGE_LOCK", "No matching byte range lock"},
}};

// Returns a pointer to static data, valid for the whole run, or null for an unlisted code, which
// both callers turn into a text containing the number.
const StatusName* lookup(int32_t status) {
    // Shares its name and text with table code 9, so only the numeric status tells a locally
    // closed handle from one the server rejected.
    static constexpr StatusName HANDLE_CLOSED{"SSH_FX_INVALID_HANDLE", "Invalid file handle"};
    static constexpr StatusName RESUME{"INVALID_RESUME_STATE", "Invalid resume state"};
    static constexpr StatusName BITS{
        "ATTRIBUTE_BITS_NOT_AVAILABLE",
        "Attribute bits field is not available. Did you check hasAttributeBits()?"};
    static constexpr StatusName BAD_API{"BAD_API_USAGE", "Bad API usage"};
    // The lower bound is needed because the code comes from the server as 32 bits and can be
    // negative once taken as signed.
    if (status >= 0 && status < static_cast<int32_t>(DRAFT_CODES.size())) {
        return &DRAFT_CODES[static_cast<size_t>(status)];
    }
    switch (status) {
        case SftpStatusException::SSH_FX_HANDLE_CLOSED: return &HANDLE_CLOSED;
        case SftpStatusException::INVALID_RESUME_STATE: return &RESUME;
        case SftpStatusException::ATTRIBUTE_BITS_NOT_AVAILABLE: return &BITS;
        case SftpStatusException::BAD_API_USAGE: return &BAD_API;
        default: return nullptr;
    }
}

// Folds only A to Z, independent of the locale; other bytes, such as those of UTF-8 letters, must
// be identical.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

SftpStatusException::SftpStatusException(int32_t status)
    : Exception(getStatusText(status)), status_(status) {}

SftpStatusException::SftpStatusException(int32_t status, const std::string& serverText)
    : Exception(compose(status, serverText)), status_(status) {}

// The Local tag selects this overload, which takes the text as the whole message with no standard
// wording in front.
SftpStatusException::SftpStatusException(Local, int32_t status, const std::string& text)
    : Exception(text), status_(status) {}

// For status 3, "permission denied" yields just "Permission denied", while "read-only share"
// yields "Permission denied: read-only share".
std::string SftpStatusException::compose(int32_t status, const std::string& serverText) {
    std::string text = getStatusText(status);
    if (equalsIgnoreCase(text, serverText)) {
        return text;
    }
    return text + ": " + serverText;
}

std::string SftpStatusException::getStatusMessage(int32_t status) {
    if (const auto* s = lookup(status)) return std::string(s->name);
    return "SSH_FX_UNKNOWN/" + std::to_string(status);
}

std::string SftpStatusException::getStatusText(int32_t status) {
    if (const auto* s = lookup(status)) return std::string(s->text);
    return "Unknown status type " + std::to_string(status);
}

}  // namespace tarnwell::ssh
