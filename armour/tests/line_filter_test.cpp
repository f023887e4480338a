// dearmor's line filter: what part of a piece of input is Base64 text.
#include <random>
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

// Four characters are tested at a time: a line end or a stray character at
// any place within such a group must still count.
TEST(LineFilter, AgreesWithACharacterByCharacterWalk)
{
    const std::string mix = std::string("AZ9+/=", 6) + std::string("\r\n\0 -\xc3", 6);
    std::mt19937 gen(1);
    for (int round = 0; round < 20000; round++) {
        std::string piece(gen() % 14, 'A');
        for (char &c : piece)
            c = gen() % 3 ? 'Q' : mix[gen() % mix.size()];
        std::size_t expected = 0;
        while (expected < piece.size() && std::string("\r\n\0", 3).find(piece[expected]) == std::string::npos)
            expected++;
        for (std::size_t i = 0; i < expected; i++)
            if (mix.find(piece[i]) >= 6 && piece[i] != 'Q')
                expected = 0;
        EXPECT_EQ(usable(piece), expected) << testing::PrintToString(piece);
    }
}

TEST(LineFilter, StopsAtTheEndOfThePiece)
{
    EXPECT_EQ(usable_length("Zm9vYmFy", 4), 4u);
}

} // namespace
