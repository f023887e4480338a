// dearmor's line filter: what part of a piece of input is Base64 text.
#include <string>

#include <gtest/gtest.h>

#include "line_filter.h"

namespace {

std::size_t usable(const std::string &piece) { return usable_length(piece.data(), piece.size()); }

TEST(LineFilter, KeepsBase64TextUpToTheLineEnd)
{
    EXPECT_EQ(usable("Zm9vYmFy\n"), 8u);
    EXPECT_EQ(usable("Zm9vYmFy\r\n"), 8u);
    EXPECT_EQ(usable("Zm9vYmFy"), 8u);
    EXPECT_EQ(usable("AZaz09+/==\n"), 10u);
    EXPECT_EQ(usable("Zm9v\rYmFy\n"), 4u);
    EXPECT_EQ(usable(std::string("Zm9v\0 junk", 10)), 4u);
}

TEST(LineFilter, DropsLinesWithAnyOtherCharacterBeforeTheEnd)
{
    for (const char *piece : {"", "\n", "\r\n", " Zm9v\n", "\tZm9v\n", "Zm9v \n", "-----BEGIN X-----\n", "Zm_9\n",
                              "Zm9v\xc3\xa9\n", "Zm9v\x80\n", "Zm9v\xff"})
        EXPECT_EQ(usable(piece), 0u) << piece;
}

TEST(LineFilter, LooksOnlyAtTheFirstLineEnd)
{
    EXPECT_EQ(usable("Zm9v\n not base64 at all"), 4u);
    EXPECT_EQ(usable("Zm9v\r$$$\n"), 4u);
}

TEST(LineFilter, EveryOneOfTheSixtyFiveCharactersCounts)
{
    // A line end or any character outside the set, in first place, leaves nothing.
    for (int c = 0; c < 256; c++) {
        const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '+' || c == '/' || c == '=';
        const char piece[] = {static_cast<char>(c), 'A', '\n'};
        EXPECT_EQ(usable_length(piece, 3), base64 ? 2u : 0u) << "character " << c;
    }
}

TEST(LineFilter, StopsAtTheEndOfThePiece)
{
    EXPECT_EQ(usable_length("Zm9vYmFy", 4), 4u);
}

} // namespace
