// Game-client wire format: the incremental framer, the in-memory framer and the readers of every
// method's arguments, over any bytes.
#include <span>
#include <vector>

#include "launcher/dovi/protocol.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace velmar::dovi;

namespace {

// The readers' results are dropped: any bytes may be refused, and what is tested is that reading
// them comes back at all.
void read_every_shape(const Bytes& frame) {
    using Read = void (*)(ThriftReader&);
    const Read readers[] = {
        [](ThriftReader& r) { (void)read_connect_args(r); },
        [](ThriftReader& r) { (void)read_settings_get_args(r); },
        [](ThriftReader& r) { (void)read_settings_set_args(r); },
        [](ThriftReader& r) { (void)read_game_token_args(r); },
        [](ThriftReader& r) { (void)read_game_token_window_args(r); },
        [](ThriftReader& r) { (void)r.skip_field(kStruct); },
    };
    for (Read read : readers) {
        // A fresh reader for each shape, so that each starts from the frame's first byte and not
        // where the last one stopped.
        ThriftReader r(frame);
        // The header is the same for every shape, so one that does not read ends the whole round.
        if (!r.read_message_begin().ok()) return;
        read(r);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);

    // As the server reads a stream: exactly need() bytes at a time.
    ThriftFramer framer;
    std::size_t at = 0;
    bool failed = false;
    while (framer.need() > 0 && at < size) {
        std::size_t n = framer.need();
        // Too few bytes left for the next step, such as 3 when 4 are needed, is a cut-off message
        // and no failure: failed stays false, and done() below tells it from a whole one.
        if (n > size - at) break;
        if (!framer.feed(in.subspan(at, n)).ok()) {
            failed = true;
            break;
        }
        at += n;
    }

    std::size_t consumed = 0;
    auto framed = frame_from_bytes(in, &consumed);
    // Compared only when the in-memory framer accepts; its refusal is not held against the
    // incremental one.
    if (framed.ok()) {
        if (consumed > size) velmar::fuzz::broken("the framer used more bytes than it was given");
        if (failed || !framer.done()) velmar::fuzz::broken("the two framers disagree about a message");
        if (framer.frame() != *framed) velmar::fuzz::broken("the two framers cut a different frame");
        read_every_shape(*framed);
    }
    // The raw input too, unframed, so the readers also get bytes that no framer let through.
    read_every_shape(Bytes(data, data + size));
    return 0;
}
