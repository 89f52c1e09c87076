#pragma once

#include <string>
#include <string_view>

namespace tarnwell::ssh {

class ByteArrayReader;
class ByteArrayWriter;

// File names on the SFTP wire. Text inside the program is UTF-8; a name that the wire charset
// cannot hold exactly is refused (SftpStatusException SSH_FX_INVALID_FILENAME naming the text
// and the charset), never written with a substitute character, which would name another file.
namespace SftpCharset {

// Appends text as an SSH string in charset; text that is not valid UTF-8 is refused as well.
void writeString(ByteArrayWriter& out, std::string_view text, std::string_view charset);
// An SSH string decoded from charset (bytes the charset refuses become U+FFFD).
std::string readString(ByteArrayReader& in, std::string_view charset);
// Whether text is well-formed UTF-8.
bool isValidUtf8(std::string_view text) noexcept;

}  // namespace SftpCharset

}  // namespace tarnwell::ssh
