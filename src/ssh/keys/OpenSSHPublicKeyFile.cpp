/*
 * Writes and reads a public key as one line of text: algorithm, base64 blob and an optional
 * comment. Reading first joins all lines, then looks for a supported algorithm name and takes the
 * next word as the blob. isFormatted and toPublicKey share that search and the base64 test, but
 * only toPublicKey decodes the blob and stores the comment.
 */
#include "ssh/keys/OpenSSHPublicKeyFile.h"

#include "ssh/common/Base64.h"
#include "ssh/common/EncodingUtils.h"
#include "ssh/keys/ComponentManager.h"
#include "ssh/keys/SshKeyUtils.h"
#include "ssh/keys/SshPublicKeyFileFactory.h"

namespace tarnwell::ssh {

namespace {

// All lines of the text joined with nothing between them (LF, CR and CR LF end a line).
std::string content(std::span<const std::uint8_t> text) {
    std::string joined = EncodingUtils::getUTF8String(text);
    std::string out;
    out.reserve(joined.size());
    // Dropping the line ends lets a blob that was wrapped over several lines become one word
    // again.
    for (char c : joined) {
        if (c != '\r' && c != '\n') {
            out.push_back(c);
        }
    }
    return out;
}

struct Located {
    std::string algorithm;
    std::string blob;
    std::optional<std::string> rest;  // from the space after the blob to the end
};

// Tries each word that a space follows until one is a supported algorithm, so text in front is
// skipped: in "no-pty ssh-rsa AAAA me" the blob is "AAAA" and the rest " me". A name at the very
// end has no blob and gives nullopt.
std::optional<Located> locate(const std::string& text) {
    const ComponentFactory<SshPublicKey> keys =
        ComponentManager::getInstance().supportedPublicKeys();
    std::size_t begin = 0;
    while (true) {
        const std::size_t space = text.find(' ', begin);
        if (space == std::string::npos) {
            return std::nullopt;
        }
        const std::string candidate = text.substr(begin, space - begin);
        if (!candidate.empty() && keys.contains(candidate)) {
            Located found;
            found.algorithm = candidate;
            const std::size_t blobStart = space + 1;
            const std::size_t next = text.find(' ', blobStart);
            if (next == std::string::npos) {
                found.blob = text.substr(blobStart);
            } else {
                found.blob = text.substr(blobStart, next - blobStart);
                found.rest = text.substr(next);
            }
            return found;
        }
        begin = space + 1;
    }
}

bool isAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

}  // namespace

bool isBase64Text(std::string_view text) {
    // (?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{0,2}==|[A-Za-z0-9+/]{0,3}=)? as a whole match.
    std::size_t symbols = 0;
    while (symbols < text.size() && isAlphabet(text[symbols])) {
        ++symbols;
    }
    const std::string_view padding = text.substr(symbols);
    // Without padding the symbols must fill whole groups of four, so empty text passes.
    if (padding.empty()) {
        return symbols % 4 == 0;
    }
    const std::size_t tail = symbols % 4;
    if (padding == "=") {
        return tail <= 3;
    }
    // With "==" at most two symbols may stand in the last group: "QQ==" passes, "QUI==" does not.
    if (padding == "==") {
        return tail <= 2;
    }
    return false;
}

OpenSSHPublicKeyFile::OpenSSHPublicKeyFile(const SshPublicKey& key, std::string_view comment) {
    std::string line = key.getAlgorithm() + " " + Base64::encodeBytes(key.getEncoded(), true);
    // A blank comment is left out altogether; any other is written as given, untrimmed.
    if (!SshKeyUtils::trim(comment).empty()) {
        line += " ";
        line += comment;
    }
    formatted_.assign(line.begin(), line.end());
}

bool OpenSSHPublicKeyFile::isFormatted(std::span<const std::uint8_t> text) {
    try {
        const auto found = locate(content(text));
        return found && isBase64Text(found->blob);
    } catch (const std::exception&) {
        // Any failure while reading or searching means "not this format", so callers can probe
        // unknown bytes.
        return false;
    }
}

SshPublicKeyPtr OpenSSHPublicKeyFile::toPublicKey() {
    const auto found = locate(content(formatted_));
    if (!found) {
        throw IOException(
            std::string("The format does not appear to be an OpenSSH public key file in the format "
                        "<algorithm> <base64_blob>"));
    }
    if (found->rest) {
        // Stored before the blob is tested, so the comment is set even if the call then throws.
        comment_ = SshKeyUtils::trim(*found->rest);
    }
    if (!isBase64Text(found->blob)) {
        throw IOException(std::string("Public key blob does not appear to be base64 encoded data"));
    }
    const auto blob = Base64::decode(found->blob);
    return SshPublicKeyFileFactory::decodeSSH2PublicKey(
        found->algorithm,
        blob ? std::span<const std::uint8_t>(*blob) : std::span<const std::uint8_t>());
}

std::string OpenSSHPublicKeyFile::toString() const {
    return EncodingUtils::getUTF8String(formatted_);
}

}  // namespace tarnwell::ssh
