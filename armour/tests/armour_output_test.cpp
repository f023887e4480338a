// The shared output callback: everything written, or NSS told of the failure.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include <utilrename.h>
#include <secerr.h>
#include <secport.h>

#include "armour_output.h"

namespace {

// open_memstream fills text and size only on flush or close, so the stream is closed before they
// are read. The NUL and 0xff bytes, the six text bytes and the empty write give 3 + 6 + 0 = 9
// bytes.
TEST(ArmourOutput, WritesTheWholeBlockAndReturnsItsLength)
{
    char *text = nullptr;
    std::size_t size = 0;
    std::FILE *f = open_memstream(&text, &size);
    ASSERT_NE(f, nullptr);
    const unsigned char bytes[] = {0, 1, 0xff};
    EXPECT_EQ(armour_output(f, bytes, 3), 3);
    EXPECT_EQ(armour_output(f, "Zm9v\r\n", 6), 6);
    EXPECT_EQ(armour_output(f, "", 0), 0);
    std::fclose(f);
    EXPECT_EQ(std::string(text, size), std::string("\0\1\xff" "Zm9v\r\n", 9));
    std::free(text);
}

TEST(ArmourOutput, ShortWriteSetsTheIoErrorAndFails)
{
    std::FILE *f = std::fopen("/dev/full", "wb");
    ASSERT_NE(f, nullptr);
    // Unbuffered, the write to /dev/full fails inside armour_output rather than later at fclose.
    // Clearing the error code first proves that armour_output set it.
    std::setvbuf(f, nullptr, _IONBF, 0);
    PORT_SetError(0);
    EXPECT_EQ(armour_output(f, "Zm9v", 4), -1);
    EXPECT_EQ(PORT_GetError(), SEC_ERROR_IO);
    std::fclose(f);
}

} // namespace
