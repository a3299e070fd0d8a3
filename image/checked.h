// The image as the check read it, and the comparison before each block.
//
// The update writes what the check read, from the file the check opened. The
// check keeps the header bytes, the length and a fingerprint of every piece
// of the file that the update's block loop will take for one block (its
// CRC-32C, see image/fingerprint.h); the update compares the header before
// its first erase and each piece before it erases the block for it. A file
// rewritten while the question waits is refused, or stopped at its first
// changed block; a file that grows is written up to the length that was
// checked.
#pragma once

#include "image/header.h"

#include <array>
#include <cstdint>
#include <cstdio>

// The image file the check holds open; fatal_error closes it.
extern std::FILE* open_image_file;

// 0: valid image (or no header), -1: checksum mismatch, or a path that is
// not a regular file. On -1 the main sequence reports "No Valid Image found:
// %s\n\r" with report_failure, so that a script sees from the exit status
// that nothing was written. A valid image stays open (open_image_file) with
// what the check read of it, for the update. image_not_opened when the file
// did not open (image/actions.h).
std::int32_t check_image(const char* path);
// Closes the image file the check left open, and forgets what it read.
void close_image_file();

// The most pieces that a file the flash can hold may have: 64 MB in 128 KB
// blocks, and the short first piece behind a boot record.
inline constexpr std::uint32_t max_pieces = 0x4000000 / 0x20000 + 2;

// How the update cuts the file into the pieces it reads, one per block.
struct piece_cut {
    std::uint32_t start; // file offset of the first piece: 0, or behind the header
    std::uint32_t first; // the first piece's length (a block, less a boot record)
    std::uint32_t block; // every further piece's; 0: no usable flash, no pieces
};

struct checked_image {
    std::FILE* file;                        // open from the check to the end of the update
    const char* path;                       // as the check was given it
    std::uint64_t length;                   // the bytes the check read
    std::uint8_t header[image_header_size]; // the file's first bytes as read
    std::uint32_t header_count;             // up to 512
    piece_cut cut;
    std::uint32_t pieces; // fingerprints taken
    bool too_long;        // more pieces than max_pieces
    std::array<std::uint32_t, max_pieces> prints;
};

// What the check (or the update without one) read of the open file.
const checked_image& image_as_checked();
// Whether the check left the file at path open.
bool checked_image_open(const char* path);
// The update without a check before it reads the file once here, so that
// it too writes only what it read: 0, -1 when refused (reported), or
// image_not_opened.
std::int32_t take_image_unchecked(const char* path);
// Closes the file and forgets what was read of it.
void forget_checked_image();

// The check's block size, as the update will ask for it: the chip's main
// block, or 0 when the update cannot serve it.
std::uint32_t usable_block_size();

// Reads the header again into header (512 bytes) and refuses it unless it
// is the header the check read: the header that is placed is the one that
// was checked. The count is the check's, up to 512; the rest is zeroed.
bool header_as_checked(std::FILE* file, const char* path, std::uint8_t* header);

// One block's worth of the file in the io_buffer.
struct block_data {
    std::uint32_t count;  // bytes taken from the file, the header included
    std::uint32_t length; // bytes to program
    bool as_checked;      // the piece is what the check read
};
// Reads piece index of the file into the io_buffer from offset on (20 behind
// a boot record, else 0): never more than the check read there.
block_data read_piece(std::FILE* file, std::uint32_t index, std::uint32_t offset);
// Sets the file to the start of piece index: false when it cannot.
bool seek_piece(std::FILE* file, std::uint32_t index);
// The bytes of piece index that the check read (0 past its length).
std::uint32_t checked_piece_length(std::uint32_t index);
// Whether nothing the check read lies behind piece index.
bool last_checked_piece(std::uint32_t index);
// Whether length bytes at bytes have the fingerprint the check took of piece
// index.
bool piece_as_checked(std::uint32_t index, const std::uint8_t* bytes, std::uint32_t length);
// Reads piece index once more into to (for naming the byte a failed reading
// of the flash differs in): false when it is no longer what the check read.
bool read_piece_again(std::FILE* file, std::uint32_t index, std::uint8_t* to);
void report_changed_block(const char* path, std::uint32_t destination);

// Power-on state: no file open, nothing read.
// Whether check_image also counts each piece's chunks of 0xFF
// (image/erased_chunks.h), which only the plans of /K and /N use; on at
// power-on. Off, the check of a plain update does no more than sum and
// fingerprint, and a plan made after it reads the pieces from the file.
void check_counts_erased_chunks(bool on);
void checked_image_power_on();
