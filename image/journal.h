// The journal of an update or erase, "Romwarden.jnl" in the folder of the
// image file (for an erase, of the /F path): what the run is (the action as
// typed, the image path, its size and checksum, the range, the backup) and
// the block it is working on. It is written before the first command that
// changes a chip and brought up to date before each block's first one, each
// time whole under a temporary name and then renamed, so that a power cut
// leaves either the last journal or the one before. A run that completes
// removes it.
//
// A journal found when a run starts names the run that did not complete and
// its block ("Interrupted: ..."). When the new run is the same one (the same
// kind of action, image size and checksum, and range), that block is erased
// and written again even where /K finds it equal: bits a cut programmed
// weakly can read right now and flip later. A different run leaves that
// journal alone and writes none of its own.
#pragma once

#include <cstdint>

struct checked_image;

// After the options: looks for the journal beside image_path and reports it.
// action_word is the action option as typed ("/UO", "/ES20000,40000").
void journal_look(const char* action_word, const char* image_path, bool is_update);
// The backup the run writes first (/W), named in its journal.
void journal_set_backup(const char* path);

// What the run is; the first call of the run counts. The checksum of an
// update's image comes from what the check read (journal_checksum).
void journal_set_run(std::uint64_t size, std::uint32_t checksum, std::uint32_t start,
                     std::uint32_t length);
std::uint32_t journal_checksum(const checked_image& image);
// The run is about to change the block at block_start: the journal says so.
void journal_block(std::uint32_t block_start);
// Whether the block at block_start is the one the interrupted run left
// incomplete, in the same run: it is then redone, /K or not. The dry run's
// plan asks the same ("redo").
bool journal_redo(std::uint32_t block_start);
// The end of the run: a run that completed (status 0) removes the journal it
// wrote or redid; any other leaves it.
void journal_finish(bool completed);

void journal_power_on();
