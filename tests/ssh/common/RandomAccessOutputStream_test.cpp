/*
 * Checks that the stream writes to a descriptor from its current offset, refuses a range outside
 * the buffer, and closes the descriptor it was given.
 */
#include "ssh/common/RandomAccessOutputStream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {
namespace {

TEST(RandomAccessOutputStreamTest, WritesAtTheCurrentOffsetAndClosesTheFile) {
    char path[] = "/tmp/tw-raos-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "0123456789", 10), 10);
    ASSERT_EQ(::lseek(fd, 2, SEEK_SET), 2);
    {
        RandomAccessOutputStream out(fd);
        const uint8_t data[] = {'a', 'b', 'c', 'd'};
        // Offset 1, length 2 puts "bc" at file positions 2 and 3; the next write puts "a" at 4.
        out.write(data, 1, 2);
        out.write(std::span<const uint8_t>(data, 1));
        // 3 + 2 runs past the 4 bytes; the content check below shows nothing was written.
        EXPECT_THROW(out.write(data, 3, 2), IndexOutOfBoundsException);
        out.close();
        EXPECT_THROW(out.write(data), IOException);
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed by the stream
    std::ifstream in(path);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "01bca56789");
    ::unlink(path);
}

}  // namespace
}  // namespace tarnwell::ssh
