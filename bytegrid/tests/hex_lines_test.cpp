// The line dumper and the positional decoder, on memory.
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "hex_lines.h"

namespace {

using hexlines::DecodeState;

// The four groupings in order: a space after every pair, then after every 2, 4 and 8 pairs.
constexpr unsigned all_masks[] = {hexlines::mask_by_8_bits, hexlines::mask_by_16_bits, hexlines::mask_by_32_bits,
                                  hexlines::mask_by_64_bits};

// The 25 sample bytes: "Hello, world!\n", 0x7C to 0x83, then 0xA0, 0xE9, 0xFF.
const std::string sample = "Hello, world!\n\x7c\x7d\x7e\x7f\x80\x81\x82\x83\xa0\xe9\xff";

// Formats one line into a buffer of max_line_length and keeps only the length dump_line returns,
// newline included.
std::string line_of(std::uint64_t address, const std::string &bytes, unsigned mask, bool wide = false)
{
    char out[hexlines::max_line_length];
    std::size_t n = hexlines::dump_line(out, address, reinterpret_cast<const unsigned char *>(bytes.data()),
                                        bytes.size(), mask, wide);
    return std::string(out, n);
}

// The whole dump of data, as the program writes it.
std::string dump_of(const std::string &data, unsigned mask)
{
    // Addresses start at 0 and step by 16, as for one input file; the last substr may be shorter
    // than 16.
    std::string text;
    for (std::size_t at = 0; at < data.size(); at += 16)
        text += line_of(at, data.substr(at, 16), mask);
    return text;
}

// Decode text handed over in pieces of the given sizes (cycled).
std::string decode_in_pieces(const std::string &text, unsigned mask, const std::vector<std::size_t> &sizes)
{
    // st carries over between calls, so a pair, group space or skipped column may be split across
    // pieces. Every size must be above zero: a zero piece leaves at unchanged.
    DecodeState st{};
    std::string out;
    // text.size() / 2 + 1 bytes covers the n / 2 + 1 room any piece asks for, so one buffer serves
    // every call.
    std::vector<unsigned char> buf(text.size() / 2 + 1);
    // k cycles through sizes; the last piece is cut to what text has left.
    for (std::size_t at = 0, k = 0; at < text.size(); k++) {
        std::size_t n = std::min(sizes[k % sizes.size()], text.size() - at);
        std::size_t m = hexlines::decode_block(st, mask, text.data() + at, n, buf.data());
        out.append(reinterpret_cast<const char *>(buf.data()), m);
        at += n;
    }
    return out;
}

// One piece one longer than text, cut by min to the whole text. Empty text makes no call and gives
// empty output.
std::string decode(const std::string &text, unsigned mask) { return decode_in_pieces(text, mask, {text.size() + 1}); }

// The decoder's arithmetic, kept as int: 'a' gives 0x61 - 0x57 = 10, and 'A' gives -22. The & 0xff
// below folds the sum into a byte.
int digit_value(unsigned char c) { return c >= '0' && c <= '9' ? c - 0x30 : c - 0x57; }

// The decoding steps taken literally, a character at a time: the model the
// block decoder must agree with on any text at all.
std::string decode_model(const std::string &text, unsigned mask)
{
    std::string out;
    std::size_t at = 0;
    // Gives the next character as unsigned, or false at the end of text, which ends the model
    // wherever it stands.
    auto next = [&](int &c) {
        if (at == text.size())
            return false;
        c = static_cast<unsigned char>(text[at++]);
        return true;
    };
    int c = 0;
    for (;;) {
        // Skip the address: everything up to and including the first space.
        do
            if (!next(c))
                return out;
        while (c != ' ');
        for (unsigned i = 0; i < 16; i++) {
            int first;
            if (!next(first))
                return out;
            // A blank where a first digit should be ends this line's pairs; c keeps the space, so
            // the text column is skipped below.
            if (first == ' ') {
                c = first;
                break;
            }
            if (!next(c))
                return out;
            // For example '4' then 'A' gives (64 - 22) & 0xff = 42.
            out += static_cast<char>((16 * digit_value(static_cast<unsigned char>(first)) + digit_value(static_cast<unsigned char>(c))) & 0xff);
            // After a group's last pair one more character is read unseen. Because 15 & mask ==
            // mask for every mask, the 16th pair always reads one, so c ends as the last character
            // of the pair area.
            if ((i & mask) == mask && !next(c))
                return out;
        }
        // When that last character was already the newline, nothing is skipped and the next line
        // starts at its address.
        while (c != '\n')
            if (!next(c))
                return out;
    }
}

TEST(DumpLine, PrintsTheSampleLinesInEveryGrouping)
{
    // 16-bit groups over two lines, the second with 9 bytes.
    EXPECT_EQ(line_of(0, sample.substr(0, 16), hexlines::mask_by_16_bits),
              "00000000: 4865 6c6c 6f2c 2077 6f72 6c64 210a 7c7d  Hello, world!.|}\n");
    EXPECT_EQ(line_of(16, sample.substr(16), hexlines::mask_by_16_bits),
              "00000010: 7e7f 8081 8283 a0e9 ff                   ~........\n");
    EXPECT_EQ(line_of(0, sample.substr(0, 16), hexlines::mask_by_8_bits),
              "00000000: 48 65 6c 6c 6f 2c 20 77 6f 72 6c 64 21 0a 7c 7d  Hello, world!.|}\n");
    EXPECT_EQ(line_of(0, sample.substr(0, 16), hexlines::mask_by_32_bits),
              "00000000: 48656c6c 6f2c2077 6f726c64 210a7c7d  Hello, world!.|}\n");
    EXPECT_EQ(line_of(0, sample.substr(0, 16), hexlines::mask_by_64_bits),
              "00000000: 48656c6c6f2c2077 6f726c64210a7c7d  Hello, world!.|}\n");
}

TEST(DumpLine, FullLinesHaveTheirFixedWidthAndTextColumn)
{
    // To the text column: mask 0 is 10 + 48 + 1 = 59, mask 1 is 10 + 40 + 1 = 51, mask 3 is 10 +
    // 36 + 1 = 47, and mask 7 is 10 + 34 + 1 = 45. Each length is 16 more, newline excluded.
    const struct {
        unsigned mask;
        std::size_t length, text_at;
    } widths[] = {{0, 75, 59}, {1, 67, 51}, {3, 63, 47}, {7, 61, 45}};
    const std::string bytes = "ABCDEFGHIJKLMNOP";
    for (const auto &w : widths) {
        std::string line = line_of(0x30, bytes, w.mask);
        EXPECT_EQ(line.size(), w.length + 1) << "mask " << w.mask;
        EXPECT_EQ(line.substr(w.text_at), "ABCDEFGHIJKLMNOP\n") << "mask " << w.mask;
        // A short line keeps the text column where a full one has it.
        EXPECT_EQ(line_of(0x30, "AB", w.mask).substr(w.text_at), "AB\n") << "mask " << w.mask;
    }
}

TEST(DumpLine, ShowsOnlyPrintableBytesAndWideOnesWhenAsked)
{
    std::string all(256, '\0');
    for (int c = 0; c < 256; c++)
        all[c] = static_cast<char>(c);
    std::string narrow, wide;
    for (std::size_t at = 0; at < 256; at += 16) {
        // Column 51 is where a full 16-bit-grouped line's text starts.
        narrow += line_of(0, all.substr(at, 16), 1).substr(51, 16);
        wide += line_of(0, all.substr(at, 16), 1, true).substr(51, 16);
    }
    std::string printable;
    for (int c = 0x20; c <= 0x7e; c++)
        printable += static_cast<char>(c);
    const std::string dots32(32, '.');
    // 0x00 to 0x1F are dots and 0x20 to 0x7E show. 0x7F and 0x80 to 0x9F are dots, and 0xA0 to
    // 0xFF are dots unless wide.
    EXPECT_EQ(narrow, dots32 + printable + "." + dots32 + std::string(96, '.'));
    EXPECT_EQ(wide, dots32 + printable + "." + dots32 + all.substr(0xa0));
}

TEST(DumpLine, AddressKeepsEightDigitsAndGrowsPastThem)
{
    EXPECT_EQ(line_of(0xfffffff0, "A", 1).substr(0, 10), "fffffff0: ");
    EXPECT_EQ(line_of(0x100000000, "A", 1).substr(0, 11), "100000000: ");
    EXPECT_EQ(line_of(0xfedcba9876543210, "A", 1).substr(0, 18), "fedcba9876543210: ");
    // The longest line: 16 + 2 + 48 + 1 + 16 + 1 = 84, max_line_length.
    EXPECT_EQ(line_of(0xfedcba9876543210, std::string(16, 'x'), 0).size(), 84u);
}

TEST(DecodeBlock, StopsAtTheFirstBlankOfAShortLine)
{
    EXPECT_EQ(decode("00000010: 7e7f 8081 8283 a0e9 ff                   ~........\n", 1),
              "\x7e\x7f\x80\x81\x82\x83\xa0\xe9\xff");
}

TEST(DecodeBlock, ReproducesEveryLengthInEveryGrouping)
{
    for (unsigned mask : all_masks)
        for (std::size_t length : {0, 1, 15, 16, 17, 31, 32, 33, 255, 1000}) {
            std::string data;
            std::mt19937 gen(static_cast<unsigned>(length * 8 + mask));
            for (std::size_t k = 0; k < length; k++)
                data += static_cast<char>(gen() & 0xff);
            const std::string text = dump_of(data, mask);
            EXPECT_EQ(decode(text, mask), data) << "mask " << mask << ", " << length << " bytes";
            // A line split anywhere between two blocks decodes the same.
            EXPECT_EQ(decode_in_pieces(text, mask, {1}), data) << "mask " << mask << ", " << length;
            // Piece size 1 keeps to the character-at-a-time path, and the cycled sizes cut lines
            // in many places. The whole-text decode above takes the whole-line path wherever a
            // line's pairs are all at hand.
            EXPECT_EQ(decode_in_pieces(text, mask, {7, 50, 3, 68}), data) << "mask " << mask << ", " << length;
        }
}

TEST(DecodeBlock, TakesPairsByPositionNotByMeaning)
{
    // Uppercase and other characters keep their arithmetic value; a newline can be a first digit.
    EXPECT_EQ(decode("x: 4A\n", 0), std::string(1, static_cast<char>((16 * 4 + ('A' - 0x57)) & 0xff)));
    // After the group space, '\n' counts as a first digit: 16 * (10 - 0x57) + 2 = -1230, and &
    // 0xff gives 50.
    EXPECT_EQ(decode("x: 41 \n2", 0), "A" + std::string(1, static_cast<char>((16 * ('\n' - 0x57) + 2) & 0xff)));
    // A line without a space is skipped together with the next one's address.
    EXPECT_EQ(decode("no-space\nx: 41  A\n", 1), "A");
    // Dumped with one grouping, decoded with another: the pairs fall out of step.
    const std::string text = dump_of("ABCDEFGHIJKLMNOPQR", hexlines::mask_by_32_bits);
    // 18 bytes in 32-bit groups: one full line and a two-byte one.
    EXPECT_EQ(decode(text, hexlines::mask_by_32_bits), "ABCDEFGHIJKLMNOPQR");
    // With mask 1 the decoder treats a digit after every second pair as a group space, so bytes
    // are shifted or lost.
    EXPECT_NE(decode(text, hexlines::mask_by_16_bits), "ABCDEFGHIJKLMNOPQR");
}

TEST(DecodeBlock, EndsOfInputKeepWholePairsOnly)
{
    // 4142 then 43 give A, B and C; the text simply ends where blanks would follow.
    EXPECT_EQ(decode("00000000: 4142 43", 1), "ABC");  // no newline at the end
    EXPECT_EQ(decode("00000000: 4142 434", 1), "ABC"); // the half pair is dropped
    // No space after the address, so the decoder never leaves its address-skipping step.
    EXPECT_EQ(decode("00000000:", 1), "");
}

TEST(DecodeBlock, AgreesWithTheStepsOnHostileText)
{
    // Spaces and newlines appear twice to raise their odds, beside digits, uppercase letters, ':',
    // 'x' and a byte above 0x7F. sizeof minus 1 leaves out the terminating NUL.
    const char alphabet[] = "  \n\n0123456789abcdefAF:x\xff";
    for (unsigned mask : all_masks)
        for (unsigned seed = 0; seed < 200; seed++) {
            std::mt19937 gen(seed * 4 + mask);
            std::string text;
            // 0 to 399 characters.
            std::size_t length = gen() % 400;
            for (std::size_t k = 0; k < length; k++)
                text += alphabet[gen() % (sizeof alphabet - 1)];
            const std::string expected = decode_model(text, mask);
            ASSERT_EQ(decode(text, mask), expected) << "mask " << mask << ", seed " << seed;
            // One piece size per seed, 1 to 60.
            ASSERT_EQ(decode_in_pieces(text, mask, {1 + gen() % 60}), expected) << "mask " << mask << ", seed " << seed;

            // A real dump with a few characters changed: the whole-line path meets damage.
            std::string damaged = dump_of(std::string(gen() % 200, 'q'), mask);
            // Up to four characters replaced; an empty dump (0 bytes) is left as it is.
            for (int k = 0; k < 4 && !damaged.empty(); k++)
                damaged[gen() % damaged.size()] = alphabet[gen() % (sizeof alphabet - 1)];
            ASSERT_EQ(decode(damaged, mask), decode_model(damaged, mask)) << "mask " << mask << ", seed " << seed;
        }
}

} // namespace
