// The backup before the first erase (/W): the blocks an update or an erase
// will change, saved as a dump of their span, and the check before each
// erase that the flash still holds what the backup holds.
//
// The file is what a dump of the span writes (type 8 at the span's start,
// the dump's entry point, name, header and checksum, boot flags 0), so that
// updating from it with /K puts exactly those blocks back. It is written
// beside its destination, read back and compared with the flash under the
// flash lock, and only then takes the destination's place.
#pragma once

#include <cstdint>

// The blocks a run will change: [start, start + size), whole blocks; size 0
// when it changes none. known is false when the run's own range is one that
// the update or erase will refuse: then no backup is made, and nothing is
// said of one.
struct backup_span {
    std::uint32_t start;
    std::uint32_t size;
    bool known;
};

// What the run is to change, as its options say it.
struct backup_request {
    bool update;           // the image the check read, placed at address
    bool erase;            // [address, address + size)
    std::uint32_t address; // as the options give it
    std::uint32_t size;    // of the erase
    bool registry;         // the registry erase too
    std::uint32_t registry_base;
    std::uint32_t registry_size;
    bool keep_unchanged; // /K: only the blocks that differ from what the run leaves
};

// The span from the first to the last block that the run erases; with an
// action and the registry erase, one span over both and the blocks between.
backup_span backup_span_of(const backup_request& request);

// Whether the backup may go to path: not empty, not one of the board's own
// files and not the image file (image: null without an update), compared by
// identity. A refusal is reported ("Backup to %s failed: cannot open").
bool backup_path_allowed(const char* path, const char* image);

// Saves the span into the file at path, before the first command that
// changes a chip: "Backup 0x%08x Size 0x%x to %s", or "Backup not needed: no
// Block changes" for an empty span. False when it failed (reported: nothing
// may be erased then); true when written, not needed, or the span is not
// known. A run makes one backup: later calls answer as the first did.
bool write_backup(const char* path, const backup_span& span);
// What a dry run says in place of the backup; nothing is written.
void report_backup_dry_run(const char* path, const backup_span& span);

// Whether the run made its backup, or tried and failed.
bool backup_attempted();
bool backup_failed();

// Under the flash lock, before a block is erased: whether the block still
// holds what the backup holds (always true without a backup). A block that
// changed since, or that the backup does not cover, is reported ("Flash at
// 0x%08x changed since its Backup") and must not be erased.
bool backup_holds_block(std::uint32_t start, std::uint32_t size);
// After the run itself erased or programmed a block: what it holds now is
// what later checks of the same block compare with.
void backup_block_changed(std::uint32_t start, std::uint32_t size);

// Power-on state: no backup.
void backup_power_on();
