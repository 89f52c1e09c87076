// Helpers that the parts of the expect shell share: the typed forms of the markers, the limits of
// what is kept for matching and logging, and small text tests.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <string_view>

#include "ssh/common/Properties.h"
#include "ssh/common/SshException.h"
#include "ssh/shell/ExpectShell.h"

namespace tarnwell::ssh::shelldetail {

using Clock = ChannelSource::Clock;
using std::chrono::milliseconds;

inline bool isPosix(ExpectShell::OS os) {
    return os != ExpectShell::OS::WINDOWS && os != ExpectShell::OS::OPENVMS &&
           os != ExpectShell::OS::POWERSHELL;
}

// The text as one single-quoted word of a POSIX shell.
inline std::string singleQuoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    out += '\'';
    return out;
}

// Markers as the shell prints them, typed in two pieces so that the echo of the typed line never
// holds one whole: a line editor that wraps the echo must not make it look like a marker line.
inline std::string beginPieces(ExpectShell::OS os, const std::string& tag) {
    switch (os) {
        case ExpectShell::OS::WINDOWS:
            return "---BEG^IN---" + tag;
        case ExpectShell::OS::OPENVMS:
            return "\"---BEG\",\"IN---" + tag + "\"";
        case ExpectShell::OS::POWERSHELL:
            return "(\"---BEG\"+\"IN---" + tag + "\")";
        default:
            return "\"---BEG\"\"IN---" + tag + "\"";
    }
}

inline std::string endPieces(ExpectShell::OS os, const std::string& tag, std::string_view status) {
    std::string tail = tag + std::string(ExpectShell::END_SUFFIX);
    switch (os) {
        case ExpectShell::OS::WINDOWS:
            return "---END---;PROC^ESS=" + tail + std::string(status);
        case ExpectShell::OS::OPENVMS:
            return "\"---END---;PROC\",\"ESS=" + tail + std::string(status) + "\"";
        case ExpectShell::OS::POWERSHELL:
            return "(\"---END---;PROC\"+\"ESS=" + tail + "\"+" + std::string(status) + ")";
        default:
            return "\"---END---;PROC\"\"ESS=" + tail + std::string(status) + "\"";
    }
}

inline std::string tagOf(const std::string& endMarker) {
    return endMarker.substr(ExpectShell::END_PREFIX.size(), 32);
}

inline bool isTimeout(const SshIOException& e) {
    return e.getRealException().getReason() == SshException::CHANNEL_READ_TIMEOUT;
}

// "tarnwell.shell.verbose", read once per process: the start-up search then logs the line so
// far after every byte.
inline bool verbose() {
    static const bool on = Properties::isTrue("tarnwell.shell.verbose");
    return on;
}

inline std::string_view withoutTrailingBlanks(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// An unfinished line that asks for a password or passphrase ("[sudo] password for x:",
// "Passwort:", "Enter passphrase:").
inline bool asksForPassword(std::string_view line) {
    if (line.empty() || line.back() != ':') {
        return false;
    }
    std::string lower(line);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("pass") != std::string::npos;
}

// Longer texts are cut to this many bytes where they are kept only to be searched or logged.
constexpr std::size_t MAX_KEPT_LINE = 4096;

inline void appendCapped(std::string& text, int b) {
    if (text.size() < MAX_KEPT_LINE) {
        text.push_back(static_cast<char>(b));
    }
}

// For a line whose end alone matters: a longer one keeps its last MAX_KEPT_LINE bytes.
inline void appendTail(std::string& text, int b) {
    text.push_back(static_cast<char>(b));
    if (text.size() > 2 * MAX_KEPT_LINE) {
        text.erase(0, text.size() - MAX_KEPT_LINE);
    }
}

}  // namespace tarnwell::ssh::shelldetail
