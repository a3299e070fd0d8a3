// The help text the utility prints for /?, byte for byte, as its users see it.
#pragma once

#include <string>

namespace test {

inline const std::string help_text =
    "Romwarden V1.00\r\n"
    "Options:\r\n"
    "  /Bf  - Add Bootflag f\r\n"
    "  /Dx  - Dump Partition x\r\n"
    "  /Ex  - Erase Partition x\r\n"
    "  /Ux  - Update Partition x\r\n"
    "  /Y   - Erase Registry when finished\r\n"
    "  /RW  - Perform a reset (warm) when finished\r\n"
    "  /RC  - Perform a reset (cold) when finished\r\n"
    "  /Fy  - Set Filename y\r\n"
    "  /Q   - No user entries necessary\r\n"
    "  /K   - Keep Blocks that need no change\r\n"
    "  /N   - No Flash change: show the Plan only\r\n"
    "  /Wy  - Write a Backup of the Blocks to change to file y\r\n"
    "  /Vn  - Set Verbosity n = {0...4} 4=highest\r\n"
    "\r\nPartition x is\r\n"
    "  A   - for the whole Flash\r\n"
    "  B   - for the Boot Loader\r\n"
    "  O   - for the Operating Sytem + Boot-Bitmap\r\n"
    "  P   - for the PSM\r\n"
    "  R   - for the Registry\r\n"
    "  X   - for the reserved Flash Area\r\n"
    "  Sa,n- for Start Adress a, Size n\r\n"
    "\r\nBootflag f is\r\n"
    "  C   - continue with next file\r\n"
    "  R   - erase Registry (only standard MemLayout Supported)\r\n"
    "  P   - erase PSM      (only standard MemLayout Supported)\r\n";

} // namespace test
