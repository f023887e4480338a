// The size-argument reader: bases, suffixes, malformed text, negative numbers.
#include <gtest/gtest.h>

#include "size_arg.h"

namespace {

TEST(SizeArg, ReadsDecimalHexadecimalAndOctal)
{
    EXPECT_EQ(parse_size("4096"), 4096u);
    EXPECT_EQ(parse_size("0x800"), 2048u);
    EXPECT_EQ(parse_size("0X1f"), 31u);
    EXPECT_EQ(parse_size("010"), 8u);
    EXPECT_EQ(parse_size("0"), 0u);
    EXPECT_EQ(parse_size("  +512"), 512u); // leading blanks and a sign are part of a number
}

TEST(SizeArg, ScalesByLowerCaseSuffix)
{
    EXPECT_EQ(parse_size("64k"), 65536u);
    EXPECT_EQ(parse_size("1m"), 1048576u);
    EXPECT_EQ(parse_size("10m"), 10485760u);
    EXPECT_EQ(parse_size("2g"), 2147483648u);
    EXPECT_EQ(parse_size("0x10k"), 16384u);
    EXPECT_EQ(parse_size("0k"), 0u);
}

TEST(SizeArg, MalformedTextReadsAsZero)
{
    EXPECT_EQ(parse_size(""), 0u);
    EXPECT_EQ(parse_size("x"), 0u);
    EXPECT_EQ(parse_size("k"), 0u);
    EXPECT_EQ(parse_size("4K"), 0u);  // upper case is no suffix
    EXPECT_EQ(parse_size("4kb"), 0u); // nothing may follow the suffix
    EXPECT_EQ(parse_size("4 k"), 0u);
    EXPECT_EQ(parse_size("4t"), 0u);
    EXPECT_EQ(parse_size("09"), 0u); // octal stops at 9, which is then trailing junk
    EXPECT_EQ(parse_size("12 "), 0u);
}

TEST(SizeArg, NegativeNumbersWrapToTwosComplement)
{
    EXPECT_EQ(parse_size("-1"), 18446744073709551615u);
    EXPECT_EQ(parse_size("-4096"), 18446744073709547520u);
    EXPECT_EQ(parse_size("-1k"), 18446744073709550592u); // (2^64 - 1) * 1024 mod 2^64
}

TEST(SizeArg, LargeValuesWrapInsteadOfOverflowing)
{
    // strtoll saturates, and the suffix shift wraps modulo 2^64.
    EXPECT_EQ(parse_size("99999999999999999999"), 9223372036854775807u);
    EXPECT_EQ(parse_size("17179869184g"), 0u); // 2^34 * 2^30 = 2^64
    EXPECT_EQ(parse_size("17179869185g"), 1073741824u); // (2^34 + 1) * 2^30 mod 2^64
}

} // namespace
