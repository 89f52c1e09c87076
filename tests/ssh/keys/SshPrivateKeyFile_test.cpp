/*
 * Checks that a passphrase error built from an IOException keeps its message but no cause, and
 * that a handler for IOException does not catch it.
 */
#include "ssh/keys/SshPrivateKeyFile.h"

#include <gtest/gtest.h>

namespace tarnwell::ssh {
namespace {

TEST(InvalidPassphraseExceptionTest, MessageOnlyAndNotAnIOException) {
    const IOException io(std::string("Unsupported type: FOO"));
    const InvalidPassphraseException fromIo(io);
    EXPECT_STREQ(fromIo.what(), "Unsupported type: FOO");
    EXPECT_EQ(fromIo.cause(), nullptr);

    bool caughtAsIo = false;
    // The throw reaches the outer handler only if the inner one does not match its type.
    try {
        try {
            throw InvalidPassphraseException(std::string("bad passphrase"));
        } catch (const IOException&) {
            caughtAsIo = true;
        }
    } catch (const InvalidPassphraseException& e) {
        EXPECT_STREQ(e.what(), "bad passphrase");
    }
    EXPECT_FALSE(caughtAsIo);
}

}  // namespace
}  // namespace tarnwell::ssh
