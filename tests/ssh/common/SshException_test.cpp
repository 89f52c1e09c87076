/*
 * Pins down how exceptions derive their text, reason code, kind name and cause chain. An
 * SshException uses its own message first, then what the cause offers, then a fixed text, and an
 * SshIOException carries one through code that handles IOException. The free helpers take an
 * exception_ptr, so they have to recover the concrete type from an opaque handle.
 */
#include "ssh/common/SshException.h"

#include <gtest/gtest.h>

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {
namespace {

TEST(SshExceptionTest, MessageFallsBackToCauseKindThenUnknownCause) {
    auto cause = std::make_exception_ptr(IOException());
    // The cause has no message of its own, so the text falls through to its kind name.
    SshException withCause(std::nullopt, SshException::PROTOCOL_VIOLATION, cause);
    EXPECT_STREQ(withCause.what(), "IOException");
    EXPECT_EQ(withCause.getReason(), 3);
    EXPECT_EQ(withCause.cause(), cause);

    SshException bare(std::nullopt, SshException::BAD_API_USAGE);
    EXPECT_STREQ(bare.what(), "Unknown cause");
    EXPECT_FALSE(bare.cause());

    SshException given("Shell is closed!", SshException::BAD_API_USAGE);
    EXPECT_STREQ(given.what(), "Shell is closed!");
}

TEST(SshExceptionTest, FromCauseAloneTakesItsMessageAndReasonFive) {
    // With no reason argument the code becomes INTERNAL_ERROR, which is 5.
    SshException fromMessage(std::make_exception_ptr(IOException("socket reset")));
    EXPECT_STREQ(fromMessage.what(), "socket reset");
    EXPECT_EQ(fromMessage.getReason(), SshException::INTERNAL_ERROR);

    SshException fromBare(std::make_exception_ptr(EOFException()));
    EXPECT_STREQ(fromBare.what(), "EOFException");
    EXPECT_EQ(fromBare.getReason(), 5);
}

TEST(SshExceptionTest, SshIOExceptionCarriesTheSshException) {
    SshIOException io(
        SshException("The channel unexpectedly terminated", SshException::UNEXPECTED_TERMINATION));
    // Asking through the base reference shows that the kind name comes from the object's real
    // type.
    const IOException& asIo = io;
    EXPECT_STREQ(asIo.kindName(), "SshIOException");
    EXPECT_EQ(io.getRealException().getReason(), 6);
    // What comes out is the carried exception, so a handler for SshException matches it.
    EXPECT_THROW(io.rethrowCarried(), SshException);
}

TEST(ExceptionsTest, KindNamesAndHierarchy) {
    struct Case {
        std::exception_ptr e;
        const char* kind;
    };
    // Derived kinds must report their own name and not their base's: EOFException is also an
    // IOException, and NumberFormatException is also an IllegalArgumentException. The bad_alloc
    // row covers a type from the standard library.
    const Case cases[] = {
        {std::make_exception_ptr(IOException("x")), "IOException"},
        {std::make_exception_ptr(EOFException()), "EOFException"},
        {std::make_exception_ptr(IllegalStateException("x")), "IllegalStateException"},
        {std::make_exception_ptr(IllegalArgumentException("x")), "IllegalArgumentException"},
        {std::make_exception_ptr(NumberFormatException()), "NumberFormatException"},
        {std::make_exception_ptr(IndexOutOfBoundsException()), "IndexOutOfBoundsException"},
        {std::make_exception_ptr(InvalidSizeException("-1")), "InvalidSizeException"},
        {std::make_exception_ptr(SshException("x", 4)), "SshException"},
        {std::make_exception_ptr(std::bad_alloc()), "std::bad_alloc"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exceptionKindName(c.e), c.kind);
    }
    EXPECT_THROW(throw EOFException(), IOException);
    EXPECT_THROW(throw NumberFormatException(), IllegalArgumentException);
    // hasMessage() tells a missing message apart from a given one, which what() alone cannot do
    // because it falls back to the kind name.
    EXPECT_FALSE(EOFException().hasMessage());
    EXPECT_STREQ(EOFException().what(), "EOFException");
}

TEST(ExceptionsTest, DescribeWalksTheCauseChain) {
    auto inner = std::make_exception_ptr(EOFException());
    auto outer = std::make_exception_ptr(IOException("read failed", inner));
    // The inner exception has no message, so its line ends after the kind name without a colon.
    EXPECT_EQ(describeException(outer), "IOException: read failed\nCaused by: EOFException");
    EXPECT_EQ(describeException(nullptr), "");
}

}  // namespace
}  // namespace tarnwell::ssh
