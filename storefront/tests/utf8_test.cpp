// The exported UTF-8 routines: encoder, decoder, validator and control-character finder.
#include <array>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utf8.h"

namespace {

// Each int is cast to char, so values 0x80 to 0xFF become the raw bytes the routines under test
// read. A zero byte is kept like any other.
std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s.push_back(static_cast<char>(b));
    return s;
}

// A six-byte buffer holds the longest form encode_utf8 writes. A negative return becomes the
// marker "refused", which no encoding equals, so a refusal can never pass for output.
std::string encoded(std::uint64_t u)
{
    char out[6];
    int n = encode_utf8(u, out);
    return n < 0 ? "refused" : std::string(out, n);
}

// Both pass the string's full size, so embedded zero bytes count as content and are not a
// terminator.
int decoded(const std::string &s) { return decode_utf8(s.data(), static_cast<int>(s.size())); }
int checked(const std::string &s) { return check_utf8(s.data(), static_cast<int>(s.size())); }

// Values sit at each edge of the encoder's length table: 0x7FF is the last two-byte value and
// 0x800 the first three-byte one. Worked: 0xE9 shifted right by 6 is 0x3, and 0xC0|0x3 = 0xC3; its
// low six bits are 0x29, and 0x80|0x29 = 0xA9. The 0x110000 and 0xD800 cases show the encoder also
// writes values beyond Unicode and surrogates.
TEST(EncodeUtf8, WritesOneToSixBytesForAnyThirtyOneBitValue)
{
    EXPECT_EQ(encoded(0x41), "A");
    EXPECT_EQ(encoded(0), bytes({0}));
    EXPECT_EQ(encoded(0xE9), bytes({0xC3, 0xA9}));
    EXPECT_EQ(encoded(0x7FF), bytes({0xDF, 0xBF}));
    EXPECT_EQ(encoded(0x800), bytes({0xE0, 0xA0, 0x80}));
    EXPECT_EQ(encoded(0x20AC), bytes({0xE2, 0x82, 0xAC}));
    EXPECT_EQ(encoded(0xFFFF), bytes({0xEF, 0xBF, 0xBF}));
    EXPECT_EQ(encoded(0x1F600), bytes({0xF0, 0x9F, 0x98, 0x80}));
    EXPECT_EQ(encoded(0x10FFFF), bytes({0xF4, 0x8F, 0xBF, 0xBF}));
    EXPECT_EQ(encoded(0x110000), bytes({0xF4, 0x90, 0x80, 0x80}));
    EXPECT_EQ(encoded(0x200000), bytes({0xF8, 0x88, 0x80, 0x80, 0x80}));
    EXPECT_EQ(encoded(0x4000000), bytes({0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}));
    EXPECT_EQ(encoded(0x7FFFFFFF), bytes({0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}));
    EXPECT_EQ(encoded(0xD800), bytes({0xED, 0xA0, 0x80}));
}

