// Writing the manifest's JSON text: 2-space pretty layout, keys in declaration order, absent options
// left out, no final newline; whole, or a piece at a time.
#include "common/manifest.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "common/text.hpp"

namespace velmar {

namespace {

// Keeps one comma flag for all levels instead of a stack: open() sets first_ for the new
// container, and close() clears it, because the container just closed is itself an element of the
// one around it.
class Writer {
public:
    Writer() = default;
    // With a sink, the text goes out in pieces of about kPiece bytes as it is made.
    explicit Writer(const ManifestSink* sink) : sink_(sink) {}
    // Tested between elements and not inside one, so a piece may pass this size by the length of
    // the last element written.
    static constexpr std::size_t kPiece = 1 << 20;

    // Checks before appending, so refused text leaves out_ as it was. The check is needed because
    // append_json_string copies bytes from 0x80 up unchanged.
    Status text(std::string_view s) {
        if (!is_valid_utf8(s)) return Error("manifest text is not valid UTF-8");
        append_json_string(out_, s);
        return {};
    }
    void number(std::uint64_t v) { out_ += std::to_string(v); }

    void open(char bracket) {
        out_.push_back(bracket);
        ++depth_;
        first_ = true;
    }
    void close(char bracket) {
        // The depth drops before the newline, so the closing bracket lines up with the line that
        // opened it. An empty container gets no newline and comes out as [] or {}.
        --depth_;
        if (!first_) newline();
        out_.push_back(bracket);
        first_ = false;
    }
    // Starts the next element of the innermost list or object.
    void element() {
        if (!first_) out_.push_back(',');
        // Here out_ ends with a comma or an opening bracket, so a piece is not cut inside a string
        // or number. The pieces joined in order are the whole text.
        if (sink_ && out_.size() >= kPiece) spill();
        newline();
        first_ = false;
    }
    // What is left for the sink; the first failure of the sink, or of a piece before.
    Status finish() {
        if (sink_ && !out_.empty()) spill();
        // Moves the status out, so this is called once, after the last element.
        return std::move(sink_status_);
    }
    // The value must follow directly with text(), number() or open(); another element() would put
    // a comma after the colon.
    Status key(std::string_view k) {
        element();
        VELMAR_CHECK(text(k));
        out_ += ": ";
        return {};
    }
    std::string take() { return std::move(out_); }

private:
    void newline() {
        out_.push_back('\n');
        out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
    }
    void spill() {
        // After a failure the sink is not called again, but out_ is still emptied, so the rest of
        // the manifest does not pile up in memory.
        if (sink_status_.ok()) sink_status_ = (*sink_)(out_);
        out_.clear();
    }
    std::string out_;
    int depth_ = 0;
    bool first_ = true;
    const ManifestSink* sink_ = nullptr;
    Status sink_status_;
};

// Writes just the value; the caller has written its key.
Status write_totals(Writer& w, const PlatformTotals& t) {
    w.open('{');
    VELMAR_CHECK(w.key("bytes"));
    w.number(t.bytes);
    VELMAR_CHECK(w.key("files"));
    w.number(t.files);
    w.close('}');
    return {};
}

// The next element of a list of blobs or bundles, opened with the content's id and size.
Status open_content(Writer& w, std::string_view hash, std::uint64_t size) {
    // The object is left open so that the caller can add its own members, and the caller must
    // close it.
    w.element();
    w.open('{');
    VELMAR_CHECK(w.key("hash"));
    VELMAR_CHECK(w.text(hash));
    VELMAR_CHECK(w.key("size"));
    w.number(size);
    return {};
}

// The order of the calls is the order of the keys in the text. An early return leaves brackets
// open, so what was written up to then is not valid JSON.
Status write_manifest(Writer& w, const Manifest& m) {
    w.open('{');
    VELMAR_CHECK(w.key("version"));
    VELMAR_CHECK(w.text(m.version));
    VELMAR_CHECK(w.key("createdAt"));
    VELMAR_CHECK(w.text(m.created_at));
    VELMAR_CHECK(w.key("platforms"));
    w.open('[');
    for (auto p : m.platforms) {
        // The list is open at depth 2 here, inside the root object, so each platform name stands
        // on its own line behind four spaces.
        w.element();
        VELMAR_CHECK(w.text(platform_name(p)));
    }
    w.close(']');
    VELMAR_CHECK(w.key("chunkStoreBase"));
    VELMAR_CHECK(w.text(m.chunk_store_base));
    VELMAR_CHECK(w.key("totals"));
    w.open('{');
    VELMAR_CHECK(w.key("windows"));
    VELMAR_CHECK(write_totals(w, m.totals.windows));
    VELMAR_CHECK(w.key("macos"));
    VELMAR_CHECK(write_totals(w, m.totals.macos));
    w.close('}');

    VELMAR_CHECK(w.key("blobs"));
    w.open('[');
    for (const auto& b : m.blobs) {
        VELMAR_CHECK(open_content(w, b.hash, b.size));
        // Absent chunks leave the key out, while a list that is present but empty is still
        // written, as [].
        if (b.chunks) {
            VELMAR_CHECK(w.key("chunks"));
            w.open('[');
            for (const auto& c : *b.chunks) {
                w.element();
                VELMAR_CHECK(w.text(c));
            }
            w.close(']');
        }
        if (b.bundle) {
            VELMAR_CHECK(w.key("bundle"));
            VELMAR_CHECK(w.text(*b.bundle));
        }
        VELMAR_CHECK(w.key("destinations"));
        w.open('[');
        for (const auto& d : b.destinations) {
            w.element();
            w.open('{');
            VELMAR_CHECK(w.key("platform"));
            VELMAR_CHECK(w.text(platform_name(d.platform)));
            VELMAR_CHECK(w.key("path"));
            VELMAR_CHECK(w.text(d.path));
            VELMAR_CHECK(w.key("mode"));
            // Goes out in decimal, since JSON has no octal: a mode of 0644 is written as 420.
            w.number(d.mode);
            w.close('}');
        }
        w.close(']');
        w.close('}');
    }
    w.close(']');

    VELMAR_CHECK(w.key("bundles"));
    w.open('[');
    for (const auto& b : m.bundles) {
        VELMAR_CHECK(open_content(w, b.hash, b.size));
        VELMAR_CHECK(w.key("members"));
        w.open('[');
        for (const auto& mem : b.members) {
            w.element();
            w.open('{');
            VELMAR_CHECK(w.key("name"));
            VELMAR_CHECK(w.text(mem.name));
            VELMAR_CHECK(w.key("size"));
            w.number(mem.size);
            VELMAR_CHECK(w.key("offset"));
            w.number(mem.offset);
            w.close('}');
        }
        w.close(']');
        w.close('}');
    }
    w.close(']');
    w.close('}');
    return {};
}

}  // namespace

Result<std::string> serialize_manifest(const Manifest& manifest) {
    // Without a sink nothing is spilled, so out_ holds the whole text until take().
    Writer w;
    VELMAR_CHECK(write_manifest(w, manifest));
    return w.take();
}

Status write_manifest_text(const Manifest& manifest, const ManifestSink& sink) {
    Writer w(&sink);
    Status made = write_manifest(w, manifest);
    // Runs even when writing failed, so the sink may have received the start of a text that has no
    // end; the caller has to discard it on an error. The writing error is reported ahead of the
    // sink's.
    Status sent = w.finish();
    if (!made.ok()) return made;
    return sent;
}

}  // namespace velmar
