// The fingerprint of a piece of an image file: the CRC-32C of its bytes.
//
// The update compares each piece of the file, one flash block's worth, with
// the fingerprint the check took of it, and writes no block whose piece
// changed in between. The fingerprint must therefore see every change of the
// kinds a file meets (flipped bits, a burst of damaged bytes, bytes that
// swapped places, one byte moved up and another down so that the additive
// checksum still matches) for certain, not only with a high likelihood.
//
// Why CRC-32C (Castagnoli, generator x^32 + 0x1EDC6F41): the generator is
// (x + 1) times a primitive polynomial p(x) of degree 31, whose period is
// 2^31 - 1 bits. A piece is at most one flash block, and a block never
// exceeds the io_buffer: 256 KB, 2^21 bits, far inside that period. Within
// such a piece the CRC detects for certain:
// - every change of an odd number of bits (the factor x + 1);
// - every change of one, two or three bits at any distance (Hamming distance
//   4 up to 2^31 - 1 - 32 bits of data), and of up to five bits that all lie
//   within 5,243 bits (655 bytes) of each other (Hamming distance 6 there);
// - every burst: any change confined to 32 consecutive bits;
// - the same change of up to 31 consecutive bits made at two places, such as
//   two bytes that swapped places or bit 7 flipped in two bytes: the change
//   is d(x) (1 + x^m) x^k with d of degree < 31, which the irreducible p(x)
//   divides only when it divides 1 + x^m, that is when m is a multiple of
//   the period: never inside a piece.
// Other changes pass unseen with a likelihood of 2^-32.
//
// crc32c continues a CRC over further bytes: crc32c(crc32c(0, a), b) is the
// CRC of a followed by b, so a piece may arrive in chunks of any size.
// crc32c takes the fastest way the processor offers; every way gives the
// same value. crc32c_portable runs on every processor; crc32c_lanes uses the
// CRC32 instruction of x86-64 hosts with SSE4.2, crc32c_folded carry-less
// multiplication (VPCLMULQDQ with AVX2) beside it. Each of the two falls
// back to the next simpler way where the processor lacks its instructions,
// so that a test can ask for every way on any host.
#pragma once

#include <cstddef>
#include <cstdint>

std::uint32_t crc32c(std::uint32_t crc, const std::uint8_t* bytes, std::size_t length);
std::uint32_t crc32c_portable(std::uint32_t crc, const std::uint8_t* bytes, std::size_t length);
std::uint32_t crc32c_lanes(std::uint32_t crc, const std::uint8_t* bytes, std::size_t length);
std::uint32_t crc32c_folded(std::uint32_t crc, const std::uint8_t* bytes, std::size_t length);
