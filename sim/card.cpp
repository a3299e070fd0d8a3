#include "sim/card.h"

namespace sim {
namespace {

struct card_state {
    std::uint32_t kb_s = default_card_kb_s;
    std::uint64_t bytes_read = 0;
};

card_state card;

} // namespace

void card_power_on(std::uint32_t kb_s) {
    card = card_state{kb_s, 0};
}

void card_read(std::uint64_t bytes) {
    card.bytes_read += bytes;
}

std::uint64_t card_bytes_read() {
    return card.bytes_read;
}

std::uint32_t card_kb_s() {
    return card.kb_s;
}

double card_read_us() {
    return card.kb_s == 0 ? 0.0 : static_cast<double>(card.bytes_read) * 1e6 / 1024.0 / card.kb_s;
}

} // namespace sim
