/*
 * Parses size texts, splits file names at the last dot, reads a bounded file into a string and
 * shifts numbered files up by one. rollover builds its names through rolledFile, which in turn
 * joins the two name-splitting helpers. The functions share no state; bad arguments raise
 * IllegalArgumentException and failed system calls IOException, while readFile returns a refusal
 * as text.
 */
#include "ssh/common/IOUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "ssh/common/Exceptions.h"
#include "ssh/common/FileDescriptor.h"

namespace tarnwell::ssh {
namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

[[noreturn]] void invalid(std::string_view text) {
    throw IllegalArgumentException("Invalid input " + std::string(text));
}

// Looks at the link itself, so a dangling symbolic link counts as present, just as remove and
// rename act on the link and not its target. A failed lookup counts as absent instead of throwing.
bool pathExists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

}  // namespace

int64_t IOUtils::fromByteSize(std::string_view text) {
    size_t digits = 0;
    while (digits < text.size() && isDigit(text[digits])) {
        ++digits;
    }
    if (digits == 0) {
        invalid(text);
    }
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    int64_t number = 0;
    for (size_t i = 0; i < digits; ++i) {
        const int d = text[i] - '0';
        // Tested before multiplying, since signed overflow is undefined. After 922337203685477580
        // a final 7 still fits and gives the maximum, while an 8 is rejected.
        if (number > (kMax - d) / 10) {
            invalid(text);
        }
        number = number * 10 + d;
    }
    if (digits == text.size()) {
        return number;
    }
    std::string unit;
    for (char c : text.substr(digits)) {
        unit.push_back(upper(c));
    }
    int64_t base = 0;
    int power = 0;
    static constexpr std::string_view kLetters = "KMGTP";
    if (unit.size() >= 1 && unit.size() <= 3) {
        const size_t pos = kLetters.find(unit[0]);
        if (pos != std::string_view::npos) {
            // The letter's position gives the exponent: "2MiB" becomes unit "MIB", M is at
            // position 1, so power is 2 and the result is 2 * 1024 * 1024 = 2097152.
            power = static_cast<int>(pos) + 1;
            const std::string_view rest = std::string_view(unit).substr(1);
            if (rest.empty() || rest == "B") {
                base = 1000;
            } else if (rest == "IB") {
                base = 1024;
            }
        }
    }
    // base is still 0 for an unknown letter, a wrong suffix or a unit that is too long; "5 KB"
    // ends here because its unit starts with a space.
    if (base == 0) {
        invalid(text);
    }
    int64_t result = number;
    for (int i = 0; i < power; ++i) {
        if (result > kMax / base) {
            invalid(text);
        }
        result *= base;
    }
    return result;
}

std::optional<std::string> IOUtils::getFilenameExtension(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        return std::nullopt;
    }
    // A name ending in a dot gives an empty extension, which differs from no extension; ".profile"
    // gives "profile".
    return std::string(name.substr(dot + 1));
}

std::string IOUtils::getFilenameWithoutExtension(std::string_view name) {
    const size_t dot = name.rfind('.');
    return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

std::optional<std::string> IOUtils::readFile(const std::filesystem::path& file, std::string& out,
                                             std::size_t maxBytes) {
    // Non-blocking, so that a FIFO put at the path cannot hold the caller until someone writes.
    const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        throw IOException(file.string() + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        // Saved first, because building the message may change errno.
        const int error = errno;
        throw IOException(file.string() + ": " + std::strerror(error));
    }
    const auto tooLarge = [&] {
        return file.string() + " is larger than " + std::to_string(maxBytes) + " bytes";
    };
    if (!S_ISREG(st.st_mode)) {
        return file.string() + " is not a regular file";
    }
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        return tooLarge();
    }
    // A file that grows while it is read is held to the same bound.
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            // The text stays apart from out until reading ends, so a refusal here has nothing to
            // undo. A file of exactly maxBytes passes.
            if (text.size() + static_cast<size_t>(n) > maxBytes) {
                return tooLarge();
            }
            text.append(buffer, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // A read interrupted by a signal (EINTR) skips this branch and the loop tries again.
            const int error = errno;
            out += text;
            throw IOException(file.string() + ": " + std::strerror(error));
        }
    }
    out += text;
    return std::nullopt;
}

std::filesystem::path IOUtils::rolledFile(const std::filesystem::path& file, int index) {
    const std::string name = file.filename().string();
    const auto extension = getFilenameExtension(name);
    // The index goes before the last extension only: "a.tar.gz" with index 1 becomes "a.tar.1.gz".
    std::string rolled = getFilenameWithoutExtension(name) + "." + std::to_string(index);
    if (extension) {
        rolled += "." + *extension;
    }
    return file.parent_path() / rolled;
}

void IOUtils::rollover(const std::filesystem::path& file, int maxFiles) {
    if (maxFiles < 1) {
        throw IllegalArgumentException(std::string("Rolling log file count must be at least 1"));
    }
    std::filesystem::path target;
    // Runs from the highest index down so that each rename finds its destination already vacated.
    // With maxFiles 3, number 3 is deleted, 2 becomes 3 and 1 becomes 2. target is the path one
    // index above rolled; it is empty on the first pass, which only deletes. Gaps in the numbering
    // are skipped.
    for (int i = maxFiles; i >= 1; --i) {
        const std::filesystem::path rolled = rolledFile(file, i);
        if (pathExists(rolled)) {
            if (i == maxFiles) {
                if (std::remove(rolled.c_str()) != 0) {
                    throw IOException("Failed to delete rolling log file " +
                                      rolled.filename().string());
                }
            } else if (std::rename(rolled.c_str(), target.c_str()) != 0) {
                throw IOException("Faield to rename rolling log file to " +
                                  target.filename().string());
            }
        }
        target = rolled;
    }
    // target is now rolled file 1. A missing file fails here, after the older ones have already
    // moved.
    if (std::rename(file.c_str(), target.c_str()) != 0) {
        throw IOException("Faield to rename rolling log file to " + target.filename().string());
    }
}

}  // namespace tarnwell::ssh
