// The window-state file as the desktop program reads it at start-up: any file gives a state of a
// usable size or none, never an exception or a crash, and a state saved into that file reads back the
// same, whatever else the file held.
#include <stdlib.h>

#include <fstream>
#include <string>

#include "launcher/shell/main_window.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

const std::filesystem::path& state_path() {
    static const std::filesystem::path p = velmar::fuzz::scratch_file(".window-state.json");
    return p;
}

bool same(const velmar::shell::WindowState& a, const velmar::shell::WindowState& b) {
    return a.width == b.width && a.height == b.height && a.x == b.x && a.y == b.y && a.maximized == b.maximized &&
           a.fullscreen == b.fullscreen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velmar::fuzz::broken;
    {
        std::ofstream out(state_path(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const auto state = velmar::shell::load_window_state(state_path(), "main");
    if (!state) return 0;
    if (state->width <= 0 || state->height <= 0) broken("a state without a usable size");
    velmar::shell::WindowState moved = *state;
    moved.x += moved.x < 1000 ? 1 : -1;
    velmar::shell::save_window_state(state_path(), "main", moved);
    const auto back = velmar::shell::load_window_state(state_path(), "main");
    if (!back || !same(*back, moved)) broken("a saved state does not read back the same");
    return 0;
}
