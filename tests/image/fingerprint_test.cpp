// The pieces' fingerprint: the CRC-32C of known texts, the same value from
// the processor's instruction and from the portable loop, and the changes it
// must never miss in a piece of the largest size the update takes.
#include "image/fingerprint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes_t = std::vector<std::uint8_t>;
using crc_function = std::uint32_t (*)(std::uint32_t, const std::uint8_t*, std::size_t);

struct crc_way {
    const char* name;
    crc_function crc;
};
const crc_way ways[] = {{"crc32c", crc32c},
                        {"crc32c_portable", crc32c_portable},
                        {"crc32c_lanes", crc32c_lanes},
                        {"crc32c_folded", crc32c_folded}};

bytes_t random_bytes(std::size_t length, unsigned seed) {
    std::mt19937 random(seed);
    bytes_t bytes(length);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(random());
    }
    return bytes;
}

// Published CRC-32C check values: the usual "123456789", and the test
// vectors of the iSCSI standard (32 bytes each).
TEST(Fingerprint, IsTheCrc32cOfTheBytes) {
    bytes_t ascending(32);
    bytes_t descending(32);
    for (std::size_t i = 0; i < 32; ++i) {
        ascending[i] = static_cast<std::uint8_t>(i);
        descending[i] = static_cast<std::uint8_t>(31 - i);
    }
    const std::string digits = "123456789";
    const struct {
        const char* what;
        bytes_t bytes;
        std::uint32_t crc;
    } known[] = {
        {"nothing", {}, 0},
        {"123456789", bytes_t(digits.begin(), digits.end()), 0xE3069283},
        {"32 zeros", bytes_t(32, 0), 0x8A9136AA},
        {"32 x 0xFF", bytes_t(32, 0xFF), 0x62A8AB43},
        {"0 to 31", ascending, 0x46DD794E},
        {"31 to 0", descending, 0x113FDB5C},
    };
    for (const crc_way& way : ways) {
        for (const auto& k : known) {
            EXPECT_EQ(way.crc(0, k.bytes.data(), k.bytes.size()), k.crc)
                << way.name << ": " << k.what;
        }
    }
}

// Every way the processor may take (three CRC32 lanes of 4 KB, then of 256
// bytes, then one chain; stripes of 8,704 bytes that fold 4 KB with
// carry-less multiplication beside three CRC32 lanes of 1.5 KB) gives the
// portable loop's value for any length, at any alignment, and for any cut of
// the bytes into two chunks.
TEST(Fingerprint, EveryWayAgreesWithThePortableLoopOnAnyLengthAndAlignment) {
    const bytes_t bytes = random_bytes(0x40000 + 16, 5);
    // Around each step of three lanes, long and short, each stripe, and the
    // pieces' sizes.
    const std::size_t step = std::size_t{3} * 4096;
    const std::size_t short_step = std::size_t{3} * 256;
    const std::size_t stripe = 4096 + std::size_t{3} * 1536;
    const std::size_t lengths[] = {1,
                                   7,
                                   9,
                                   255,
                                   short_step - 1,
                                   short_step,
                                   short_step + 1,
                                   2 * short_step + 1,
                                   stripe - 1,
                                   stripe,
                                   stripe + 1,
                                   stripe + short_step + 9,
                                   2 * stripe + 15,
                                   step - 1,
                                   step,
                                   step + 1,
                                   step + short_step + 9,
                                   3 * step - 1,
                                   3 * step + 7,
                                   0x20000 - 20,
                                   0x20000,
                                   0x40000 - 20,
                                   0x40000 + 3};
    for (const crc_way& way : ways) {
        for (const std::size_t start : {0, 1, 3, 4, 7, 13}) {
            for (const std::size_t length : lengths) {
                const std::uint8_t* at = bytes.data() + start;
                const std::uint32_t portable = crc32c_portable(0, at, length);
                EXPECT_EQ(way.crc(0, at, length), portable)
                    << way.name << " " << length << "@" << start;
                for (const std::size_t cut :
                     {std::size_t{1}, length / 3, length - std::min<std::size_t>(length, 5)}) {
                    EXPECT_EQ(way.crc(way.crc(0, at, cut), at + cut, length - cut), portable)
                        << way.name << " " << length << "@" << start << " cut at " << cut;
                }
            }
        }
    }
}

