// The update's end: the whole range it wrote read once more, then the boot
// record's signature.
//
// Each block is read back right after it is programmed, but a later erase can
// still reach into an earlier block (a chip whose erase block is larger than
// the drivers' table says). So once the last block is done, every block of the
// image's range, kept blocks included, is read again and compared with what
// the check read, by the pieces' fingerprints: the image file is not read for
// it. A boot loader starts an operating-system image when it finds the boot
// record's signature in front of it, so the signature goes into the flash
// last, once everything else reads right: until then its 4 bytes stay erased,
// and an update that stops or fails before leaves no signature behind.
#pragma once

#include "image/header.h"

#include <cstdint>
#include <cstdio>

// Where the signature stands in the boot record.
inline constexpr std::uint32_t boot_signature_offset = 4;
inline constexpr std::uint32_t boot_signature_size = 4;

// What the update wrote, for the reading at its end.
struct written_range {
    std::uint32_t destination; // the first block
    std::uint32_t block;       // the block size
    bool has_record;           // a boot record in front of the first piece
    // The boot record as the first block holds it, its signature erased.
    std::uint8_t record[boot_record_size];
    // The signature held back.
    std::uint8_t signature[boot_signature_size];
};

// Takes the boot record out of the first block in first (the record's bytes
// at its start): keeps it and its signature in range and leaves the
// signature's bytes in first erased.
void hold_back_signature(written_range& range, std::uint8_t* first);

// Whether the first block already holds the image except, at most, for a
// signature that is still erased: first is its content with the signature
// erased, length the bytes of it to compare, the rest of the block erased.
bool first_block_holds(const written_range& range, std::uint8_t* first, std::uint32_t length);

// Whether the first block's signature already reads as the image's.
bool signature_in_place(const written_range& range);

// Reads every block of the range once more against what the check read (file
// only for naming the byte that differs); reports the first block that does
// not read right ("Verify failed at").
bool range_reads_as_checked(const written_range& range, std::FILE* file);

// Programs the held-back signature into its erased cells and reads it back;
// nothing to do when it is there already. Reports a failure.
bool write_held_signature(const written_range& range);
