#include "image/fingerprint.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// The generator in the bit order of the CRC register, which takes the bytes
// lowest bit first: bit 31 stands for x^0, bit 0 for x^31 (x^32 implied).
constexpr std::uint32_t generator = 0x82F63B78;

using byte_table = std::array<std::uint32_t, 256>;

// The register after a zero bit: multiplied by x, modulo the generator.
constexpr std::uint32_t times_x(std::uint32_t r) {
    return (r & 1) != 0 ? (r >> 1) ^ generator : r >> 1;
}

// Slice tables: row 0 moves the register over one byte, row k over the byte
// that stands k bytes before the end of an 8-byte word, so that a word takes
// eight lookups and no chain of eight dependent steps.
constexpr std::array<byte_table, 8> make_slices() {
    std::array<byte_table, 8> slices{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t r = b;
        for (int bit = 0; bit < 8; ++bit) {
            r = times_x(r);
        }
        slices[0][b] = r;
    }
    for (std::size_t k = 1; k < slices.size(); ++k) {
        for (std::size_t b = 0; b < 256; ++b) {
            const std::uint32_t r = slices[k - 1][b];
            slices[k][b] = (r >> 8) ^ slices[0][r & 0xFF];
        }
    }
    return slices;
}

constexpr std::array<byte_table, 8> slices = make_slices();

std::uint32_t load_le32(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

} // namespace

std::uint32_t crc32c_portable(std::uint32_t crc, const std::uint8_t* bytes, std::size_t length) {
    std::uint32_t r = ~crc;
    for (; length >= 8; bytes += 8, length -= 8) {
        const std::uint32_t low = load_le32(bytes) ^ r;
        const std::uint32_t high = load_le32(bytes + 4);
        r = slices[7][low & 0xFF] ^ slices[6][(low >> 8) & 0xFF] ^ slices[5][(low >> 16) & 0xFF] ^
            slices[4][low >> 24] ^ slices[3][high & 0xFF] ^ slices[2][(high >> 8) & 0xFF] ^
            slices[1][(high >> 16) & 0xFF] ^ slices[0][high >> 24];
    }
    for (; length > 0; ++bytes, --length) {
        r = (r >> 8) ^ slices[0][(r ^ *bytes) & 0xFF];
    }
    return ~r;
}

#if defined(__x86_64__)
namespace {

// Product of two polynomials in the register's bit order, modulo the
// generator.
constexpr std::uint32_t times(std::uint32_t a, std::uint32_t b) {
    std::uint32_t product = 0;
    for (std::uint32_t bit = 0x80000000; bit != 0; bit >>= 1) {
        if ((a & bit) != 0) {
            product ^= b;
        }
        b = times_x(b);
    }
    return product;
}

// x^n modulo the generator.
constexpr std::uint32_t x_to_the(std::uint64_t n) {
    std::uint32_t result = 0x80000000; // 1
    std::uint32_t square = 0x40000000; // x
    for (; n != 0; n >>= 1) {
        if ((n & 1) != 0) {
            result = times(result, square);
        }
        square = times(square, square);
    }
    return result;
}

// Moves a register over `lane` zero bytes in four lookups: the register is
// linear in its bits, so the tables hold the images of its four bytes.
struct zero_run {
    std::array<byte_table, 4> bytes;

    std::uint32_t over(std::uint32_t r) const {
        return bytes[0][r & 0xFF] ^ bytes[1][(r >> 8) & 0xFF] ^ bytes[2][(r >> 16) & 0xFF] ^
               bytes[3][r >> 24];
    }
};

constexpr zero_run make_zero_run(std::size_t lane) {
    const std::uint32_t shift = x_to_the(std::uint64_t{8} * lane);
    std::array<std::uint32_t, 32> images{};
    for (std::size_t bit = 0; bit < images.size(); ++bit) {
        images[bit] = times(std::uint32_t{1} << bit, shift);
    }
    zero_run run{};
    for (std::size_t k = 0; k < 4; ++k) {
        for (std::size_t b = 0; b < 256; ++b) {
            std::uint32_t image = 0;
            for (std::size_t bit = 0; bit < 8; ++bit) {
                if (((b >> bit) & 1) != 0) {
                    image ^= images[8 * k + bit];
                }
            }
            run.bytes[k][b] = image;
        }
    }
    return run;
}

// The CRC32 instruction takes three cycles and starts one each cycle: three
// independent lanes keep it busy, where one chain waits on each step and is
// slower than reading the file. The lanes' registers are joined afterwards:
// the first moved over the other two lanes' length of zeros, and so on.
template <std::size_t lane> struct lanes {
    static constexpr zero_run run = make_zero_run(lane);

    [[gnu::target("sse4.2")]] static std::uint64_t take(std::uint64_t r, const std::uint8_t*& bytes,
                                                        std::size_t& length) {
        for (; length >= 3 * lane; bytes += 3 * lane, length -= 3 * lane) {
            std::uint64_t a = r;
            std::uint64_t b = 0;
            std::uint64_t c = 0;
            for (std::size_t i = 0; i < lane; i += 8) {
                a = _mm_crc32_u64(a, load64(bytes + i));
                b = _mm_crc32_u64(b, load64(bytes + lane + i));
                c = _mm_crc32_u64(c, load64(bytes + 2 * lane + i));
            }
            const auto ab = run.over(static_cast<std::uint32_t>(a)) ^ static_cast<std::uint32_t>(b);
            r = run.over(ab) ^ static_cast<std::uint32_t>(c);
        }
        return r;
    }
    static std::uint64_t load64(const std::uint8_t* bytes) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes, sizeof word);
        return word;
    }
};

// Long lanes for the bulk of a piece, short ones for what is left of it,
// then one chain for the last few hundred bytes.
[[gnu::target("sse4.2")]] std::uint32_t crc32c_sse42(std::uint32_t crc, const std::uint8_t* bytes,
                                                     std::size_t length) {
    std::uint64_t r = ~crc;
    r = lanes<4096>::take(r, bytes, length);
    r = lanes<256>::take(r, bytes, length);
    for (; length >= 8; bytes += 8, length -= 8) {
        r = _mm_crc32_u64(r, lanes<256>::load64(bytes));
    }
    auto r32 = static_cast<std::uint32_t>(r);
    for (; length > 0; ++bytes, --length) {
        r32 = _mm_crc32_u8(r32, *bytes);
    }
    return ~r32;
}

} // namespace

// The processor is asked once; hosts without SSE4.2 take the portable loop.
std::uint32_t crc32c(std::uint32_t crc, const std::uint8_t* bytes, std::size_t length) {
    static const bool sse42 = __builtin_cpu_supports("sse4.2") != 0;
    return sse42 ? crc32c_sse42(crc, bytes, length) : crc32c_portable(crc, bytes, length);
}
#else
std::uint32_t crc32c(std::uint32_t crc, const std::uint8_t* bytes, std::size_t length) {
    return crc32c_portable(crc, bytes, length);
}
#endif
