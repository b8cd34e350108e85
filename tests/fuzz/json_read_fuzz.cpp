// The common JSON reader with its nesting cap, through which every JSON text from outside is read:
// it ends in a value or an error, never in an exception or a crash; what it accepts is one value with
// nothing but white space after it, within the cap, and reads the same once written out again.
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

void check(std::string_view text, std::size_t cap) {
    using velmar::fuzz::broken;
    auto r = velmar::read_json(text, cap);
    auto o = velmar::read_ordered_json(text, cap);
    if (r.ok() != o.ok()) broken("the two readers disagree");
    if (!r.ok()) {
        if (r.error.message.empty()) broken("an error without a description");
        if (!velmar::is_valid_utf8(r.error.message)) broken("an error description that is not UTF-8");
        if (r.error.offset > text.size()) broken("an error offset past the text");
        if (r.error.too_deep && !velmar::json_text_too_deep(text, cap)) broken("too deep, yet no bracket past the cap");
        return;
    }
    if (text.find('\0') != std::string_view::npos) broken("a text holding a NUL byte was accepted");
    if (velmar::json_too_deep(*r.value, cap)) broken("a value deeper than the cap was accepted");
    const std::string written = r.value->dump();
    auto again = velmar::read_json(written, cap);
    if (!again.ok() || *again.value != *r.value) broken("a written value does not read back the same");
    auto ordered_again = velmar::read_ordered_json(o.value->dump(), cap);
    if (!ordered_again.ok() || ordered_again.value->dump() != o.value->dump())
        broken("an ordered value does not read back the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks a small cap, so that the limit's edge is met often; the rest is the text.
    const std::string_view text = velmar::fuzz::text(data + 1, size - 1);
    check(text, 1 + data[0] % 8);
    check(text, velmar::kJsonMaxDepth);
    return 0;
}
