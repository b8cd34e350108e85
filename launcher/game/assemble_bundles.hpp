#pragma once
// Bundles of one run. A bundle object is opened once, and the members of one size are read and hashed
// once, the first time a destination of that size asks: the candidates of every later destination are
// then looked up, never read again. What a destination finds is what reading its candidates in member
// order would find, failures included.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/file_io.hpp"
#include "common/hash.hpp"
#include "common/manifest.hpp"

namespace velmar::game::reassembly {

// A member's bytes as the bundle file gives them.
struct MemberRead {
    std::int32_t err = 0;  // 0: read whole; -1: the bundle ends first; else errno
    Digest digest{};
};

// Look-ups in a size class of many members, a hash and a position each (the texts and digests stay with
// the members and their reads); a small class is searched in order.
struct ClassLookup {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> names;    // by name hash, then position
    std::vector<std::pair<std::uint64_t, std::uint32_t>> digests;  // by digest prefix, then position; whole reads only
};

// The members of one size, in member order, with their reads.
struct SizeClass {
    const BundleMember* const* members = nullptr;
    const MemberRead* reads = nullptr;
    std::size_t count = 0;
    std::size_t first_failed = SIZE_MAX;  // position of the first that cannot be read
    const ClassLookup* lookup = nullptr;

    // Position of the first member of the name.
    std::optional<std::size_t> first_named(std::string_view name) const;
    // Position of the first member read whole whose bytes have the digest.
    std::optional<std::size_t> first_with(const Digest& d) const;
};

// What a bundle keeps per member is its place in the size order and its read: a release of many small
// files holds nothing more per file here.
class OpenBundle {
public:
    OpenBundle(const std::filesystem::path& path, const Bundle& bundle);
    int open_error() const { return open_error_; }
    int fd() const { return fd_.get(); }
    std::uint64_t id() const { return id_; }

    // The members of the size with their reads; none when there is no such member.
    std::optional<SizeClass> size_class(std::uint64_t size);

private:
    struct Class {
        std::uint64_t size = 0;
        std::uint32_t first = 0, count = 0;
        std::size_t first_failed = SIZE_MAX;
        std::once_flag read_once;
        std::unique_ptr<ClassLookup> lookup;
    };

    void index();
    MemberRead read_member(const BundleMember* const* members, std::size_t count, std::size_t i) const;
    void read_class(Class& c);

    const Bundle& bundle_;
    const std::uint64_t id_;
    UniqueFd fd_;
    int open_error_ = 0;
    std::uint64_t file_size_ = UINT64_MAX;
    std::once_flag indexed_;
    std::vector<const BundleMember*> order_;  // by size, then member order
    std::vector<MemberRead> reads_;           // in that order, each class's filled when it is first asked for
    std::vector<Class> classes_;              // by size
};

class Bundles {
public:
    Bundles(const std::filesystem::path& root, const Manifest& manifest);
    const Bundle* find(const std::string& id) const;
    std::shared_ptr<OpenBundle> open(const Bundle& bundle);
    // After its object was deleted: the next destination opens it again (and fails).
    void forget(const std::string& id);
private:
    std::filesystem::path root_;
    std::map<std::string, const Bundle*> index_;
    std::mutex m_;
    std::unordered_map<std::string, std::shared_ptr<OpenBundle>> open_;
};

}  // namespace velmar::game::reassembly
