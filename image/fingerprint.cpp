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

// The register of a folded stretch, as the 64-bit half of a carry-less
// product takes it: x^n modulo the generator in the top half (bit 63 stands
// for x^0, bit 32 for x^31).
constexpr std::uint64_t fold_constant(std::uint64_t n) {
    return std::uint64_t{x_to_the(n)} << 32;
}

// Folding: 16 bytes of the file, taken as a polynomial of degree < 128 (the
// first byte's lowest bit the highest term), are moved d bits further on by
// multiplying each 64-bit half with x^d (x^(d+64) for the first half), less
// the one degree the carry-less product of two such halves adds. The two
// products, of degree < 96, hold the same remainder modulo the generator as
// the stretch they stand for; the bytes found d bits on are added to them.
template <std::uint64_t d> struct fold_by {
    static constexpr std::uint64_t first = fold_constant(d + 63);
    static constexpr std::uint64_t second = fold_constant(d - 1);

    [[gnu::target("pclmul,sse4.2")]] static __m128i onto(__m128i a, __m128i b) {
        const __m128i k =
            _mm_set_epi64x(static_cast<long long>(second), static_cast<long long>(first));
        return _mm_xor_si128(
            _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11)), b);
    }
    [[gnu::target("pclmul,vpclmulqdq,avx2,sse4.2")]] static __m256i onto(__m256i a, __m256i b) {
        const __m256i k =
            _mm256_set_epi64x(static_cast<long long>(second), static_cast<long long>(first),
                              static_cast<long long>(second), static_cast<long long>(first));
        return _mm256_xor_si256(_mm256_xor_si256(_mm256_clmulepi64_epi128(a, k, 0x00),
                                                 _mm256_clmulepi64_epi128(a, k, 0x11)),
                                b);
    }
};

[[gnu::target("avx2")]] __m256i load256(const std::uint8_t* bytes) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
}

// The CRC32 instruction alone reads about 8 bytes a cycle, less than the
// file arrives at; carry-less multiplication runs on other units of the
// processor. A stripe therefore gives its first part to four 32-byte
// folding registers and the rest to three CRC32 lanes, all in one loop, and
// joins the four results as the lanes above do: the folded part's register
// is the CRC32 of its 16-byte remainder. The proportions follow the
// throughput of the two kinds of unit.
struct stripes {
    static constexpr std::size_t rounds = 32;
    static constexpr std::size_t words = 6; // of each CRC32 lane, a round
    static constexpr std::size_t folded = 128 * rounds;
    static constexpr std::size_t lane = 8 * words * rounds;
    static constexpr std::size_t length = folded + 3 * lane;
    static constexpr zero_run run = make_zero_run(lane);

    [[gnu::target("pclmul,vpclmulqdq,avx2,sse4.2")]] static std::uint64_t
    take(std::uint64_t r, const std::uint8_t*& bytes, std::size_t& length_left) {
        for (; length_left >= length; bytes += length, length_left -= length) {
            r = stripe(static_cast<std::uint32_t>(r), bytes);
        }
        return r;
    }