// A change made to a piece at a place in it.
struct change_pattern {
    std::string what;
    std::size_t span; // bytes from the place to the last one changed, + 1
    std::function<void(bytes_t&, std::size_t)> apply;
};

void flip_bit(bytes_t& piece, std::size_t at, std::size_t bit) {
    piece[at + bit / 8] = static_cast<std::uint8_t>(piece[at + bit / 8] ^ (1U << (bit % 8)));
}

std::vector<change_pattern> patterns() {
    std::vector<change_pattern> all;
    // Two bits at every distance up to two words, from several bits of a
    // word: inside one 64-bit word and across into the next.
    for (const std::size_t first : {0, 7, 31, 56, 63}) {
        for (std::size_t distance = 1; distance < 128; ++distance) {
            const std::size_t second = first + distance;
            all.push_back({"bits " + std::to_string(first) + " and " + std::to_string(second),
                           second / 8 + 1, [first, second](bytes_t& p, std::size_t at) {
                               flip_bit(p, at, first);
                               flip_bit(p, at, second);
                           }});
        }
    }
    // Bit 7 of two bytes far apart: one byte up by 0x80 and one down keeps
    // the checksum.
    for (const std::size_t distance : {100, 1000, 0x1000, 0x10000, 0x3FFEB}) {
        all.push_back({"bit 7 of two bytes " + std::to_string(distance) + " apart", distance + 1,
                       [distance](bytes_t& p, std::size_t at) {
                           flip_bit(p, at, 7);
                           flip_bit(p, at + distance, 7);
                       }});
    }
    // Every run of up to 32 flipped bits, starting anywhere in a byte and
    // across a word's end.
    for (const std::size_t first : {0, 1, 5, 7, 29, 33, 60, 63}) {
        for (std::size_t run = 1; run <= 32; ++run) {
            all.push_back({std::to_string(run) + " bits from bit " + std::to_string(first),
                           (first + run - 1) / 8 + 1, [first, run](bytes_t& p, std::size_t at) {
                               for (std::size_t bit = first; bit < first + run; ++bit) {
                                   flip_bit(p, at, bit);
                               }
                           }});
        }
    }
    // Two bytes that swapped places, near and far. The test makes them
    // differ first: swapping equal bytes changes nothing.
    for (const std::size_t distance :
         {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 31, 32, 100, 0x1000, 0x3FFEB}) {
        all.push_back(
            {"bytes " + std::to_string(distance) + " apart swapped", distance + 1,
             [distance](bytes_t& p, std::size_t at) { std::swap(p[at], p[at + distance]); }});
    }
    return all;
}

// Each pattern, at the start of a piece, at an odd place in it and at its
// end, changes the fingerprint: whichever way it is taken. The piece is the
// largest the update takes, a pair's block behind a boot record.
TEST(Fingerprint, SeesEveryChangeOfTheKindsItIsSureOf) {
    const std::size_t piece_size = 0x40000 - 20;
    bytes_t piece = random_bytes(piece_size, 9);
    std::uint32_t unchanged[std::size(ways)];
    const auto take_unchanged = [&] {
        for (std::size_t w = 0; w < std::size(ways); ++w) {
            unchanged[w] = ways[w].crc(0, piece.data(), piece_size);
        }
    };
    take_unchanged();
    for (const change_pattern& pattern : patterns()) {
        ASSERT_LE(pattern.span, piece_size) << pattern.what;
        for (const std::size_t place : {std::size_t{0}, std::size_t{0x1235}, piece_size}) {
            const std::size_t at = std::min(place, piece_size - pattern.span);
            if (piece[at] == piece[at + pattern.span - 1]) {
                piece[at] = static_cast<std::uint8_t>(piece[at] ^ 0x5A);
                take_unchanged();
            }
            bytes_t changed = piece;
            pattern.apply(changed, at);
            ASSERT_NE(changed, piece) << pattern.what;
            for (std::size_t w = 0; w < std::size(ways); ++w) {
                EXPECT_NE(ways[w].crc(0, changed.data(), piece_size), unchanged[w])
                    << ways[w].name << ": " << pattern.what << " at " << at;
            }
        }
    }
}

} // namespace
