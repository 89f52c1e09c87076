#include "ssh/keys/PEMReader.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "ssh/common/Base64.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Utils.h"
#include "ssh/components/CbcCiphers.h"
#include "ssh/keys/PassphraseKey.h"
#include "ssh/keys/SshKeyUtils.h"

namespace tarnwell::ssh {

namespace {

constexpr std::string_view kBoundary = "-----";
constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";

// Lines end at LF, CR or CR LF; count() is the 1-based number of the last line read.
class LineSource {
  public:
    explicit LineSource(std::string_view text) : text_(text) {}

    bool next(std::string_view& line) {
        if (pos_ >= text_.size()) {
            return false;
        }
        const size_t end = text_.find_first_of("\r\n", pos_);
        if (end == std::string_view::npos) {
            line = text_.substr(pos_);
            pos_ = text_.size();
        } else {
            line = text_.substr(pos_, end - pos_);
            pos_ = end + 1;
            if (text_[end] == '\r' && pos_ < text_.size() && text_[pos_] == '\n') {
                ++pos_;
            }
        }
        ++count_;
        return true;
    }
    size_t count() const { return count_; }

  private:
    std::string_view text_;
    size_t pos_ = 0;
    size_t count_ = 0;
};

bool isBoundary(std::string_view trimmed) {
    return trimmed.size() >= kBoundary.size() && trimmed.starts_with(kBoundary) &&
           trimmed.ends_with(kBoundary);
}

[[noreturn]] void failNoBlock() {
    throw IOException(
        "The key format is invalid! OpenSSH formatted keys must begin with -----BEGIN RSA or "
        "-----BEGIN DSA");
}

std::vector<uint8_t> parseIv(std::string_view text) {
    if (text.size() % 2 != 0) {
        throw IOException("Invalid DEK-Info IV: odd number of hexadecimal digits");
    }
    std::vector<uint8_t> iv(text.size() / 2);
    for (size_t i = 0; i < iv.size(); ++i) {
        const int hi = Utils::hexDigitValue(text[2 * i]);
        const int lo = Utils::hexDigitValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            throw IOException("Invalid DEK-Info IV: not a hexadecimal number");
        }
        iv[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return iv;
}

}  // namespace

PEMReader::~PEMReader() {
    if (payload_) {
        OPENSSL_cleanse(payload_->data(), payload_->size());
    }
}

PEMReader::PEMReader(std::string_view text) {
    LineSource lines(text);
    std::string_view line;

    // The opening boundary; anything before it is skipped.
    bool haveType = false;
    while (!haveType && lines.next(line)) {
        const auto trimmed = SshKeyUtils::trimView(line);
        if (!isBoundary(trimmed)) {
            continue;
        }
        if (!trimmed.starts_with(kBegin)) {
            throw IOException("Invalid PEM boundary at line " + std::to_string(lines.count()) +
                              ": " + std::string(trimmed));
        }
        // "-----BEGIN -----" overlaps its prefix and suffix: an empty type.
        const size_t typeLength = trimmed.size() >= kBegin.size() + kBoundary.size()
                                      ? trimmed.size() - kBegin.size() - kBoundary.size()
                                      : 0;
        type_ = std::string(trimmed.substr(kBegin.size(), typeLength));
        haveType = true;
    }
    if (!haveType) {
        failNoBlock();
    }

    // Header lines up to the first line without a colon, which starts the body.
    std::string body;
    body.reserve(text.size());  // never regrown: no stray copies of a plain key's text
    WipeOnExit wipeBody{body};
    for (;;) {
        if (!lines.next(line)) {
            failNoBlock();
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            body.append(line);
            break;
        }
        const std::string name(SshKeyUtils::trimView(line.substr(0, colon)));
        std::string_view rest = line.substr(colon + 1);
        if (!line.ends_with('\\')) {
            header_[name] = std::string(SshKeyUtils::trimView(rest));
            continue;
        }
        std::string value(SshKeyUtils::trimView(rest.substr(0, rest.size() - 1)));
        for (;;) {
            if (!lines.next(line)) {
                failNoBlock();
            }
            value.push_back(' ');
            if (line.ends_with('\\')) {
                value.append(SshKeyUtils::trimView(line.substr(0, line.size() - 1)));
            } else {
                value.append(SshKeyUtils::trimView(line));
                break;
            }
        }
        header_[name] = std::move(value);
    }

    // The body, up to the closing boundary or the end of the text.
    const std::string end = std::string(kEnd) + type_;
    while (lines.next(line)) {
        const auto trimmed = SshKeyUtils::trimView(line);
        if (isBoundary(trimmed)) {
            if (!trimmed.starts_with(end)) {
                throw IOException("Invalid PEM end boundary at line " +
                                  std::to_string(lines.count()) + ": " + std::string(trimmed));
            }
            break;
        }
        body.append(trimmed);
    }
    payload_ = Base64::decode(body);
}

std::vector<uint8_t> PEMReader::decryptPayload(const std::optional<std::string>& passphrase) const {
    if (!payload_) {
        throw IOException("The PEM body is not valid Base64");
    }
    const auto dekInfo = header_.find("DEK-Info");
    if (dekInfo == header_.end()) {
        return *payload_;
    }
    const std::string& value = dekInfo->second;
    const size_t comma = value.find(',');
    const std::string algorithm = value.substr(0, comma);

    std::unique_ptr<SshCipher> cipher;
    int keyLength = 0;
    if (equalsIgnoreCase(algorithm, "DES-EDE3-CBC")) {
        cipher = std::make_unique<TripleDesCbc>();
        keyLength = 24;
    } else if (equalsIgnoreCase(algorithm, "AES-128-CBC")) {
        cipher = std::make_unique<AES128Cbc>();
        keyLength = 16;
    } else {
        throw IOException("Unsupported passphrase algorithm: " + algorithm);
    }
    if (comma == std::string::npos) {
        throw IOException("Invalid DEK-Info header: no IV");
    }
    const auto iv = parseIv(std::string_view(value).substr(comma + 1));
    if (iv.size() < cipher->getBlockSize()) {
        throw IOException("Invalid DEK-Info IV: shorter than the cipher's block");
    }
    auto key = PEM::getKeyFromPassphrase(passphrase, iv, keyLength);
    cipher->init(SshCipher::DECRYPT_MODE, iv, key);
    OPENSSL_cleanse(key.data(), key.size());

    std::vector<uint8_t> plain(payload_->size());
    try {
        cipher->transform(*payload_, 0, plain, 0, payload_->size());
    } catch (...) {
        OPENSSL_cleanse(plain.data(), plain.size());
        throw;
    }
    return plain;
}

std::vector<uint8_t> PEM::getKeyFromPassphrase(const std::optional<std::string>& passphrase,
                                               std::span<const uint8_t> iv, int keyLength) {
    if (iv.size() < 8) {
        throw IOException("Invalid DEK-Info IV: shorter than 8 bytes");
    }
    const std::string_view password = passphrase ? std::string_view(*passphrase) : "";
    const auto salt = iv.first(8);

    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "MD5", nullptr),
                                                       EVP_MD_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md || !ctx) {
        throw IOException("MD5 is not available from the cryptography provider");
    }
    std::vector<uint8_t> key;
    const size_t wanted = static_cast<size_t>(std::max(keyLength, 0));
    // Reserved up front so that growing never leaves a copy of key bytes behind.
    key.reserve(wanted + 16);
    uint8_t block[16];
    unsigned int blockLength = 0;
    while (key.size() < wanted) {
        bool ok = EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) == 1;
        if (!key.empty()) {
            ok = ok && EVP_DigestUpdate(ctx.get(), block, blockLength) == 1;
        }
        ok = ok && EVP_DigestUpdate(ctx.get(), password.data(), password.size()) == 1 &&
             EVP_DigestUpdate(ctx.get(), salt.data(), salt.size()) == 1 &&
             EVP_DigestFinal_ex(ctx.get(), block, &blockLength) == 1;
        if (!ok) {
            throw IOException("MD5 digest failed");
        }
        key.insert(key.end(), block, block + blockLength);
    }
    OPENSSL_cleanse(block, sizeof(block));
    OPENSSL_cleanse(key.data() + wanted, key.size() - wanted);
    key.resize(wanted);
    return key;
}

}  // namespace tarnwell::ssh
