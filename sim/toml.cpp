// The TOML parser of board.toml (toml++), compiled into this library instead
// of loaded from its shared library: a run of the utility then binds no
// shared library but the C library at start-up, which is most of the time of
// a short run. The other files include toml++ as declarations only.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
