// Certificate fields that ssh-keygen never writes: built here and signed by a fresh CA, so each
// case shows how a field survives (or fails) reading and rebuilding the signed bytes.
#include <gtest/gtest.h>

#include "KeyTestSupport.h"
#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/SshException.h"
#include "ssh/keys/ComponentManager.h"
#include "ssh/keys/OpenSshCertificate.h"
#include "ssh/keys/OpenSshCertificates.h"
#include "ssh/keys/SshPublicKeyFileFactory.h"

namespace tarnwell::ssh {
namespace {

using test::Bytes;

// One packed pair, a name and its data, used for both critical options and extensions because the
// two lists share the same layout.
struct Entry {
    std::string name;
    Bytes data;
};

// A default Fields gives a certificate that decodes, with no principals, options or extensions. A
// test changes just the fields it is about, so a failure can be traced to that change.
struct Fields {
    std::string typeName = "ssh-ed25519-cert-v01@openssh.com";
    // The certified key's fields as they stand in the blob; empty means the pair's Ed25519 key.
    Bytes keyFields;
    Bytes principals;  // the packed field as it stands
    std::vector<Entry> options, extensions;
    bool corruptSignature = false;
};

// Writes the pairs back to back with no count. The length prefix around the whole list comes from
// buildCertificate, and order and duplicates stay as given.
Bytes packEntries(const std::vector<Entry>& entries) {
    ByteArrayWriter w;
    for (const Entry& e : entries) {
        w.writeString(e.name);
        w.writeBinaryString(e.data);
    }
    return w.toByteArray();
}

// Reads past the first length-prefixed string, the algorithm name, and copies out what follows.
// For a public key blob that is the key's own fields, which a certificate carries after its nonce.
Bytes afterName(const Bytes& blob) {
    ByteArrayReader r(blob);
    r.readBinaryStringView();
    const auto rest = r.remaining();
    return Bytes(rest.begin(), rest.end());
}

// The order of the writes is the wire layout, so moving one changes the meaning of all the fields
// after it. The signature covers everything from the type name through the CA key, and is
// therefore made before it is appended itself.
Bytes buildCertificate(const Fields& f, const SshKeyPair& subject, const SshKeyPair& ca) {
    ByteArrayWriter w;
    w.writeString(f.typeName);
    w.writeBinaryString(Bytes(32, 0x5A));
    w.write(f.keyFields.empty() ? afterName(subject.getPublicKey()->getEncoded()) : f.keyFields);
    w.writeUINT64(UnsignedInteger64::fromUnsigned(7));
    w.writeInt(1);
    w.writeString("key-id");
    w.writeBinaryString(f.principals);
    // The validity window runs from zero to the largest 64-bit value, so the clock cannot
    // influence a test.
    w.writeUINT64(UnsignedInteger64::fromUnsigned(0));
    w.writeUINT64(UnsignedInteger64::fromUnsigned(UINT64_MAX));
    w.writeBinaryString(packEntries(f.options));
    w.writeBinaryString(packEntries(f.extensions));
    w.writeString("");
    w.writeBinaryString(ca.getPublicKey()->getEncoded());
    Bytes signature = ca.sign(ca.getPublicKey().get(), "ssh-ed25519", w.view());
    if (f.corruptSignature) {
        // Flipping one bit of the last byte keeps the signature's length, so the blob still parses
        // and only the verification fails.
        signature.back() ^= 0x01;
    }
    w.writeBinaryString(signature);
    return w.toByteArray();
}

// Made on first use and then kept for the process, so all the tests are signed by the same CA.
const SshKeyPair& caPair() {
    static const SshKeyPair pair = JCEComponentManager::generateEd25519KeyPair();
    return pair;
}

const SshKeyPair& subjectPair() {
    static const SshKeyPair pair = JCEComponentManager::generateEd25519KeyPair();
    return pair;
}

// Gives null when the decoded key is not a certificate, so callers assert the result before using
// it.
std::shared_ptr<OpenSshCertificate> decode(const Bytes& blob) {
    return std::dynamic_pointer_cast<OpenSshCertificate>(
        SshPublicKeyFileFactory::decodeSSH2PublicKey(blob));
}

// The message of the cause of init's "Failed to obtain certificate key instance from JCE".
std::string causeOfFailure(const std::string& type, const Bytes& blob) {
    // The type is chosen by the caller and not read from the blob, which lets a test hand one
    // type's blob to another type's key.
    auto cert = ComponentManager::getInstance().createPublicKey(type);
    // Keeps anything init prints out of the test output. GoogleTest allows one stderr capture at a
    // time, so both the failing and the succeeding path have to end it.
    testing::internal::CaptureStderr();
    try {
        cert->init(blob, 0, static_cast<int>(blob.size()));
    } catch (const SshException& e) {
        testing::internal::GetCapturedStderr();
        EXPECT_STREQ(e.what(), "Failed to obtain certificate key instance from JCE");
        EXPECT_EQ(e.getReason(), SshException::INTERNAL_ERROR);
        try {
            // The cause is a stored exception pointer, and its message can only be reached by
            // throwing it again.
            std::rethrow_exception(e.cause());
        } catch (const std::exception& cause) {
            return cause.what();
        }
    }
    testing::internal::GetCapturedStderr();
    // Matches none of the expected causes, so an init that wrongly succeeds shows up as a readable
    // mismatch.
    return "no failure";
}

// No principals pack to zero bytes, while one empty principal packs to a four-byte zero length,
// and reading must keep them apart. "alice" and "bob" take 4 + 5 + 4 + 3 = 16 bytes.
TEST(CertificateFieldsTest, PrincipalsAsPacked) {
    struct Case {
        const char* what;
        std::vector<std::string> principals;
    } cases[] = {{"none", {}}, {"one empty", {""}}, {"two", {"alice", "bob"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ByteArrayWriter packed;
        for (const auto& p : c.principals) {
            packed.writeString(p);
        }
        Fields f;
        f.principals = packed.toByteArray();
        const Bytes blob = buildCertificate(f, subjectPair(), caPair());
        const auto cert = decode(blob);
        ASSERT_TRUE(cert);
        EXPECT_EQ(cert->getPrincipals(), c.principals);
        EXPECT_EQ(cert->getEncoded(), blob);
    }
}

TEST(CertificateFieldsTest, OptionsAndExtensionsKeepOrderAndDuplicates) {
    Fields f;
    f.options = {{"source-address", test::bytesOf("x")},
                 {"force-command", test::bytesOf("y")},
                 {"source-address", test::bytesOf("z")}};
    f.extensions = {{"permit-pty", {}}, {"vendor@example", {1, 2, 3}}, {"permit-pty", {}}};
    const Bytes blob = buildCertificate(f, subjectPair(), caPair());
    const auto cert = decode(blob);
    ASSERT_TRUE(cert);
    ASSERT_EQ(cert->getCriticalOptions().size(), 3u);
    EXPECT_EQ(cert->getCriticalOptions()[0].getName(), "source-address");
    EXPECT_EQ(cert->getCriticalOptions()[1].getName(), "force-command");
    // The data tells the two "source-address" entries apart: "z" at index 2 shows that the second
    // was neither merged into the first nor moved next to it.
    EXPECT_EQ(cert->getCriticalOptions()[2].getData(), test::bytesOf("z"));
    ASSERT_EQ(cert->getExtensions().size(), 3u);
    EXPECT_EQ(cert->getExtensions()[2]->getName(), "permit-pty");
    const auto stored = cert->getExtensions()[1]->getStoredData();
    EXPECT_EQ(Bytes(stored.begin(), stored.end()), (Bytes{1, 2, 3}));
    EXPECT_EQ(cert->getEncoded(), blob);
}

// Whatever does not come back unchanged from reading makes the rebuilt signed bytes differ.
TEST(CertificateFieldsTest, FieldsThatDoNotSurviveFailTheCaCheck) {
    struct Case {
        const char* what;
        Fields fields;
        std::string cause;
    };
    // The CA signs the blank and the data byte exactly as written, so the signature does match the
    // blob. The check fails because the bytes rebuilt after reading are different.
    Fields blankName;
    blankName.extensions = {{" permit-pty", {}}};
    Fields flagData;
    flagData.extensions = {{"permit-pty", {1}}};
    Fields badSignature;
    badSignature.corruptSignature = true;
    const Case cases[] = {
        {"blank before a flag name", blankName, "Failed to verify signature of certificate"},
        {"flag with data", flagData, "Failed to verify signature of certificate"},
        {"CA signature that does not match", badSignature,
         "Failed to verify signature of certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(causeOfFailure("ssh-ed25519-cert-v01@openssh.com",
                                 buildCertificate(c.fields, subjectPair(), caPair())),
                  c.cause);
    }
}

TEST(CertificateFieldsTest, AnotherTypesBlob) {
    const Bytes blob = buildCertificate(Fields{}, subjectPair(), caPair());
    EXPECT_EQ(causeOfFailure("ssh-rsa-cert-v01@openssh.com", blob),
              "The encoded key is not ssh-rsa-cert-v01@openssh.com");
    EXPECT_EQ(causeOfFailure("rsa-sha2-512-cert-v01@openssh.com", blob),
              "The encoded key is not ssh-rsa-cert-v01@openssh.com");
}

// The curve identifier inside a nistp256 certificate is not read: the point is taken on P-256,
// and the rebuilt signed bytes carry "nistp256", so a blob that says "nistp384" fails its CA check.
TEST(CertificateFieldsTest, EcdsaCurveIdentifierIsTheTypes) {
    const SshKeyPair subject = JCEComponentManager::generateEcdsaKeyPair(256);
    Fields f;
    f.typeName = "ecdsa-sha2-nistp256-cert-v01@openssh.com";
    // The control case: with the subject's own curve identifier the certificate decodes, so the
    // failure below comes from the renamed curve alone.
    const Bytes own = buildCertificate(f, subject, caPair());
    const auto cert = decode(own);
    ASSERT_TRUE(cert);
    EXPECT_TRUE(cert->getCertifiedKey()->equals(*subject.getPublicKey()));

    ByteArrayReader fields(afterName(subject.getPublicKey()->getEncoded()));
    // Skips the subject's real curve identifier, leaving the reader at the point, which is copied
    // unchanged behind the new name.
    fields.readString();
    ByteArrayWriter renamed;
    renamed.writeString("nistp384");
    renamed.writeBinaryString(fields.readBinaryString());
    f.keyFields = renamed.toByteArray();
    EXPECT_EQ(causeOfFailure(f.typeName, buildCertificate(f, subject, caPair())),
              "Failed to verify signature of certificate");
}

}  // namespace
}  // namespace tarnwell::ssh
