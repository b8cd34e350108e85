// The second start's hand-over message, as the running launcher reads it from its socket: any line
// reads as a message (empty members for what is not one), and what is sent reads back the same.
#include "launcher/shell/hand_over.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velmar::shell::decode_hand_over;
    using velmar::shell::encode_hand_over;
    const auto message = decode_hand_over(velmar::fuzz::text(data, size));
    const std::string line = encode_hand_over(message);
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) velmar::fuzz::broken("not one line");
    if (!(decode_hand_over(std::string_view(line).substr(0, line.size() - 1)) == message))
        velmar::fuzz::broken("a message does not read back the same");
    return 0;
}
