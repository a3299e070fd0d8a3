#include "image/erased_chunks.h"

#include "image/checked.h"
#include "image/dry_run.h"
#include "image/plan.h"

#include <algorithm>
#include <array>

namespace {

constexpr std::uint8_t erased = 0xFF;

struct counts_state {
    chunk_shape shape{};
    std::uint32_t skipped = 0; // 1 when the first piece is not counted
    bool chunk_erased = false; // the chunk in progress, so far
    std::array<std::uint32_t, std::size_t{max_pieces} * max_spans> erased_bytes{};
};

counts_state counts;

bool counted(std::uint32_t index) {
    return counts.shape.chunk != 0 && index >= counts.skipped && index < max_pieces;
}

// The chunk of size bytes at start in piece index is complete.
void close_chunk(std::uint32_t index, std::uint32_t start, std::uint32_t size) {
    if (counts.chunk_erased) {
        counts.erased_bytes[std::size_t{index} * max_spans + start / counts.shape.span] += size;
    }
}

// Forgets every count, in place: the table is too large for a temporary
// on the board's stack.
void reset_counts() {
    counts.shape = chunk_shape{};
    counts.skipped = 0;
    counts.chunk_erased = false;
    counts.erased_bytes.fill(0);
}

} // namespace

chunk_shape attached_chunk_shape(std::uint32_t block) {
    const plan_chips chips = attached_plan_chips();
    const std::uint32_t chunk = plan_chunk_bytes(chips);
    const std::uint32_t span = plan_smallest_block(chips);
    const bool fits = block != 0 && chunk != 0 && span != 0 && span % chunk == 0 &&
                      block % span == 0 && block / span <= max_spans;
    return fits ? chunk_shape{chunk, span} : chunk_shape{0, 0};
}

void erased_chunks_begin(chunk_shape shape, std::uint32_t first) {
    reset_counts();
    counts.shape = shape;
    counts.skipped = first != 0 ? 1 : 0;
}

void erased_chunks_add(std::uint32_t index, std::uint32_t at, const std::uint8_t* bytes,
                       std::size_t n) {
    if (!counted(index)) {
        return;
    }
    const std::uint32_t chunk = counts.shape.chunk;
    const auto erased_run = [](const std::uint8_t* from, std::size_t length) {
        return std::all_of(from, from + length, [](std::uint8_t b) { return b == erased; });
    };
    // The chunk in progress from an earlier call.
    if (const std::uint32_t in_chunk = at % chunk; in_chunk != 0) {
        const auto take = static_cast<std::uint32_t>(std::min<std::size_t>(n, chunk - in_chunk));
        counts.chunk_erased = counts.chunk_erased && erased_run(bytes, take);
        at += take;
        bytes += take;
        n -= take;
        if (take == chunk - in_chunk) {
            close_chunk(index, at - chunk, chunk);
        }
    }
    // Whole chunks: most chunks of data end the comparison at their first
    // byte.
    for (; n >= chunk; at += chunk, bytes += chunk, n -= chunk) {
        counts.chunk_erased = bytes[0] == erased && erased_run(bytes, chunk);
        close_chunk(index, at, chunk);
    }
    if (n > 0) {
        counts.chunk_erased = erased_run(bytes, n);
    }
}

void erased_chunks_end_piece(std::uint32_t index, std::uint32_t length) {
    const std::uint32_t chunk = counts.shape.chunk;
    if (counted(index) && length % chunk != 0) {
        close_chunk(index, length - length % chunk, length % chunk);
    }
}

chunk_shape erased_chunks_shape() {
    return counts.shape;
}

const std::uint32_t* erased_chunks_of(std::uint32_t index) {
    return counted(index) ? counts.erased_bytes.data() + std::size_t{index} * max_spans : nullptr;
}

void erased_chunks_power_on() {
    reset_counts();
}