  private:
    [[gnu::target("pclmul,vpclmulqdq,avx2,sse4.2")]] static std::uint32_t
    stripe(std::uint32_t r, const std::uint8_t* bytes) {
        const std::uint8_t* lanes_at = bytes + folded;
        // The register enters as the first four bytes' change, as in CRC32.
        __m256i f0 = _mm256_xor_si256(
            load256(bytes), _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(r))));
        __m256i f1 = load256(bytes + 32);
        __m256i f2 = load256(bytes + 64);
        __m256i f3 = load256(bytes + 96);
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        std::uint64_t c = 0;
        for (std::size_t round = 0;;) {
            const std::uint8_t* at = lanes_at + 8 * words * round;
            for (std::size_t w = 0; w < 8 * words; w += 8) {
                a = _mm_crc32_u64(a, lanes<256>::load64(at + w));
                b = _mm_crc32_u64(b, lanes<256>::load64(at + lane + w));
                c = _mm_crc32_u64(c, lanes<256>::load64(at + 2 * lane + w));
            }
            if (++round == rounds) {
                break;
            }
            const std::uint8_t* next = bytes + 128 * round;
            f0 = fold_by<1024>::onto(f0, load256(next));
            f1 = fold_by<1024>::onto(f1, load256(next + 32));
            f2 = fold_by<1024>::onto(f2, load256(next + 64));
            f3 = fold_by<1024>::onto(f3, load256(next + 96));
        }
        const std::uint32_t head = remainder(f0, f1, f2, f3);
        const std::uint32_t ha = run.over(head) ^ static_cast<std::uint32_t>(a);
        const std::uint32_t hab = run.over(ha) ^ static_cast<std::uint32_t>(b);
        return run.over(hab) ^ static_cast<std::uint32_t>(c);
    }
    // The eight 16-byte folds, in the file's order, onto one; its CRC32 is
    // that of the whole folded part.
    [[gnu::target("pclmul,vpclmulqdq,avx2,sse4.2")]] static std::uint32_t
    remainder(__m256i f0, __m256i f1, __m256i f2, __m256i f3) {
        __m128i f = _mm256_castsi256_si128(f0);
        f = fold_by<128>::onto(f, _mm256_extracti128_si256(f0, 1));
        for (const __m256i g : {f1, f2, f3}) {
            f = fold_by<128>::onto(f, _mm256_castsi256_si128(g));
            f = fold_by<128>::onto(f, _mm256_extracti128_si256(g, 1));
        }
        const std::uint64_t low =
            _mm_crc32_u64(0, static_cast<std::uint64_t>(_mm_cvtsi128_si64(f)));
        return static_cast<std::uint32_t>(
            _mm_crc32_u64(low, static_cast<std::uint64_t>(_mm_extract_epi64(f, 1))));
    }
};

// Short lanes for what is left of a piece, then one chain for the last few
// hundred bytes.
[[gnu::target("sse4.2")]] std::uint32_t crc32c_rest(std::uint64_t r, const std::uint8_t* bytes,
                                                    std::size_t length) {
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

[[gnu::target("sse4.2")]] std::uint32_t crc32c_sse42(std::uint32_t crc, const std::uint8_t* bytes,
                                                     std::size_t length) {
    const std::uint64_t r = lanes<4096>::take(~crc, bytes, length);
    return crc32c_rest(r, bytes, length);
}

[[gnu::target("pclmul,vpclmulqdq,avx2,sse4.2")]] std::uint32_t
crc32c_stripes(std::uint32_t crc, const std::uint8_t* bytes, std::size_t length) {
    const std::uint64_t r = stripes::take(~crc, bytes, length);
    return crc32c_rest(r, bytes, length);
}

// The processor is asked once, at the first fingerprint.
bool has_sse42() {
    static const bool has = __builtin_cpu_supports("sse4.2") != 0;
    return has;
}

bool has_folding() {
    static const bool has = has_sse42() && __builtin_cpu_supports("pclmul") != 0 &&
                            __builtin_cpu_supports("avx2") != 0 &&
                            __builtin_cpu_supports("vpclmulqdq") != 0;
    return has;
}

} // namespace

std::uint32_t crc32c_lanes(std::uint32_t crc, const std::uint8_t* bytes, std::size_t length) {
    return has_sse42() ? crc32c_sse42(crc, bytes, length) : crc32c_portable(crc, bytes, length);
}

std::uint32_t crc32c_folded(std::uint32_t crc, const std::uint8_t* bytes, std::size_t length) {
    return has_folding() ? crc32c_stripes(crc, bytes, length) : crc32c_lanes(crc, bytes, length);
}

std::uint32_t crc32c(std::uint32_t crc, const std::uint8_t* bytes, std::size_t length) {
    return crc32c_folded(crc, bytes, length);
}
#else
std::uint32_t crc32c_lanes(std::uint32_t crc, const std::uint8_t* bytes, std::size_t length) {
    return crc32c_portable(crc, bytes, length);
}

std::uint32_t crc32c_folded(std::uint32_t crc, const std::uint8_t* bytes, std::size_t length) {
    return crc32c_portable(crc, bytes, length);
}

std::uint32_t crc32c(std::uint32_t crc, const std::uint8_t* bytes, std::size_t length) {
    return crc32c_portable(crc, bytes, length);
}
#endif
