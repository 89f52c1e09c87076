/*
 * Keeps what differs between server types, such as line end, echo command and exit status
 * variable, in one constant table. The accessors index it by enumerator value, whereas the lookup
 * by name searches it. A server's type can also be guessed from its identification text.
 */
#include <array>

#include "ssh/shell/ExpectShell.h"

namespace tarnwell::ssh {

namespace {

// The views point at string literals, so what the accessors return stays valid for the whole
// program.
struct Family {
    ExpectShell::OS os;
    std::string_view name;
    int code;
    std::string_view description;
    std::string_view eol;
    std::string_view echo;
    std::string_view exitCode;
    std::string_view pipe;
};

// Row order must follow the enumerator values, because family() uses the value as the index. The
// code column is separate: UNIX is at index 9 but has code 20.
constexpr std::array<Family, 13> FAMILIES{{
    {ExpectShell::OS::WINDOWS, "WINDOWS", 1, "Windows", "\r\n", "echo", "%errorlevel%", ""},
    {ExpectShell::OS::LINUX, "LINUX", 2, "Linux", "\r", "echo", "$?", ""},
    {ExpectShell::OS::SOLARIS, "SOLARIS", 3, "Solaris", "\r", "echo", "$?", ""},
    {ExpectShell::OS::AIX, "AIX", 4, "AIX", "\r", "echo", "$?", ""},
    {ExpectShell::OS::DARWIN, "DARWIN", 5, "Darwin", "\r", "echo", "$?", ""},
    {ExpectShell::OS::FREEBSD, "FREEBSD", 6, "FreeBSD", "\r", "echo", "$?", ""},
    {ExpectShell::OS::OPENBSD, "OPENBSD", 7, "OpenBSD", "\r", "echo", "$?", ""},
    {ExpectShell::OS::NETBSD, "NETBSD", 8, "NetBSD", "\r", "echo", "$?", ""},
    {ExpectShell::OS::HPUX, "HPUX", 9, "HP-UX", "\r", "echo", "$?", ""},
    {ExpectShell::OS::UNIX, "UNIX", 20, "UNIX", "\r", "echo", "$?", ""},
    {ExpectShell::OS::OPENVMS, "OPENVMS", 21, "OpenVMS", "\r", "WRITE SYS$OUTPUT", "$SEVERITY",
     "PIPE"},
    {ExpectShell::OS::POWERSHELL, "POWERSHELL", 22, "Windows PowerShell", "\r", "echo", "$?", ""},
    {ExpectShell::OS::UNKNOWN, "UNKNOWN", 99, "Unknown", "\r", "echo", "$?", ""},
}};

// The index is not checked, so os must be a declared enumerator with a row in the table.
const Family& family(ExpectShell::OS os) {
    return FAMILIES[static_cast<std::size_t>(os)];
}

// A new type needs an entry here as well as a row in FAMILIES, or values() will not list it.
constexpr std::array<ExpectShell::OS, 13> ALL{
    ExpectShell::OS::WINDOWS, ExpectShell::OS::LINUX,   ExpectShell::OS::SOLARIS,
    ExpectShell::OS::AIX,     ExpectShell::OS::DARWIN,  ExpectShell::OS::FREEBSD,
    ExpectShell::OS::OPENBSD, ExpectShell::OS::NETBSD,  ExpectShell::OS::HPUX,
    ExpectShell::OS::UNIX,    ExpectShell::OS::OPENVMS, ExpectShell::OS::POWERSHELL,
    ExpectShell::OS::UNKNOWN};

}  // namespace

std::span<const ExpectShell::OS> ExpectShell::values() {
    return ALL;
}
int ExpectShell::code(OS os) {
    return family(os).code;
}
std::string_view ExpectShell::description(OS os) {
    return family(os).description;
}
std::string_view ExpectShell::name(OS os) {
    return family(os).name;
}
std::string_view ExpectShell::eol(OS os) {
    return family(os).eol;
}
std::string_view ExpectShell::echoCommand(OS os) {
    return family(os).echo;
}
std::string_view ExpectShell::exitCodeVariable(OS os) {
    return family(os).exitCode;
}
std::string_view ExpectShell::pipeCommand(OS os) {
    return family(os).pipe;
}
// The comparison is exact and case-sensitive: "LINUX" is found, "Linux" is not. "UNKNOWN" is a row
// too and yields OS::UNKNOWN, not nullopt.
std::optional<ExpectShell::OS> ExpectShell::fromName(std::string_view name) {
    for (const auto& f : FAMILIES) {
        if (f.name == name) {
            return f.os;
        }
    }
    return std::nullopt;
}
// A word counts only when its first occurrence is past the start of the text, as in
// "SSH-2.0-OpenSSH_for_Windows", where it is at index 20. OpenVMS wins if both words occur.
ExpectShell::OS ExpectShell::determineServerType(std::string_view identification) {
    auto at = [&](std::string_view word) {
        auto i = identification.find(word);
        return i != std::string_view::npos && i > 0;
    };
    if (at("OpenVMS")) {
        return OS::OPENVMS;
    }
    if (at("Windows")) {
        return OS::WINDOWS;
    }
    return OS::UNKNOWN;
}

}  // namespace tarnwell::ssh
