// The chunks of 0xFF in each piece of the image file, counted while the
// check reads it.
//
// Under /K the driver leaves out every write chunk that is all 0xFF, so what
// a written block programs depends on where its image bytes hold them. The
// summary that /K shows before its question needs that for every block it
// plans; counting the chunks in the check's one reading of the file spares
// the plan a reading of its own. With the pieces' fingerprints (whether a
// block already holds its bytes) the counts are all the plan needs of the
// file, but for the first block behind a boot record and a piece too short
// for the write buffer, whose bytes the plan reads.
#pragma once

#include <cstddef>
#include <cstdint>

// How the pieces are counted: in chunks as the driver sends a long write
// (the attached chips' write buffer, or bus unit), one count per span of
// the block (its smallest erase block), since the plan adds up the bytes
// per erase block.
struct chunk_shape {
    std::uint32_t chunk; // 0: nothing is counted
    std::uint32_t span;
    bool operator==(const chunk_shape&) const = default;
};

// The most spans a block may have: the parameter blocks in one main block.
inline constexpr std::uint32_t max_spans = 8;

// The shape for the chips attached now and the block the update works in;
// chunk 0 where the block does not divide into at most max_spans spans of
// whole chunks.
chunk_shape attached_chunk_shape(std::uint32_t block);

// Starts the counts of a newly opened file whose first piece begins first
// bytes into its block (behind a boot record; that piece is not counted).
void erased_chunks_begin(chunk_shape shape, std::uint32_t first);
// The next n bytes of piece index, at offset at from the piece's start: the
// bytes of each piece arrive in order.
void erased_chunks_add(std::uint32_t index, std::uint32_t at, const std::uint8_t* bytes,
                       std::size_t n);
// Piece index ends after length bytes.
void erased_chunks_end_piece(std::uint32_t index, std::uint32_t length);

chunk_shape erased_chunks_shape();
// Piece index's counts, one per span of its block; null when it was not
// counted.
const std::uint32_t* erased_chunks_of(std::uint32_t index);

// Power-on state: nothing counted.
void erased_chunks_power_on();