TEST(EncodeUtf8, RefusesValuesAboveThirtyOneBitsWithoutWriting)
{
    // Each value exceeds 0x7FFFFFFF, the last row's max. encode_utf8 falls through to -1 before
    // writing, which the untouched 'x' bytes confirm.
    for (std::uint64_t u : {0x80000000ull, 0xFFFFFFFFull, 0x100000000ull, ~0ull}) {
        char out[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
        EXPECT_EQ(encode_utf8(u, out), -1);
        EXPECT_EQ(std::string(out, 6), "xxxxxx");
    }
}

// n must equal the count of leading ones in the lead byte. "AB" announces none but has n=2. The
// euro sign given n=2 or n=4 mismatches its three. 0x80 0x80 announces one. 0xC3 0x41 fails the
// continuation test. An n of zero or below returns -1 before p is read.
TEST(DecodeUtf8, TakesExactlyTheAnnouncedLength)
{
    EXPECT_EQ(decoded(bytes({0xC3, 0xA9})), 0xE9);
    EXPECT_EQ(decoded(bytes({0xE2, 0x82, 0xAC})), 0x20AC);
    EXPECT_EQ(decoded(bytes({0xF0, 0x9F, 0x98, 0x80})), 0x1F600);
    EXPECT_EQ(decoded("A"), 0x41);
    EXPECT_EQ(decoded(bytes({0})), 0);
    EXPECT_EQ(decoded("AB"), -1);
    EXPECT_EQ(decode_utf8("\xE2\x82\xAC", 2), -1);
    EXPECT_EQ(decode_utf8("\xE2\x82\xAC\x80", 4), -1);
    EXPECT_EQ(decoded(bytes({0x80, 0x80})), -1);
    EXPECT_EQ(decoded(bytes({0x80})), -1);
    EXPECT_EQ(decoded(bytes({0xC3, 0x41})), -1);
    EXPECT_EQ(decode_utf8("A", 0), -1);
    EXPECT_EQ(decode_utf8("A", -5), -1);
}

// Worked: 0xC0 0x80 masks the lead with 0xFF>>2 and adds a zero continuation, giving 0, accepted
// though overlong. 0xED 0xA0 0x80 gives (0xD<<12)|(0x20<<6) = 0xD800, a surrogate, so it is
// refused. 0xED 0x9F 0xBF gives 0xD7FF, just below that range.
TEST(DecodeUtf8, AcceptsOverlongAndLongFormsButNotSurrogatesOrFffeFfff)
{
    EXPECT_EQ(decoded(bytes({0xC0, 0x80})), 0);
    EXPECT_EQ(decoded(bytes({0xE0, 0x80, 0x80})), 0);
    EXPECT_EQ(decoded(bytes({0xF4, 0x90, 0x80, 0x80})), 0x110000);
    EXPECT_EQ(decoded(bytes({0xF7, 0xBF, 0xBF, 0xBF})), 0x1FFFFF);
    EXPECT_EQ(decoded(bytes({0xF8, 0x88, 0x80, 0x80, 0x80})), 0x200000);
    EXPECT_EQ(decoded(bytes({0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF})), 0x7FFFFFFF);
    EXPECT_EQ(decoded(bytes({0xED, 0xA0, 0x80})), -1);
    EXPECT_EQ(decoded(bytes({0xED, 0xBF, 0xBF})), -1);
    EXPECT_EQ(decoded(bytes({0xEF, 0xBF, 0xBE})), -1);
    EXPECT_EQ(decoded(bytes({0xEF, 0xBF, 0xBF})), -1);
    EXPECT_EQ(decoded(bytes({0xED, 0x9F, 0xBF})), 0xD7FF);
}

// FE and FF have seven and eight leading ones. With matching lengths the k == n test passes but n
// > 6 refuses; with length 2, k != n refuses.
TEST(DecodeUtf8, RefusesFeAndFfLeads)
{
    EXPECT_EQ(decoded(bytes({0xFE, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80})), -1);
    EXPECT_EQ(decoded(bytes({0xFF, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80})), -1);
    EXPECT_EQ(decoded(bytes({0xFE, 0x80})), -1);
}

TEST(EncodeDecode, AgreeOnEveryValueTheDecoderAccepts)
{
    // The fixed seed gives the same values on every run.
    std::mt19937_64 gen(7);
    std::vector<std::uint64_t> values = {0, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFD,
                                         0x10000, 0x10FFFF, 0x1FFFFF, 0x3FFFFFF, 0x7FFFFFFF};
    for (int i = 0; i < 20000; i++)
        values.push_back(gen() >> (33 + gen() % 31));
    for (std::uint64_t u : values) {
        std::string s = encoded(u);
        // This mirrors decode_utf8's final test. Every other value round-trips, because the
        // encoder picks the first row that fits, which is the shortest form.
        bool refused = u == 0xFFFE || u == 0xFFFF || (u >= 0xD800 && u <= 0xDFFF);
        EXPECT_EQ(decoded(s), refused ? -1 : static_cast<int>(u)) << std::hex << u;
    }
}

// The result is one past the offset of the first sequence not in the valid table. 'a','b',C3
// A9,'x' then E2 82 at offset 5 needs three bytes but has two, giving 6. F4 90 exceeds F4's
// second-byte range 80..8F, giving 1. EF BF BF is accepted here though decode_utf8 refuses it. In
// E1 80 41 the bad third byte still reports the lead's position.
TEST(CheckUtf8, FindsTheFirstIllFormedSequence)
{
    EXPECT_EQ(check_utf8("", 0), 0);
    EXPECT_EQ(check_utf8(nullptr, 0), 0);
    EXPECT_EQ(checked("plain ASCII text"), 0);
    EXPECT_EQ(checked(bytes({0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80})), 0);
    EXPECT_EQ(checked(bytes({'a', 'b', 0xC3, 0xA9, 'x', 0xE2, 0x82})), 6);
    EXPECT_EQ(checked(bytes({'a', 0xC0, 0x80})), 2);
    EXPECT_EQ(checked(bytes({'a', 'b', 0xED, 0xA0, 0x80})), 3);
    EXPECT_EQ(checked(bytes({0xF4, 0x90, 0x80, 0x80})), 1);
    EXPECT_EQ(checked(bytes({'a', 'b', 'c', 0xFF})), 4);
    EXPECT_EQ(checked(bytes({0xEF, 0xBF, 0xBF})), 0);
    EXPECT_EQ(checked(bytes({'a', 0, 'b'})), 0);
    EXPECT_EQ(checked(bytes({0xE0, 0x9F, 0xBF})), 1);
    EXPECT_EQ(checked(bytes({0xF0, 0x8F, 0xBF, 0xBF})), 1);
    EXPECT_EQ(checked(bytes({0xF4, 0x8F, 0xBF, 0xBF, 0xC2})), 5);
    EXPECT_EQ(checked(bytes({0xE1, 0x80, 0x41})), 1);
}

TEST(CheckUtf8, NegativeLengthIsAnEmptyBuffer)
{
    // With len -1 the loop condition pos < len is false at once, so nothing is read.
    EXPECT_EQ(check_utf8("\xFF", -1), 0);
}

TEST(CheckUtf8, ReadsNoFurtherThanItsLength)
{
    // The lead byte announces three bytes, but only one is counted.
    std::string s = bytes({0xE2, 0x82, 0xAC});
    // sequence_length compares the row's length with the bytes left before reading past the lead,
    // so the lead is reported and bytes past len are never touched.
    EXPECT_EQ(check_utf8(s.data(), 1), 1);
    EXPECT_EQ(check_utf8(s.data(), 2), 1);
    EXPECT_EQ(check_utf8(s.data(), 3), 0);
}

// The validator against glibc's iconv, an independent strict UTF-8 decoder:
// 0 when iconv takes everything, else one past the offset where it stopped.
int iconv_verdict(iconv_t cd, const std::string &s)
{
    // Null input resets the descriptor's conversion state, so nothing left over from one case
    // affects the next.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *in = const_cast<char *>(s.data());
    std::size_t left = s.size();
    // The output room exceeds four bytes per input byte, enough for UTF-32 output, so running out
    // of room is not what stops the conversion.
    std::vector<char> out(s.size() * 4 + 16);
    char *o = out.data();
    std::size_t room = out.size();
    // On error iconv returns (size_t)-1 and leaves in at the first byte it could not convert;
    // adding one matches check_utf8's convention.
    if (iconv(cd, &in, &left, &o, &room) != static_cast<std::size_t>(-1))
        return 0;
    return static_cast<int>(in - s.data()) + 1;
}

TEST(CheckUtf8, AgreesWithAStrictDecoderOnRandomAndCraftedBytes)
{
    iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
    // iconv_open reports failure as (iconv_t)-1.
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::mt19937 gen(42);
    std::vector<std::string> cases;
    // Every lead byte followed by every interesting second byte.
    const std::array<int, 12> seconds = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xF5, 0xFF};
    for (int lead = 0; lead < 256; lead++)
        for (int second : seconds) {
            // There are three shapes per byte pair: followed by continuations, cut short after two
            // bytes, and embedded between 'x' and 'y', so errors are checked at offsets 0 and 1.
            cases.push_back(bytes({lead, second, 0x80, 0x80}));
            cases.push_back(bytes({lead, second}));
            cases.push_back(bytes({'x', lead, second, 0xBF, 0xBF, 'y'}));
        }
    // Random strings, biased towards bytes that make near-valid sequences.
    const std::array<int, 10> pool = {'a', 0x80, 0xBF, 0x9F, 0xA0, 0xC2, 0xE0, 0xED, 0xF0, 0xF4};
    for (int i = 0; i < 30000; i++) {
        std::string s;
        int len = static_cast<int>(gen() % 12);
        for (int j = 0; j < len; j++)
            s.push_back(static_cast<char>(gen() % 3 ? pool[gen() % pool.size()] : gen() & 0xFF));
        cases.push_back(s);
    }
    // Valid text of every length class.
    for (std::uint64_t u = 0; u < 0x110000; u += 97) {
        // Surrogates are skipped because the encoder writes them as ill-formed sequences, and this
        // group is meant to be valid text.
        if (u >= 0xD800 && u <= 0xDFFF)
            continue;
        // u/3 usually falls in a shorter class, so sequences of different lengths sit next to each
        // other after "ab".
        cases.push_back("ab" + encoded(u) + encoded(u / 3));
    }
    for (const std::string &s : cases)
        ASSERT_EQ(checked(s), iconv_verdict(cd, s)) << testing::PrintToString(s);
    iconv_close(cd);
}

