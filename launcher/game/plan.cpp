#include "launcher/game/plan.hpp"

#include <limits>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "launcher/game/paths.hpp"
#include "launcher/platform/disk_space.hpp"

namespace velmar::game {

namespace {

bool has_windows_destination(const Blob& blob) {
    for (const auto& d : blob.destinations)
        if (d.platform == Platform::Windows) return true;
    return false;
}

}  // namespace

DownloadPlan plan_missing_objects(const std::filesystem::path& root, const Manifest& manifest) {
    auto required = required_objects(manifest, Platform::Windows);

    // The manifest has no chunk sizes: each chunk gets an equal share of its blob, the remainder spread
    // one byte each over the first chunks. The first estimate of an id wins.
    std::unordered_map<std::string, std::uint64_t> estimate;
    for (const auto& blob : manifest.blobs) {
        if (!has_windows_destination(blob) || !blob.chunks || blob.chunks->empty()) continue;
        const auto& chunks = *blob.chunks;
        const std::uint64_t n = chunks.size();
        const std::uint64_t q = blob.size / n, r = blob.size % n;
        for (std::uint64_t i = 0; i < n; ++i) estimate.emplace(chunks[i], i < r ? q + 1 : q);
    }
    for (const auto& bundle : manifest.bundles) estimate.emplace(bundle.hash, bundle.size);

    DownloadPlan plan;
    for (const auto& id : required) {
        // Only a file is an object: a pipe, a socket or a folder in its place is fetched again (and put
        // in its place), never waited on or taken for it.
        std::error_code ec;
        auto st = std::filesystem::status(object_path(root, id), ec);
        if (!ec && std::filesystem::is_regular_file(st)) continue;
        plan.missing.push_back(id);
        auto it = estimate.find(id);
        std::uint64_t add = it == estimate.end() ? 0 : it->second;
        plan.bytes = plan.bytes > std::numeric_limits<std::uint64_t>::max() - add ? std::numeric_limits<std::uint64_t>::max()
                                                                                    : plan.bytes + add;
    }
    plan.count = static_cast<std::uint32_t>(plan.missing.size());
    return plan;
}

std::uint64_t disk_space_needed(std::uint64_t bytes) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t doubled = bytes > kMax / 2 ? kMax : bytes * 2;
    return doubled > kMax - kDiskHeadroom ? kMax : doubled + kDiskHeadroom;
}

Result<DiskSpaceCheck> check_disk_space(const std::filesystem::path& root, std::uint64_t bytes,
                                        const platform::FreeSpaceProbe& measure) {
    // A root that does not exist yet is measured on the volume of its nearest existing ancestor.
    std::filesystem::path probe = root;
    for (;;) {
        std::error_code ec;
        auto st = std::filesystem::status(probe, ec);
        if (!ec && std::filesystem::exists(st)) break;
        if (!probe.has_relative_path() || probe.parent_path() == probe || probe.parent_path().empty())
            return Error(fmt::format("no existing ancestor for {}", root.string()));
        probe = probe.parent_path();
    }
    auto available = measure ? measure(probe) : platform::volume_free_bytes(probe);
    if (!available.ok()) return std::move(available).error();
    DiskSpaceCheck check;
    check.needed = disk_space_needed(bytes);
    check.available = *available;
    check.sufficient = check.available >= check.needed;
    return check;
}

}  // namespace velmar::game
