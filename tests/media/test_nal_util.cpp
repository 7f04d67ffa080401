/*
 * Tests the NAL-unit helpers: the start code search, the one-step unit splitter,
 * emulation-prevention removal, RBSP extraction, the first-header type readers, the NAL_ITER walk
 * over Annex B and length-prefixed access units, and key-frame detection. Each helper gets a table
 * of hand-built byte cases. The search, the splitter and the iterator are also run on random
 * zero-rich buffers and checked against plain byte-by-byte references defined here. Iterator tests
 * go through walk(), which turns units into buffer offsets and checks that the walk stays ended
 * once it has ended. Random generators use fixed seeds, so a failing round repeats exactly.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/media_types.h"
#include "media/frame_key.h"
#include "media/nal_util.h"
#include "tests/media/ps_test_util.h"

using pstest::Bytes;

namespace {

// Byte-by-byte reference for nal_find_startcode.
const uint8_t* ref_find_startcode(const uint8_t* p, const uint8_t* end)
{
    // The loop needs three bytes from q, so fewer than three remaining bytes, including an empty
    // range, fall through to end.
    for (const uint8_t* q = p; end - q >= 3; q++) {
        if (q[0] == 0 && q[1] == 0 && q[2] == 1) {
            // A zero just before 00 00 01 makes it a 4-byte start code, and the result moves back
            // one byte, but never before p. From offset 1 of 00 00 00 01 the match is at q == p,
            // so 1 is returned. Only one zero is taken: in 65 00 00 00 00 00 01 the result is
            // offset 3.
            return (q > p && q[-1] == 0) ? q - 1 : q;
        }
    }
    return end;
}

struct FindCase {
    const char* name;
    Bytes data;
    // Offset where the search begins; it may equal data.size().
    size_t from;
    size_t expect;  // offset of the result; data.size() means end
};

TEST(NalFindStartcode, Table)
{
    // Each row gives the expected result as an offset, so data.size() stands for the end pointer,
    // as in the rows with no full start code.
    const FindCase cases[] = {
        {"empty", {}, 0, 0},
        {"two bytes", {0, 0}, 0, 2},
        {"no start code", {0, 0, 2, 0, 0, 0, 0}, 0, 7},
        {"3-byte at start", {0, 0, 1, 0x65}, 0, 0},
        {"4-byte at start", {0, 0, 0, 1, 0x65}, 0, 0},
        {"4-byte, zero before p not taken", {0, 0, 0, 1, 0x65}, 1, 1},
        {"3-byte in the middle", {0x65, 0x88, 0, 0, 1, 0x41}, 0, 2},
        {"4-byte in the middle", {0x65, 0x88, 0, 0, 0, 1, 0x41}, 0, 2},
        {"long zero run", {0x65, 0, 0, 0, 0, 0, 1}, 0, 3},
        {"start code ending at end", {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0, 0, 1}, 0, 7},
        {"cut start code at end", {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0, 0}, 0, 10},
    };
    for (const FindCase& c : cases) {
        const uint8_t* base = c.data.data();
        const uint8_t* end = base + c.data.size();
        EXPECT_EQ(nal_find_startcode(base + c.from, end), base + c.expect) << c.name;
    }
}

// The word-at-a-time search must agree with the byte-by-byte one at every
// alignment and on zero-rich data where the word test fires often.
TEST(NalFindStartcode, AgreesWithByteSearch)
{
    // Fixed seed: the same 20000 buffers come up on every run, and the round number in the message
    // points at the failing one.
    std::mt19937 rng(12345);
    // Zero makes up three of the eight entries, so zero runs and 00 00 01 patterns are common.
    const uint8_t alphabet[] = {0, 0, 0, 1, 2, 3, 0x65, 0xFF};
    uint8_t buf[96];
    for (int round = 0; round < 20000; round++) {
        // Lengths run from 0 to 95; lengths of 0 to 2 exercise the too-short paths.
        size_t len = rng() % sizeof(buf);
        for (size_t i = 0; i < len; i++) {
            buf[i] = alphabet[rng() % sizeof(alphabet)];
        }
        // from may equal len, which searches an empty range and must return end.
        size_t from = len ? rng() % (len + 1) : 0;
        const uint8_t* end = buf + len;
        // ASSERT_EQ stops at the first disagreement instead of reporting thousands of rounds.
        ASSERT_EQ(nal_find_startcode(buf + from, end), ref_find_startcode(buf + from, end))
            << "round " << round;
    }
}

// nal_next_unit reports the start code length in sc and the unit length, start code included, in
// unitLen. It returns the next start code, or NULL when the unit runs to the end of the buffer.
TEST(NalNextUnit, WalksMixedStartCodes)
{
    // [00 00 00 01 67 AA] [00 00 01 68 BB CC] [00 00 00 01 65]
    const Bytes d = {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0xCC, 0, 0, 0, 1, 0x65};
    struct Step {
        int sc;
        int unitLen;
        int next;  // offset of the returned pointer, -1 for NULL
    };
    // First step: sc 4 plus 67 AA gives unitLen 6 and the next unit at offset 6. The last unit has
    // 4 + 1 bytes and no successor.
    const Step steps[] = {{4, 6, 6}, {3, 6, 12}, {4, 5, -1}};

    const uint8_t* p = d.data();
    int left = (int)d.size();
    for (const Step& s : steps) {
        int sc = -1, unitLen = -1;
        const uint8_t* next = nal_next_unit(p, left, &sc, &unitLen);
        EXPECT_EQ(sc, s.sc);
        EXPECT_EQ(unitLen, s.unitLen);
        if (s.next < 0) {
            EXPECT_EQ(next, nullptr);
            break;
        }
        ASSERT_EQ(next, d.data() + s.next);
        // left shrinks by the bytes stepped over, so each call sees only the rest of the buffer.
        left -= (int)(next - p);
        p = next;
    }
}

TEST(NalNextUnit, EdgeCases)
{
    int sc = -1, unitLen = -1;

    // Without a leading start code sc is 0, and the unit is the bytes before the first start code:
    // 67 42 gives unitLen 2.
    const Bytes bare = {0x67, 0x42, 0, 0, 1, 0x68};
    EXPECT_EQ(nal_next_unit(bare.data(), (int)bare.size(), &sc, &unitLen), bare.data() + 2);
    EXPECT_EQ(sc, 0);
    EXPECT_EQ(unitLen, 2);

    // A start code with nothing after it is still one unit of 3 bytes with sc 3, and there is no
    // next unit.
    const Bytes lone = {0, 0, 1};
    EXPECT_EQ(nal_next_unit(lone.data(), 3, &sc, &unitLen), nullptr);
    EXPECT_EQ(sc, 3);
    EXPECT_EQ(unitLen, 3);

    // A zero length returns NULL with unitLen 0, and a NULL buffer returns NULL too.
    EXPECT_EQ(nal_next_unit(lone.data(), 0, &sc, &unitLen), nullptr);
    EXPECT_EQ(unitLen, 0);
    EXPECT_EQ(nal_next_unit(nullptr, 5, &sc, &unitLen), nullptr);
}

// On any data a walk advances every step and its units add up to the input.
TEST(NalNextUnit, WalkCoversRandomData)
{
    std::mt19937 rng(777);
    const uint8_t alphabet[] = {0, 0, 0, 1, 0x41, 0x65};
    uint8_t buf[64];
    for (int round = 0; round < 5000; round++) {
        // One is added, so len is never zero in this test.
        int len = 1 + (int)(rng() % sizeof(buf));
        for (int i = 0; i < len; i++) {
            buf[i] = alphabet[rng() % sizeof(alphabet)];
        }
        const uint8_t* p = buf;
        int left = len;
        int total = 0;
        // guard allows at most len + 1 calls; every step must advance at least one byte, so
        // needing more calls means the walk is stuck.
        for (int guard = 0; guard <= len; guard++) {
            int sc = 0, unitLen = 0;
            const uint8_t* next = nal_next_unit(p, left, &sc, &unitLen);
            // The start code is counted inside unitLen, so unitLen below sc would be an
            // inconsistent report.
            ASSERT_GE(unitLen, sc);
            total += unitLen;
            if (!next) {
                break;
            }
            ASSERT_GT(next, p);
            // The returned pointer must sit exactly unitLen bytes on, so consecutive units tile
            // the buffer with no gap or overlap.
            ASSERT_EQ(next - p, unitLen);
            left -= unitLen;
            p = next;
        }
        // All units, including the last one that returned NULL, add up to the whole input.
        ASSERT_EQ(total, len) << "round " << round;
    }
}

struct UnescapeCase {
    const char* name;
    Bytes src;
    unsigned dstSize;
    Bytes expect;
};

// Per these rows, nal_unescape drops a 03 that follows two or more zeros and restarts the zero
// count after it. So 00 00 03 00 00 03 00 loses both 03 bytes, while a 03 right after a dropped
// one is kept. Output stops at dstSize, and with dstSize 1 nothing is written at all.
TEST(NalUnescape, Table)
{
    const UnescapeCase cases[] = {
        {"drops 03 after two zeros", {0x67, 0, 0, 3, 1}, 64, {0x67, 0, 0, 1}},
        {"zero count restarts after a dropped 03", {0, 0, 3, 0, 0, 3, 0}, 64, {0, 0, 0, 0, 0}},
        {"three zeros then 03", {0, 0, 0, 3, 0}, 64, {0, 0, 0, 0}},
        {"03 after one zero kept", {0, 3, 0, 3}, 64, {0, 3, 0, 3}},
        {"00 00 03 03 keeps the second", {0, 0, 3, 3}, 64, {0, 0, 3}},
        {"trailing 00 00 03", {0x41, 0, 0, 3}, 64, {0x41, 0, 0}},
        {"output capped", {1, 2, 3, 4, 5}, 3, {1, 2, 3}},
        {"dst below 2", {1, 2}, 1, {}},
        {"empty src", {}, 64, {}},
    };
    for (const UnescapeCase& c : cases) {
        uint8_t dst[64];
        // The 0xEE fill is a sentinel: the check below spots any byte written at dst[dstSize].
        memset(dst, 0xEE, sizeof(dst));
        unsigned n = nal_unescape(dst, c.dstSize, c.src.data(), (unsigned)c.src.size());
        EXPECT_EQ(Bytes(dst, dst + n), c.expect) << c.name;
        if (c.dstSize < sizeof(dst)) {
            EXPECT_EQ(dst[c.dstSize], 0xEE) << c.name << ": wrote past dstSize";
        }
    }
}

struct RbspCase {
    const char* name;
    Bytes src;
    int dstSize;
    Bytes expect;
};

// hevc_extract_rbsp drops emulation-prevention 03 bytes and stops at 00 00 00, 00 00 01 or 00 00
// 02; zeros at the very end stay. When the cap falls inside an escaped pair, as with 01 00 00 03
// 05 and a size of 2, only 01 00 is written.
TEST(HevcExtractRbsp, Table)
{
    const RbspCase cases[] = {
        {"plain copy", {0x01, 0x60, 0x00, 0x90}, 64, {0x01, 0x60, 0x00, 0x90}},
        {"drops emulation prevention", {0x01, 0, 0, 3, 0, 0x90}, 64, {0x01, 0, 0, 0, 0x90}},
        {"stops at 00 00 01", {0x01, 0x02, 0, 0, 1, 0x42}, 64, {0x01, 0x02}},
        {"stops at 00 00 00", {0x01, 0, 0, 0, 1}, 64, {0x01}},
        {"stops at 00 00 02", {0x01, 0, 0, 2}, 64, {0x01}},
        {"trailing zeros kept", {0x01, 0, 0}, 64, {0x01, 0, 0}},
        {"capped at dst size", {1, 2, 3, 4, 5, 6}, 4, {1, 2, 3, 4}},
        {"cap inside an escaped pair", {1, 0, 0, 3, 5}, 2, {1, 0}},
    };
    for (const RbspCase& c : cases) {
        uint8_t dst[64];
        memset(dst, 0xEE, sizeof(dst));
        int n = hevc_extract_rbsp(c.src.data(), (int)c.src.size(), dst, c.dstSize);
        // A negative count would make the Bytes range below invalid, so it is asserted first.
        ASSERT_GE(n, 0) << c.name;
        EXPECT_EQ(Bytes(dst, dst + n), c.expect) << c.name;
        if (c.dstSize < (int)sizeof(dst)) {
            EXPECT_EQ(dst[c.dstSize], 0xEE) << c.name << ": wrote past dstSize";
        }
    }
}

struct FirstTypeCase {
    Bytes data;
    int h264;
    int h265;
};

// The H.264 reader takes the low five bits of the header byte and the H.265 reader bits 1 to 6:
// 0x65 gives 5 and 0x65 >> 1 = 50, and 0x40 gives 0 and 32. A bare header byte is read as it
// stands. A cut 00 01 prefix, a start code with no header byte, or a zero run longer than four
// bytes all yield 0.
TEST(FirstNalType, Table)
{
    const FirstTypeCase cases[] = {
        {{0, 0, 0, 1, 0x65, 0x88}, 5, 50},
        {{0, 0, 1, 0x67}, 7, 51},
        {{0x65, 0x88}, 5, 50},
        {{0, 1, 0x65}, 0, 0},
        {{0, 0, 0, 1}, 0, 0},  // 4-byte start code without a header byte
        {{0, 0, 0, 0, 1, 0x65}, 0, 0},
        {{0, 0, 0, 1, 0x40, 0x01}, 0, 32},  // H.265 VPS
        {{0, 0, 0, 1, 0x26, 0x01}, 6, 19},  // H.265 IDR_W_RADL
        {{0x42, 0x01}, 2, 33},              // bare H.265 SPS header
    };
    for (const FirstTypeCase& c : cases) {
        EXPECT_EQ(h264_first_nal_type(c.data.data(), (int)c.data.size()), c.h264);
        EXPECT_EQ(h265_first_nal_type(c.data.data(), (int)c.data.size()), c.h265);
    }
    // A zero or negative length and a NULL buffer all give 0.
    EXPECT_EQ(h264_first_nal_type(cases[0].data.data(), 0), 0);
    EXPECT_EQ(h265_first_nal_type(cases[0].data.data(), -1), 0);
    EXPECT_EQ(h264_first_nal_type(nullptr, 5), 0);
}

// ---------------------------------------------------------------------------
// The NAL unit walk over Annex B and length-prefixed access units.

// A unit as the walk reports it: offsets into the buffer.
struct Unit {
    // Offset of the unit's first byte, just past its prefix.
    size_t at;
    size_t len;
    // Prefix bytes that belong to the unit: the start code with any zeros before it, the length
    // field size, or 0 for leading bytes with no start code.
    size_t prefix;
    bool operator==(const Unit& o) const { return at == o.at && len == o.len && prefix == o.prefix; }
};

// Lets gtest print Unit values when a comparison of unit lists fails.
std::ostream& operator<<(std::ostream& os, const Unit& u)
{
    return os << "{" << u.at << "," << u.len << "," << u.prefix << "}";
}

// lengthSize 0 selects Annex B; 1 to 4 select big-endian length fields of that many bytes, as the
// table below shows.
std::vector<Unit> walk(const uint8_t* data, size_t len, int lengthSize)
{
    std::vector<Unit> out;
    NAL_ITER it;
    NAL_UNIT u;
    nal_iter_init(&it, data, (int)len, lengthSize);
    // Every step either yields a unit or ends: more units than bytes means
    // the walk does not advance.
    for (size_t guard = 0; guard <= len && nal_iter_next(&it, &u); guard++) {
        // Units are stored as offsets from data, so results read from the heap copy in the random
        // test compare with the reference.
        out.push_back(Unit{(size_t)(u.data - data), (size_t)u.len, (size_t)u.prefix});
    }
    // One more call after the end must still return false; an iterator that restarts or reads on
    // fails here.
    EXPECT_FALSE(nal_iter_next(&it, &u)) << "the walk goes on after its end";
    return out;
}

// The rules written out the plain way: find every 00 00 01 from the front;
// bytes before the first one form a unit unless they are all zeros; each
// unit ends before the next start code without its trailing zeros, which
// belong to that start code; empty units are skipped.
std::vector<Unit> ref_annexb(const uint8_t* b, size_t n)
{
    // Offsets of every 00 00 01, scanning from the front.
    std::vector<size_t> sc;
    for (size_t i = 0; i + 3 <= n;) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            sc.push_back(i);
            // Jumping past the match keeps the 01 of one start code from beginning another; 00 00
            // 01 00 00 01 holds two codes, at 0 and 3.
            i += 3;
        } else {
            i++;
        }
    }
    // Drops trailing zeros from [from, to) and returns the new end; those zeros are counted in the
    // next start code's prefix instead.
    auto strip = [&](size_t from, size_t to) {
        while (to > from && b[to - 1] == 0) {
            to--;
        }
        return to;
    };
    std::vector<Unit> out;
    size_t prevEnd = 0;
    // Bytes before the first start code, or the whole buffer when there is none, form a leading
    // unit with prefix 0 unless they strip down to nothing.
    size_t leadEnd = sc.empty() ? n : sc[0];
    size_t lead = strip(0, leadEnd);
    if (lead > 0) {
        out.push_back(Unit{0, lead, 0});
        prevEnd = lead;
    }
    for (size_t k = 0; k < sc.size(); k++) {
        size_t from = sc[k] + 3;
        // A unit runs to the next start code, or to n for the last one, minus its trailing zeros.
        size_t to = strip(from, k + 1 < sc.size() ? sc[k + 1] : n);
        // An empty unit is skipped and prevEnd stays put, so its zeros join the next start code:
        // 00 00 01 00 00 00 01 65 yields one unit at 7 with prefix 4.
        if (to <= from) {
            continue;
        }
        size_t zeros = 0;
        // Zeros are counted back only as far as prevEnd. In 00 00 01 65 88 00 00 00 00 01 41 the
        // second code is at 7 and the first unit ends at 5, so two zeros join it and the prefix is
        // 5.
        while (sc[k] - zeros > prevEnd && b[sc[k] - zeros - 1] == 0) {
            zeros++;
        }
        out.push_back(Unit{from, to - from, 3 + zeros});
        prevEnd = to;
    }
    return out;
}

// Reads a big-endian length of size bytes, then that many payload bytes, until the data runs out.
std::vector<Unit> ref_lengths(const uint8_t* b, size_t n, int size)
{
    std::vector<Unit> out;
    size_t pos = 0;
    // Stops once a whole length field no longer fits, so a cut field at the end is ignored.
    while (n - pos >= (size_t)size && pos < n) {
        // uint64_t holds FF FF FF FF without wrapping, so that length stays larger than any buffer
        // here.
        uint64_t len = 0;
        for (int i = 0; i < size; i++) {
            len = (len << 8) | b[pos + i];
        }
        pos += size;
        // A length reaching past the buffer ends the walk; later fields are not read, even if
        // valid.
        if (len > n - pos) {
            break;
        }
        // A zero-length unit is skipped, but its field is still consumed.
        if (len > 0) {
            out.push_back(Unit{pos, (size_t)len, (size_t)size});
        }
        pos += len;
    }
    return out;
}

struct IterCase {
    const char* name;
    int lengthSize;
    Bytes data;
    std::vector<Unit> expect;
};

TEST(NalIter, Table)
{
    // lengthSize 0 is Annex B and 1 to 4 are length fields; 5 and -1 fall back to Annex B in the
    // last rows. "A unit that looks like a start code stays whole" shows that length-prefixed
    // payload is never scanned for start codes.
    const IterCase cases[] = {
        {"4-byte start codes", 0, {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB}, {{4, 2, 4}, {10, 2, 4}}},
        {"3-byte start codes", 0, {0, 0, 1, 0x65, 0x88, 0, 0, 1, 0x41}, {{3, 2, 3}, {8, 1, 3}}},
        {"mixed start codes", 0, {0, 0, 1, 0x67, 0, 0, 0, 1, 0x68, 0, 0, 1, 0x65}, {{3, 1, 3}, {8, 1, 4}, {12, 1, 3}}},
        {"leading bytes without a start code", 0, {0x65, 0x88, 0, 0, 1, 0x41}, {{0, 2, 0}, {5, 1, 3}}},
        {"leading bytes with a zero inside", 0, {0, 0x65, 0, 0, 1, 0x41}, {{0, 2, 0}, {5, 1, 3}}},
        {"no start code at all", 0, {0x41, 0x42, 0x43}, {{0, 3, 0}}},
        {"only zeros", 0, {0, 0, 0, 0}, {}},
        {"long zero run before the first start code", 0, {0, 0, 0, 0, 0, 1, 0x65}, {{6, 1, 6}}},
        {"trailing zeros go with the next start code", 0, {0, 0, 1, 0x65, 0x88, 0, 0, 0, 0, 1, 0x41},
         {{3, 2, 3}, {10, 1, 5}}},
        {"trailing zeros at the end", 0, {0, 0, 1, 0x65, 0x88, 0, 0}, {{3, 2, 3}}},
        {"empty unit between start codes", 0, {0, 0, 1, 0, 0, 1, 0x41}, {{6, 1, 3}}},
        {"zeros of an empty unit go with the next start code", 0, {0, 0, 1, 0, 0, 0, 1, 0x65}, {{7, 1, 4}}},
        {"start code at the very end", 0, {0, 0, 1, 0x65, 0, 0, 1}, {{3, 1, 3}}},
        {"lone start code", 0, {0, 0, 0, 1}, {}},
        {"00 00 02 is no start code", 0, {0, 0, 1, 0x41, 0, 0, 2, 0x42}, {{3, 5, 3}}},
        {"empty", 0, {}, {}},
        {"4-byte lengths", 4, {0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 1, 0x41}, {{4, 2, 4}, {10, 1, 4}}},
        {"3-byte lengths", 3, {0, 0, 2, 0x65, 0x88, 0, 0, 1, 0x41}, {{3, 2, 3}, {8, 1, 3}}},
        {"2-byte lengths", 2, {0, 2, 0x65, 0x88, 0, 1, 0x41}, {{2, 2, 2}, {6, 1, 2}}},
        {"1-byte lengths", 1, {2, 0x65, 0x88, 1, 0x41}, {{1, 2, 1}, {4, 1, 1}}},
        {"a unit that looks like a start code stays whole", 4, {0, 0, 0, 4, 0, 0, 1, 0x65}, {{4, 4, 4}}},
        {"zero length skipped", 4, {0, 0, 0, 0, 0, 0, 0, 1, 0x41}, {{8, 1, 4}}},
        {"overlong length ends the walk", 4, {0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 9, 0x41, 0, 0, 0, 1, 0x42},
         {{4, 2, 4}}},
        {"largest length does not wrap", 4, {0xFF, 0xFF, 0xFF, 0xFF, 0x41}, {}},
        {"truncated length field", 4, {0, 0, 0, 1, 0x41, 0, 0}, {{4, 1, 4}}},
        {"length exactly to the end", 2, {0, 3, 0x41, 0x42, 0x43}, {{2, 3, 2}}},
        {"length size out of range is Annex B", 5, {0, 0, 1, 0x41}, {{3, 1, 3}}},
        {"negative length size is Annex B", -1, {0, 0, 1, 0x41}, {{3, 1, 3}}},
    };
    for (const IterCase& c : cases) {
        EXPECT_EQ(walk(c.data.data(), c.data.size(), c.lengthSize), c.expect) << c.name;
    }
    // Nothing is yielded from a NULL buffer or a negative length.
    NAL_ITER it;
    NAL_UNIT u;
    nal_iter_init(&it, nullptr, 5, 0);
    EXPECT_FALSE(nal_iter_next(&it, &u));
    const uint8_t one[] = {0, 0, 1, 0x41};
    nal_iter_init(&it, one, -3, 0);
    EXPECT_FALSE(nal_iter_next(&it, &u));
}

// On zero-rich random data (start codes, cut start codes, zero runs) the
// walk agrees with the plain reading, and never reads outside the buffer:
// each buffer is a heap block of its exact size for the address checker.
TEST(NalIter, AgreesWithReferenceWalkOnRandomData)
{
    // Fixed seed, so a failing round, printed with its bytes, can be replayed.
    std::mt19937 rng(20261216);
    const uint8_t alphabet[] = {0, 0, 0, 0, 1, 2, 3, 0x41, 0x65, 0xFF};
    for (int round = 0; round < 30000; round++) {
        // Rounds cycle through Annex B and length sizes 1 to 4.
        const int lengthSize = round % 5;  // 0: Annex B
        size_t len = rng() % 80;
        std::vector<uint8_t> bytes(len);
        for (size_t i = 0; i < len; i++) {
            bytes[i] = alphabet[rng() % sizeof(alphabet)];
        }
        // Half the length-prefixed rounds get rewritten fields with lengths 0 to 11, so most units
        // land inside the buffer. The last field may still run past the end or be cut short.
        if (lengthSize > 0 && len > 0 && rng() % 2) {
            // Mostly well-formed length fields, now and then a bad one.
            size_t pos = 0;
            while (pos + lengthSize <= len) {
                size_t n = rng() % 12;
                for (int i = 0; i < lengthSize; i++) {
                    // Only the last, least significant byte carries the length; n is below 12, so
                    // it fits.
                    bytes[pos + i] = (uint8_t)(i == lengthSize - 1 ? n : 0);
                }
                pos += lengthSize + n;
            }
        }
        // An empty buffer still gets a one-byte block, so heap is a real pointer.
        uint8_t* heap = new uint8_t[len ? len : 1];
        std::copy(bytes.begin(), bytes.end(), heap);
        std::vector<Unit> got = walk(heap, len, lengthSize);
        // Both sides read the same heap copy, and lengthSize picks the matching reference.
        std::vector<Unit> want = lengthSize ? ref_lengths(heap, len, lengthSize) : ref_annexb(heap, len);
        delete[] heap;
        ASSERT_EQ(got, want) << "round " << round << ", length size " << lengthSize << ", "
                             << ::testing::PrintToString(bytes);
    }
}

// Real access units as encoders write them: the walk finds every unit, in
// order, whatever form it travels in.
TEST(NalIter, SameUnitsInBothForms)
{
    // The SPS and the slice carry 00 00 03 inside; read as Annex B, that must not end the unit.
    const std::vector<Bytes> units = {
        {0x09, 0xF0},                                    // delimiter
        {0x67, 0x64, 0x00, 0x1F, 0xAC, 0x00, 0x00, 0x03, 0x00, 0x01},  // SPS, escaped zeros inside
        {0x68, 0xEE, 0x3C, 0x80},                        // PPS
        {0x65, 0x88, 0x84, 0x00, 0x00, 0x03, 0x00, 0x21},  // IDR slice
    };
    for (int lengthSize = 0; lengthSize <= 4; lengthSize++) {
        Bytes au;
        for (size_t k = 0; k < units.size(); k++) {
            const Bytes& u = units[k];
            // The first unit gets a 4-byte start code and the rest 3-byte ones, so both kinds
            // appear in one access unit.
            if (lengthSize == 0) {
                au.insert(au.end(), {0, 0});
                if (k == 0) {
                    au.push_back(0);
                }
                au.push_back(1);
            } else {
                // Big-endian, most significant byte first; every unit is under 256 bytes, so with
                // lengthSize 1 the single byte holds the whole size.
                for (int i = lengthSize - 1; i >= 0; i--) {
                    au.push_back((uint8_t)(u.size() >> (8 * i)));
                }
            }
            au.insert(au.end(), u.begin(), u.end());
        }
        NAL_ITER it;
        NAL_UNIT u;
        nal_iter_init(&it, au.data(), (int)au.size(), lengthSize);
        std::vector<Bytes> got;
        std::vector<int> types;
        while (nal_iter_next(&it, &u)) {
            got.emplace_back(u.data, u.data + u.len);
            // Codec 0 reads an H.264 header; the low five bits give 9, 7, 8 and 5 here.
            types.push_back(nal_unit_type(0, u.data));
        }
        EXPECT_EQ(got, units) << "length size " << lengthSize;
        EXPECT_EQ(types, (std::vector<int>{9, 7, 8, 5})) << "length size " << lengthSize;
    }
}

// Codec 0 takes the low five bits of the first byte and codec 1 takes bits 1 to 6: 0x2A >> 1 is 21
// and 0x40 >> 1 is 32.
TEST(NalUnitType, BothCodecs)
{
    const uint8_t h264Idr[] = {0x65};
    const uint8_t h264Sps[] = {0x67};
    const uint8_t h265Vps[] = {0x40, 0x01};
    const uint8_t h265Cra[] = {0x2A, 0x01};
    EXPECT_EQ(nal_unit_type(0, h264Idr), 5);
    EXPECT_EQ(nal_unit_type(0, h264Sps), 7);
    EXPECT_EQ(nal_unit_type(1, h265Vps), 32);
    EXPECT_EQ(nal_unit_type(1, h265Cra), 21);
}

// ---------------------------------------------------------------------------
// Key frames read from the bitstream.

struct KeyCase {
    // Codec constant passed to video_frame_is_key.
    const char* name;
    int codec;
    int lengthSize;
    Bytes data;
    bool key;
};

TEST(VideoFrameIsKey, Table)
{
    // H.264 is key when a type 5 unit is present, even behind SPS and PPS. For H.265 these rows
    // make types 16, 19 and 21 (0x20, 0x26, 0x2A shifted right by one) key, and types 1 and 24
    // not. For MPEG-4 the top two bits after 00 00 01 B6 decide: 0x10 gives 0, an I-VOP, and 0x50
    // gives 1. A cut VOP header is not key, and any JPEG data is.
    const KeyCase cases[] = {
        {"h264 idr", VIDEO_CODEC_H264, 0, {0, 0, 0, 1, 0x65, 0x88}, true},
        {"h264 idr behind sps and pps", VIDEO_CODEC_H264, 0,
         {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88}, true},
        {"h264 non-idr slice", VIDEO_CODEC_H264, 0, {0, 0, 0, 1, 0x41, 0x9A}, false},
        {"h264 parameter sets only", VIDEO_CODEC_H264, 0, {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE}, false},
        {"h264 idr behind 4-byte lengths", VIDEO_CODEC_H264, 4, {0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0, 2, 0x65, 0x88},
         true},
        {"h264 idr behind 2-byte lengths", VIDEO_CODEC_H264, 2, {0, 2, 0x65, 0x88}, true},
        {"h264 slice behind lengths", VIDEO_CODEC_H264, 4, {0, 0, 0, 2, 0x41, 0x9A}, false},
        // Read as Annex B, the length field 00 00 00 02 hides the IDR header.
        {"h264 lengths read as annex b", VIDEO_CODEC_H264, 0, {0, 0, 0, 2, 0x41, 0x9A, 0, 0, 0, 2, 0x41, 0x9A},
         false},
        {"h265 idr_w_radl", VIDEO_CODEC_H265, 0, {0, 0, 0, 1, 0x26, 0x01, 0xAF}, true},
        {"h265 cra", VIDEO_CODEC_H265, 0, {0, 0, 1, 0x2A, 0x01, 0xAF}, true},
        {"h265 bla", VIDEO_CODEC_H265, 4, {0, 0, 0, 3, 0x20, 0x01, 0xAF}, true},
        {"h265 trail_r", VIDEO_CODEC_H265, 0, {0, 0, 0, 1, 0x02, 0x01, 0xD0}, false},
        {"h265 reserved type 24", VIDEO_CODEC_H265, 0, {0, 0, 0, 1, 0x30, 0x01, 0xD0}, false},
        {"mpeg4 i-vop", VIDEO_CODEC_MP4, 0, {0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0xB6, 0x10, 0x20}, true},
        {"mpeg4 p-vop", VIDEO_CODEC_MP4, 0, {0, 0, 1, 0xB6, 0x50, 0x20}, false},
        {"mpeg4 vop header cut", VIDEO_CODEC_MP4, 0, {0, 0, 1, 0xB6}, false},
        {"mjpeg", VIDEO_CODEC_JPEG, 0, {0xFF, 0xD8, 0xFF, 0xD9}, true},
        {"no codec", VIDEO_CODEC_NONE, 0, {0, 0, 0, 1, 0x65}, false},
    };
    for (const KeyCase& c : cases) {
        EXPECT_EQ(video_frame_is_key(c.codec, c.data.data(), (int)c.data.size(), c.lengthSize), c.key) << c.name;
    }
    // Even for JPEG, a NULL buffer or a zero length is not a key frame.
    EXPECT_FALSE(video_frame_is_key(VIDEO_CODEC_JPEG, nullptr, 4, 0));
    EXPECT_FALSE(video_frame_is_key(VIDEO_CODEC_H264, cases[0].data.data(), 0, 0));
}

}  // namespace
