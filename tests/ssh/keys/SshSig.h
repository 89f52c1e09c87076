#pragma once

// SSHSIG (the signature format of ssh-keygen -Y): the blob signature of the key classes is
// wrapped in it, so signatures travel both ways between ssh-keygen and our classes.

#include <openssl/evp.h>

#include <string>

#include "KeyTestSupport.h"
#include "ssh/common/Base64.h"
#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"

namespace tarnwell::ssh::test {

struct SshSig {
    Bytes publicKey;
    std::string ns;
    std::string hashAlgorithm;
    Bytes signature;  // the signature blob
};

inline Bytes sha512(std::span<const std::uint8_t> data) {
    Bytes md(64);
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha512(), nullptr);
    return md;
}

// The bytes the key signs for message `message` in namespace `ns` (hash "sha512").
inline Bytes sshSigSignedData(const std::string& ns, std::span<const std::uint8_t> message) {
    ByteArrayWriter w;
    w.write(bytesOf("SSHSIG"));
    w.writeString(ns);
    w.writeString("");
    w.writeString("sha512");
    w.writeBinaryString(sha512(message));
    return w.toByteArray();
}

inline SshSig parseSshSig(const std::string& armored) {
    std::string body;
    std::istringstream in(armored);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("-----", 0) != 0) {
            body += line;
        }
    }
    const Bytes raw = Base64::decode(body).value();
    ByteArrayReader r(raw);
    Bytes magic(6);
    r.readFully(magic);
    EXPECT_EQ(magic, bytesOf("SSHSIG"));
    EXPECT_EQ(r.readInt(), 1);
    SshSig sig;
    sig.publicKey = r.readBinaryString();
    sig.ns = r.readString();
    r.readString();
    sig.hashAlgorithm = r.readString();
    sig.signature = r.readBinaryString();
    return sig;
}

inline std::string armorSshSig(std::span<const std::uint8_t> publicKey, const std::string& ns,
                               std::span<const std::uint8_t> signature) {
    ByteArrayWriter w;
    w.write(bytesOf("SSHSIG"));
    w.writeInt(1);
    w.writeBinaryString(publicKey);
    w.writeString(ns);
    w.writeString("");
    w.writeString("sha512");
    w.writeBinaryString(signature);
    const std::string b64 = Base64::encodeBytes(w.view());
    std::string out = "-----BEGIN SSH SIGNATURE-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 70) {
        out += b64.substr(i, 70) + "\n";
    }
    return out + "-----END SSH SIGNATURE-----\n";
}

// ssh-keygen -Y sign with a fixture key over `message`; the parsed signature.
inline SshSig sshKeygenSign(const TempDir& dir, const std::string& keyName,
                            const std::string& message) {
    const auto key = dir / "key";
    std::filesystem::copy_file(fixture(keyName + ".key"), key,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(
        key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    writeBytes(dir / "msg", message);
    std::filesystem::remove(dir / "msg.sig");
    const auto r =
        run("ssh-keygen -q -Y sign -n test -f " + key.string() + " " + (dir / "msg").string());
    EXPECT_EQ(r.status, 0) << r.output;
    return parseSshSig(readText(dir / "msg.sig"));
}

// ssh-keygen -Y check-novalidate on a signature we made; true when it accepts.
inline bool sshKeygenAccepts(const TempDir& dir, std::span<const std::uint8_t> publicKey,
                             std::span<const std::uint8_t> signature, const std::string& message) {
    writeBytes(dir / "ours.sig", armorSshSig(publicKey, "test", signature));
    writeBytes(dir / "ours.msg", message);
    const auto r = run("ssh-keygen -Y check-novalidate -n test -s " + (dir / "ours.sig").string() +
                       " < " + (dir / "ours.msg").string());
    return r.status == 0;
}

}  // namespace tarnwell::ssh::test
