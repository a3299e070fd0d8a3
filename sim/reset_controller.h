// The reset controller of the simulated board: a block of registers at
// physical 0x40F00000 whose writes the board sees. The utility writes the
// reset register (0x40F00008) before it asks for a reboot; the board reports
// that value in events.log.
#pragma once

#include "sim/bus_router.h"

#include <array>
#include <cstdint>
#include <optional>

namespace sim {

inline constexpr std::uint64_t reset_block_phys = 0x40F00000;
inline constexpr std::uint32_t reset_block_span = 0x10000;
inline constexpr std::uint32_t reset_register_offset = 8; // physical 0x40F00008

class reset_controller final : public bus_device {
  public:
    // Offsets within the block; a 16-bit access reaches the half of its word
    // that bit 1 selects.
    std::uint32_t bus_read(std::uint32_t offset, int width) override;
    void bus_write(std::uint32_t offset, int width, std::uint32_t value) override;
    bool plain_reads() const override { return false; }

    // The reset register, if it was written since power-on.
    std::optional<std::uint32_t> reset_register() const;
    // Every register 0, nothing written.
    void power_on();

  private:
    static std::size_t index(std::uint32_t offset) { return (offset % reset_block_span) / 4; }
    std::array<std::uint32_t, reset_block_span / 4> words_{};
    bool reset_written_ = false;
};

// The board's one reset controller.
reset_controller& board_reset_controller();

// The value of the reset register at physical 0x40F00008, if it was written in
// this run.
std::optional<std::uint32_t> reset_register_written();

} // namespace sim