TEST(ControlCharacters, AreOneToThirtyOneAndDelAndAllNegatives)
{
    // The c != 0 test excludes zero, every negative satisfies c <= 31, and 128 to 255 are not
    // matched.
    EXPECT_EQ(is_control_character(0), 0);
    EXPECT_EQ(is_control_character(1), 1);
    EXPECT_EQ(is_control_character(9), 1);
    EXPECT_EQ(is_control_character(10), 1);
    EXPECT_EQ(is_control_character(31), 1);
    EXPECT_EQ(is_control_character(32), 0);
    EXPECT_EQ(is_control_character(126), 0);
    EXPECT_EQ(is_control_character(127), 1);
    EXPECT_EQ(is_control_character(128), 0);
    EXPECT_EQ(is_control_character(255), 0);
    EXPECT_EQ(is_control_character(-1), 1);
    EXPECT_EQ(is_control_character(-2147483647 - 1), 1);
}

TEST(ControlCharacters, FinderGivesTheFirstControlByteByPosition)
{
    EXPECT_EQ(check_for_control_characters("ab\tc", 4), 3);
    EXPECT_EQ(check_for_control_characters("abc", 3), 0);
    EXPECT_EQ(check_for_control_characters("\t", 0), 0);
    EXPECT_EQ(check_for_control_characters("\t", -3), 0);
    // The bytes 194 and 133 are both outside the control range, so U+0085 is not reported.
    EXPECT_EQ(check_for_control_characters("\xC2\x85", 2), 0);
    // The zero byte is skipped and DEL at offset 3 gives 4.
    EXPECT_EQ(check_for_control_characters("a\0b\x7f", 4), 4);
    // A length of 2 leaves the newline outside the buffer.
    EXPECT_EQ(check_for_control_characters("ab\n", 2), 0);
}

TEST(StringForms, StopAtTheTerminatingZero)
{
    EXPECT_EQ(check_utf8_cstr(""), 0);
    EXPECT_EQ(check_for_control_characters_cstr(""), 0);
    EXPECT_EQ(check_utf8_cstr("caf\xC3\xA9"), 0);
    // strlen stops at the terminator, so the buffer is four bytes and the cut-short C3 at offset 3
    // gives 4.
    EXPECT_EQ(check_utf8_cstr("caf\xC3"), 4);
    EXPECT_EQ(check_for_control_characters_cstr("line\r\n"), 5);
    EXPECT_EQ(check_for_control_characters_cstr("tidy"), 0);
}

} // namespace
