/*
 * Turns the process arguments into an exit status. The parsed command line either ends the run at
 * once with its text, or supplies the arguments for a chain of steps: collect sources, load the
 * key, pack, write the signed manifest. The first step that fails hands its error straight back,
 * and the error's chain of causes is then printed as one report.
 */
#include "packer/run.hpp"

#include <filesystem>

#include "packer/args.hpp"
#include "packer/manifest.hpp"
#include "packer/pack.hpp"
#include "packer/sign.hpp"
#include "packer/walk.hpp"

namespace kitpress {

namespace {

// Further lines of a multi-line text start at the column of its first line.
std::string indent_continuation(const std::string& text, std::size_t column) {
    std::string out;
    for (char c : text) {
        out.push_back(c);
        // The padding follows the newline at once, so a text ending in a newline gets trailing
        // spaces.
        if (c == '\n') out.append(column, ' ');
    }
    return out;
}

velmar::Status run_pack(const Args& args, std::FILE* err) {
    auto files = collect_source_files(args.shared, args.windows_overlay, args.macos_overlay);
    if (!files.ok()) return std::move(files).error();
    std::fprintf(err, "collected %zu source files\n", files->size());
    std::fflush(err);

    // The key is checked before anything is written: a bad key leaves the output as it was.
    auto key = load_sign_key(args.sign_key);
    if (!key.ok()) return std::move(key).error();

    auto packed = pack_objects(*files, args.output, args.upstream_store, args.hash_cache, err);
    if (!packed.ok()) return std::move(packed).error();
    // Reached only after packing succeeded, so the manifest describes a complete result.
    return write_signed_manifest(*packed, args.output, args.version, args.chunk_store_base, *key, err);
}

}  // namespace

std::string format_error_report(const velmar::Error& error) {
    const auto& chain = error.chain();
    std::string out = "Error: " + (chain.empty() ? std::string() : chain.front()) + "\n";
    if (chain.size() > 1) {
        out += "\nCaused by:\n";
        if (chain.size() == 2) {
            // A single cause carries no number, only four spaces, and its further lines align with
            // that.
            out += "    " + indent_continuation(chain[1], 4) + "\n";
        } else {
            for (std::size_t i = 1; i < chain.size(); ++i) {
                std::string number = std::to_string(i - 1);
                // Numbers count from 0 and are right-aligned to five columns. With ": " the text
                // starts at column 7, hence the 7 below: cause 0 prints as "    0: text".
                std::string field(number.size() < 5 ? 5 - number.size() : 0, ' ');
                out += field + number + ": " + indent_continuation(chain[i], 7) + "\n";
            }
        }
    }
    return out;
}

int run(int argc, char** argv, std::FILE* out, std::FILE* err) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "kitpress";
    // A path ending in a slash has an empty filename, so the fallback is needed here too.
    if (program.empty()) program = "kitpress";

    auto parsed = parse_command_line(args, program);
    switch (parsed.kind) {
        case ParsedCommandLine::Kind::Help:
            std::fputs(parsed.text.c_str(), out);
            std::fflush(out);
            return 0;
        case ParsedCommandLine::Kind::Refused:
            std::fputs(parsed.text.c_str(), err);
            std::fflush(err);
            return 2;
        case ParsedCommandLine::Kind::Run:
            break;
    }
    auto status = run_pack(parsed.args, err);
    if (!status.ok()) {
        std::fputs(format_error_report(status.error()).c_str(), err);
        std::fflush(err);
        return 1;
    }
    return 0;
}

}  // namespace kitpress
