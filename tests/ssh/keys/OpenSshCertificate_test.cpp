/*
 * Checks OpenSSH certificates against what ssh-keygen reports and against damaged or
 * hostile-shaped input. Stored listings are parsed into plain strings and compared with the fields
 * of the decoded certificate. Other tests flip or cut bytes, decode one RSA blob under several
 * type names, verify signatures through the certified key, compare certificates with plain keys
 * and nest certificates inside each other. Decoding includes checking the CA's signature, so a
 * certificate object exists only if that check passed.
 */
#include "ssh/keys/OpenSshCertificate.h"

#include <gtest/gtest.h>

#include <ctime>

#include "KeyFixtures.h"
#include "SshSig.h"
#include "ssh/common/SshException.h"
#include "ssh/keys/OpenSshCertificates.h"
#include "ssh/keys/SshPublicKeyFileFactory.h"

namespace tarnwell::ssh {
namespace {

using test::Bytes;

// The fields ssh-keygen -L printed for a certificate fixture.
struct Listing {
    // Values are kept as text in the form the listing prints them, so the tests format the decoded
    // fields to match instead of parsing numbers and dates.
    std::string type;
    std::string keyId;
    std::string serial;
    std::string caFingerprint;
    std::string caAlgorithm;
    std::string valid;
    std::vector<std::string> principals, options, extensions;
};

// Finds the label anywhere in the line. An empty result means either that the label is absent or
// that nothing follows it, and readListing treats both as no match.
std::string after(const std::string& line, const std::string& label) {
    const auto at = line.find(label);
    return at == std::string::npos ? "" : line.substr(at + label.size());
}

// Works as a small state machine: labelled lines fill single fields, a heading selects a list, and
// later unlabelled lines go to that list. The labels are tested first, so an entry is stored only
// when no label or heading matches its line.
Listing readListing(const std::string& file) {
    Listing l;
    std::istringstream in(test::readText(test::fixture(file)));
    std::string line;
    // Null until the first heading, so unlabelled lines before it are dropped.
    std::vector<std::string>* list = nullptr;
    while (std::getline(in, line)) {
        // On a blank line find_first_not_of gives npos, which substr would reject with an
        // exception; clamping to the line's size gives an empty string instead.
        const std::string trimmed =
            line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
        if (!after(line, "Type: ").empty()) {
            l.type = after(line, "Type: ");
        } else if (!after(line, "Signing CA: ").empty()) {
            std::istringstream f(after(line, "Signing CA: "));
            std::string kind, using_;
            // A value such as "RSA SHA256:abc (using rsa-sha2-512)" splits at its blanks into four
            // words. The last keeps the closing bracket, which the next line removes.
            f >> kind >> l.caFingerprint >> using_ >> l.caAlgorithm;
            l.caAlgorithm.pop_back();
        } else if (!after(line, "Key ID: ").empty()) {
            l.keyId = after(line, "Key ID: ");
            // The listing puts the key ID in quotes; dropping the first and last characters leaves
            // the bare text.
            l.keyId = l.keyId.substr(1, l.keyId.size() - 2);
        } else if (!after(line, "Serial: ").empty()) {
            l.serial = after(line, "Serial: ");
        } else if (!after(line, "Valid: ").empty()) {
            l.valid = after(line, "Valid: ");
        } else if (line.find("Principals:") != std::string::npos) {
            // Text after the heading on the same line is ignored, so a heading followed by
            // "(none)" leaves its list empty.
            list = &l.principals;
        } else if (line.find("Critical Options:") != std::string::npos) {
            list = &l.options;
        } else if (line.find("Extensions:") != std::string::npos) {
            list = &l.extensions;
        } else if (list != nullptr && !trimmed.empty()) {
            list->push_back(trimmed);
        }
    }
    return l;
}

// Formats in UTC, so 0 becomes 1970-01-01T00:00:00. The stored listings must show UTC times too,
// or the comparison would depend on the time zone.
std::string isoTime(uint64_t t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

std::string validity(const OpenSshCertificate& c) {
    const uint64_t after = c.getValidAfter().unsignedValue();
    const uint64_t before = c.getValidBefore().unsignedValue();
    // Zero and the largest 64-bit value together mean no limit at either end, which the listing
    // prints as one word. The test comes first because the largest value is no usable calendar
    // time.
    if (after == 0 && before == UINT64_MAX) {
        return "forever";
    }
    return "from " + isoTime(after) + " to " + isoTime(before);
}

// Each name is the stem of two fixtures, the certificate in "-cert.pub" and its listing in
// "-cert.txt". A new entry needs both.
const char* const kCertificates[] = {"user-ed25519-by-rsa512",   "user-rsa2048-by-sha1",
                                     "host-ecdsa256-by-ed25519", "user-rsa3072-by-ecdsa",
                                     "user-ecdsa521-by-ed25519", "host-ecdsa384-by-rsa512"};

// Certificates made by ssh-keygen -s parse, verify against their CA and show the fields that
// ssh-keygen -L shows; our encoding is the received blob.
TEST(OpenSshCertificateTest, FieldsMatchSshKeygenListing) {
    for (const char* name : kCertificates) {
        SCOPED_TRACE(name);
        const test::PubLine line = test::pubLine(std::string(name) + "-cert.pub");
        const Listing l = readListing(std::string(name) + "-cert.txt");
        const auto key = SshPublicKeyFileFactory::decodeSSH2PublicKey(line.blob);
        // Casting to a reference throws when the factory returns a plain key, so the test fails
        // here instead of going on with a null pointer.
        const auto& cert = dynamic_cast<const OpenSshCertificate&>(*key);
        EXPECT_EQ(cert.getAlgorithm() +
                      (cert.isUserCertificate() ? " user certificate" : " host certificate"),
                  l.type);
        EXPECT_EQ(cert.getKeyId(), l.keyId);
        EXPECT_EQ(cert.getSerial().toString(), l.serial);
        EXPECT_EQ(cert.getSignedBy()->getFingerprint(), l.caFingerprint);
        // The signature blob starts with its algorithm name as a length-prefixed string, which is
        // what the listing shows after "using".
        ByteArrayReader sig(cert.getSignature());
        EXPECT_EQ(sig.readString(), l.caAlgorithm);
        EXPECT_EQ(validity(cert), l.valid);
        std::vector<std::string> principals = cert.getPrincipals();
        EXPECT_EQ(principals, l.principals);
        std::vector<std::string> options;
        for (const auto& o : cert.getCriticalOptions()) {
            // Option data holds a second length-prefixed string, so it needs a reader of its own.
            // Name and value are joined by a blank, as in the listing.
            ByteArrayReader data(o.getData());
            options.push_back(o.getName() + " " + data.readString());
        }
        EXPECT_EQ(options, l.options);
        std::vector<std::string> extensions;
        for (const auto& e : cert.getExtensions()) {
            extensions.push_back(e->getName());
        }
        std::vector<std::string> listed;
        for (const auto& e : l.extensions) {
            // Drops whatever the listing prints after an extension's name. Without a blank, find
            // gives npos and the whole entry is kept.
            listed.push_back(e.substr(0, e.find(' ')));
        }
        EXPECT_EQ(extensions, listed);
        EXPECT_EQ(cert.getEncoded(), line.blob);
        // A certificate's fingerprint is that of the key it certifies, not a hash of the
        // certificate blob.
        EXPECT_EQ(cert.getFingerprint(), cert.getCertifiedKey()->getFingerprint());
    }
}

TEST(OpenSshCertificateTest, AnyFlippedByteOrCutFails) {
    const Bytes blob = test::pubLine("user-ed25519-by-rsa512-cert.pub").blob;
    // A refused certificate's trace goes to the log (off here), never straight to standard error.
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(SshPublicKeyFileFactory::decodeSSH2PublicKey(Bytes(blob.begin(), blob.end() - 9)),
                 IOException);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Every seventh byte is tried, which spreads the flips over names, lengths, signed fields and
    // the signature. Whether parsing or the signature check notices, the caller must see an
    // IOException.
    for (std::size_t i = 0; i < blob.size(); i += 7) {
        Bytes bad = blob;
        bad[i] ^= 0x01;
        EXPECT_THROW(SshPublicKeyFileFactory::decodeSSH2PublicKey(bad), IOException) << i;
    }
    // The first cut, n = 0, covers the empty blob as well.
    for (std::size_t n = 0; n < blob.size(); n += 5) {
        EXPECT_THROW(
            SshPublicKeyFileFactory::decodeSSH2PublicKey(Bytes(blob.begin(), blob.begin() + n)),
            IOException)
            << n;
    }
    // Bytes after the signature are ignored.
    Bytes longer = blob;
    longer.push_back(0);
    EXPECT_NO_THROW(SshPublicKeyFileFactory::decodeSSH2PublicKey(longer));
}

TEST(OpenSshCertificateTest, RsaTypesShareOneBlob) {
    const Bytes blob = test::pubLine("user-rsa2048-by-sha1-cert.pub").blob;
    const auto plainKey =
        SshPublicKeyFileFactory::decodeSSH2PublicKey(test::pubLine("rsa2048.pub").blob);
    const auto sha1 = SshPublicKeyFileFactory::decodeSSH2PublicKey(blob);
    const auto sha512 =
        SshPublicKeyFileFactory::decodeSSH2PublicKey("rsa-sha2-512-cert-v01@openssh.com", blob);
    EXPECT_EQ(sha1->getAlgorithm(), "ssh-rsa-cert-v01@openssh.com");
    EXPECT_EQ(sha512->getAlgorithm(), "rsa-sha2-512-cert-v01@openssh.com");
    EXPECT_EQ(sha512->getSigningAlgorithm(), "rsa-sha2-512");
    EXPECT_EQ(sha1->getEncoded(), sha512->getEncoded());
    EXPECT_TRUE(sha1->equals(*sha512));
    EXPECT_EQ(sha1->hashCode(), sha512->hashCode());
    // For RSA, equality with the plain key holds in both directions, unlike Ed25519 in
    // EqualityByFamily.
    EXPECT_TRUE(sha1->equals(*plainKey));
    EXPECT_TRUE(plainKey->equals(*sha512));
    EXPECT_EQ(sha512->getBitLength(), 2048);
    EXPECT_EQ(sha1->getPriority(), 1002);
    EXPECT_EQ(sha512->getPriority(), 2002);

    // The SHA-2 type refuses its own name at the front of the blob.
    ByteArrayWriter renamed;
    renamed.writeString("rsa-sha2-256-cert-v01@openssh.com");
    ByteArrayReader r(blob);
    // Skips the original type name so that the remaining bytes can be copied unchanged behind the
    // new one. The name is then the sole difference from a valid blob.
    r.readBinaryStringView();
    renamed.write(r.remaining());
    OpenSshRsaSha256Certificate cert;
    try {
        // Calling init on a chosen class keeps the name in the blob from selecting the class.
        cert.init(renamed.view(), 0, static_cast<int>(renamed.size()));
        FAIL();
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "Failed to obtain certificate key instance from JCE");
        try {
            std::rethrow_exception(e.cause());
        } catch (const SshException& cause) {
            EXPECT_STREQ(cause.what(), "The encoded key is not ssh-rsa-cert-v01@openssh.com");
        }
    }
}

// Signatures of the certified key verify through the certificate; the SHA-2 RSA types refuse a
// signature under another name.
TEST(OpenSshCertificateTest, CertifiedKeySignatures) {
    test::TempDir dir;
    const std::string message = "certified";
    // An SSH signature file signs a structure built from a namespace and a hash of the message, so
    // verification gets those bytes and not the message itself.
    const Bytes data = test::sshSigSignedData("test", test::bytesOf(message));
    const test::SshSig ec = test::sshKeygenSign(dir, "ecdsa256", message);
    const auto host = SshPublicKeyFileFactory::decodeSSH2PublicKey(
        test::pubLine("host-ecdsa256-by-ed25519-cert.pub").blob);
    EXPECT_TRUE(host->verifySignature(ec.signature, data));

    const test::SshSig rsa = test::sshKeygenSign(dir, "rsa2048", message);  // rsa-sha2-512
    const Bytes blob = test::pubLine("user-rsa2048-by-sha1-cert.pub").blob;
    // The one rsa-sha2-512 signature is tried under three types. The ssh-rsa type accepts it, and
    // the SHA-256 type answers false instead of throwing.
    struct Case {
        const char* type;
        bool accepts;
    } cases[] = {{"ssh-rsa-cert-v01@openssh.com", true},
                 {"rsa-sha2-512-cert-v01@openssh.com", true},
                 {"rsa-sha2-256-cert-v01@openssh.com", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(SshPublicKeyFileFactory::decodeSSH2PublicKey(c.type, blob)
                      ->verifySignature(rsa.signature, data),
                  c.accepts)
            << c.type;
    }
}

TEST(OpenSshCertificateTest, EqualityByFamily) {
    const auto edCert = SshPublicKeyFileFactory::decodeSSH2PublicKey(
        test::pubLine("user-ed25519-by-rsa512-cert.pub").blob);
    const auto edKey =
        SshPublicKeyFileFactory::decodeSSH2PublicKey(test::pubLine("ed25519.pub").blob);
    EXPECT_TRUE(edCert->equals(*edKey));
    EXPECT_FALSE(edKey->equals(*edCert)) << "the plain key compares by exact class";
    EXPECT_EQ(edCert->getPriority(), 0);

    const auto ecCert = SshPublicKeyFileFactory::decodeSSH2PublicKey(
        test::pubLine("host-ecdsa256-by-ed25519-cert.pub").blob);
    const auto ecKey =
        SshPublicKeyFileFactory::decodeSSH2PublicKey(test::pubLine("ecdsa256.pub").blob);
    // An ECDSA certificate differs from its plain key even though their fingerprints agree, so
    // equals cannot be used alike for all families to match a certificate to its key.
    EXPECT_FALSE(ecCert->equals(*ecKey));
    EXPECT_EQ(ecCert->getFingerprint(), ecKey->getFingerprint());
    EXPECT_EQ(ecCert->getSigningAlgorithm(), "ecdsa-sha2-nistp256");
    const auto ec384 = SshPublicKeyFileFactory::decodeSSH2PublicKey(
        test::pubLine("host-ecdsa384-by-rsa512-cert.pub").blob);
    EXPECT_FALSE(ecCert->equals(*ec384));
    EXPECT_TRUE(ecCert->equals(*SshPublicKeyFileFactory::decodeSSH2PublicKey(
        test::pubLine("host-ecdsa256-by-ed25519-cert.pub").blob)));
}

// A CA key that is a certificate whose CA key is a certificate, and so on: refused at a small
// depth instead of recursing as deep as the bytes allow.
TEST(OpenSshCertificateTest, NestedCertificatesAreBounded) {
    // The innermost CA key is a plain key. Each pass wraps the previous result as the next
    // certificate's CA key, giving 64 levels at the end.
    Bytes ca = test::pubLine("ed25519.pub").blob;
    for (int level = 0; level < 64; ++level) {
        ByteArrayWriter w;
        // The writes follow the certificate's wire order. The decoder has to get through all the
        // earlier fields to reach the CA key near the end, so a misplaced field would cause
        // another error than the one tested.
        w.writeString("ssh-ed25519-cert-v01@openssh.com");
        w.writeBinaryString(Bytes(32, 1));
        w.writeBinaryString(Bytes(32, 2));
        w.writeUINT64(UnsignedInteger64::fromUnsigned(1));
        w.writeInt(1);
        w.writeString("id");
        w.writeBinaryString(Bytes{});
        w.writeUINT64(UnsignedInteger64::fromUnsigned(0));
        w.writeUINT64(UnsignedInteger64::fromUnsigned(UINT64_MAX));
        w.writeBinaryString(Bytes{});
        w.writeBinaryString(Bytes{});
        w.writeString("");
        w.writeBinaryString(ca);
        // Ten filler bytes are no valid signature, so the expected message shows that the depth
        // limit stops decoding before a signature check can.
        w.writeBinaryString(Bytes(10, 3));
        ca = w.toByteArray();
    }
    testing::internal::CaptureStderr();
    try {
        SshPublicKeyFileFactory::decodeSSH2PublicKey(ca);
        FAIL();
    } catch (const IOException& e) {
        // The text is looked for in the full description because the exception caught here may
        // wrap the one that names the depth.
        EXPECT_NE(
            describeException(std::current_exception()).find("Certificates nested too deeply"),
            std::string::npos);
    }
    // Ends the capture and restores standard error; the captured text does not matter here.
    testing::internal::GetCapturedStderr();
}

TEST(OpenSshCertificateTest, ExtensionKinds) {
    EXPECT_NE(dynamic_cast<NamedCertificateExtension*>(
                  CertificateExtension::createKnownExtension("permit-pty", {1}).get()),
              nullptr);
    // An extension known by name alone stores no data, even when some is passed in.
    EXPECT_TRUE(
        CertificateExtension::createKnownExtension("permit-pty", {1})->getStoredData().empty());
    // The name decides the kind. The single data byte is too short for a length-prefixed string,
    // yet creation must not fail on it.
    EXPECT_NE(dynamic_cast<StringCertificateExtension*>(
                  CertificateExtension::createKnownExtension("force-command", {1}).get()),
              nullptr);
    // Names are matched by case, so a capital P makes this an unknown extension that falls back to
    // the default kind.
    EXPECT_NE(dynamic_cast<DefaultCertificateExtension*>(
                  CertificateExtension::createKnownExtension("Permit-pty", {1}).get()),
              nullptr);
}

}  // namespace
}  // namespace tarnwell::ssh
