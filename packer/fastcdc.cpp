#include "packer/fastcdc.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <new>

#include <sys/mman.h>

#include "common/hash.hpp"

namespace kitpress::fastcdc {

const std::array<std::uint64_t, 26> kMasks = {
    0, 0, 0, 0, 0,
    0x0000000001804110, 0x0000000001803110, 0x0000000018035100, 0x0000001800035300,
    0x0000019000353000, 0x0000590003530000, 0x0000d90003530000, 0x0000d90103530000,
    0x0000d90303530000, 0x0000d90313530000, 0x0000d90f03530000, 0x0000d90303537000,
    0x0000d90703537000, 0x0000d90707537000, 0x0000d91707537000, 0x0000d91747537000,
    0x0000d91767537000, 0x0000d93767537000, 0x0000d93777537000, 0x0000d93777577000,
    0x0000db3777577000,
};

const std::array<std::uint64_t, 256> kGear = {
    0x3b5d3c7d207e37dc, 0x784d68ba91123086, 0xcd52880f882e7298, 0xeacf8e4e19fdcca7,
    0xc31f385dfbd1632b, 0x1d5f27001e25abe6, 0x83130bde3c9ad991, 0xc4b225676e9b7649,
    0xaa329b29e08eb499, 0xb67fcbd21e577d58, 0x0027baaada2acf6b, 0xe3ef2d5ac73c2226,
    0x0890f24d6ed312b7, 0xa809e036851d7c7e, 0xf0a6fe5e0013d81b, 0x1d026304452cec14,
    0x03864632648e248f, 0xcdaacf3dcd92b9b4, 0xf5e012e63c187856, 0x8862f9d3821c00b6,
    0xa82f7338750f6f8a, 0x1e583dc6c1cb0b6f, 0x7a3145b69743a7f1, 0xabb20fee404807eb,
    0xb14b3cfe07b83a5d, 0xb9dc27898adb9a0f, 0x3703f5e91baa62be, 0xcf0bb866815f7d98,
    0x3d9867c41ea9dcd3, 0x1be1fa65442bf22c, 0x14300da4c55631d9, 0xe698e9cbc6545c99,
    0x4763107ec64e92a5, 0xc65821fc65696a24, 0x76196c064822f0b7, 0x485be841f3525e01,
    0xf652bc9c85974ff5, 0xcad8352face9e3e9, 0x2a6ed1dceb35e98e, 0xc6f483badc11680f,
    0x3cfd8c17e9cf12f1, 0x89b83c5e2ea56471, 0xae665cfd24e392a9, 0xec33c4e504cb8915,
    0x3fb9b15fc9fe7451, 0xd7fd1fd1945f2195, 0x31ade0853443efd8, 0x255efc9863e1e2d2,
    0x10eab6008d5642cf, 0x46f04863257ac804, 0xa52dc42a789a27d3, 0xdaaadf9ce77af565,
    0x6b479cd53d87febb, 0x6309e2d3f93db72f, 0xc5738ffbaa1ff9d6, 0x6bd57f3f25af7968,
    0x67605486d90d0a4a, 0xe14d0b9663bfbdae, 0xb7bbd8d816eb0414, 0xdef8a4f16b35a116,
    0xe7932d85aaaffed6, 0x08161cbae90cfd48, 0x855507beb294f08b, 0x91234ea6ffd399b2,
    0xad70cf4b2435f302, 0xd289a97565bc2d27, 0x8e558437ffca99de, 0x96d2704b7115c040,
    0x0889bbcdfc660e41, 0x5e0d4e67dc92128d, 0x72a9f8917063ed97, 0x438b69d409e016e3,
    0xdf4fed8a5d8a4397, 0x00f41dcf41d403f7, 0x4814eb038e52603f, 0x9dafbacc58e2d651,
    0xfe2f458e4be170af, 0x4457ec414df6a940, 0x06e62f1451123314, 0xbd1014d173ba92cc,
    0xdef318e25ed57760, 0x9fea0de9dfca8525, 0x459de1e76c20624b, 0xaeec189617e2d666,
    0x126a2c06ab5a83cb, 0xb1321532360f6132, 0x65421503dbb40123, 0x2d67c287ea089ab3,
    0x6c93bff5a56bd6b6, 0x4ffb2036cab6d98d, 0xce7b785b1be7ad4f, 0xedb42ef6189fd163,
    0xdc905288703988f6, 0x365f9c1d2c691884, 0xc640583680d99bfe, 0x3cd4624c07593ec6,
    0x7f1ea8d85d7c5805, 0x014842d480b57149, 0x0b649bcb5a828688, 0xbcd5708ed79b18f0,
    0xe987c862fbd2f2f0, 0x982731671f0cd82c, 0xbaf13e8b16d8c063, 0x8ea3109cbd951bba,
    0xd141045bfb385cad, 0x2acbc1a0af1f7d30, 0xe6444d89df03bfdf, 0xa18cc771b8188ff9,
    0x9834429db01c39bb, 0x214add07fe086a1f, 0x8f07c19b1f6b3ff9, 0x56a297b1bf4ffe55,
    0x94d558e493c54fc7, 0x40bfc24c764552cb, 0x931a706f8a8520cb, 0x32229d322935bd52,
    0x2560d0f5dc4fefaf, 0x9dbcc48355969bb6, 0x0fd81c3985c0b56a, 0xe03817e1560f2bda,
    0xc1bb4f81d892b2d5, 0xb0c4864f4e28d2d7, 0x3ecc49f9d9d6c263, 0x51307e99b52ba65e,
    0x8af2b688da84a752, 0xf5d72523b91b20b6, 0x6d95ff1ff4634806, 0x562f21555458339a,
    0xc0ce47f889336346, 0x487823e5089b40d8, 0xe4727c7ebc6d9592, 0x5a8f7277e94970ba,
    0xfca2f406b1c8bb50, 0x5b1f8a95f1791070, 0xd304af9fc9028605, 0x5440ab7fc930e748,
    0x312d25fbca2ab5a1, 0x10f4a4b234a4d575, 0x90301d55047e7473, 0x3b6372886c61591e,
    0x293402b77c444e06, 0x451f34a4d3e97dd7, 0x3158d814d81bc57b, 0x034942425b9bda69,
    0xe2032ff9e532d9bb, 0x62ae066b8b2179e5, 0x9545e10c2f8d71d8, 0x7ff7483eb2d23fc0,
    0x00945fcebdc98d86, 0x8764bbbe99b26ca2, 0x1b1ec62284c0bfc3, 0x58e0fcc4f0aa362b,
    0x5f4abefa878d458d, 0xfd74ac2f9607c519, 0xa4e3fb37df8cbfa9, 0xbf697e43cac574e5,
    0x86f14a3f68f4cd53, 0x24a23d076f1ce522, 0xe725cd8048868cc8, 0xbf3c729eb2464362,
    0xd8f6cd57b3cc1ed8, 0x6329e52425541577, 0x62aa688ad5ae1ac0, 0x0a242566269bf845,
    0x168b1a4753aca74b, 0xf789afefff2e7e3c, 0x6c3362093b6fccdb, 0x4ce8f50bd28c09b2,
    0x006a2db95ae8aa93, 0x975b0d623c3d1a8c, 0x18605d3935338c5b, 0x5bb6f6136cad3c71,
    0x0f53a20701f8d8a6, 0xab8c5ad2e7e93c67, 0x40b5ac5127acaa29, 0x8c7bf63c2075895f,
    0x78bd9f7e014a805c, 0xb2c9e9f4f9c8c032, 0xefd6049827eb91f3, 0x2be459f482c16fbd,
    0xd92ce0c5745aaa8c, 0x0aaa8fb298d965b9, 0x2b37f92c6c803b15, 0x8c54a5e94e0f0e78,
    0x95f9b6e90c0a3032, 0xe7939faa436c7874, 0xd16bfe8f6a8a40c9, 0x44982b86263fd2fa,
    0xe285fb39f984e583, 0x779a8df72d7619d3, 0xf2d79a8de8d5dd1e, 0xd1037354d66684e2,
    0x004c82a4e668a8e5, 0x31d40a7668b044e6, 0xd70578538bd02c11, 0xdb45431078c5f482,
    0x977121bb7f6a51ad, 0x73d5ccbd34eff8dd, 0xe437a07d356e17cd, 0x47b2782043c95627,
    0x9fb251413e41d49a, 0xccd70b60652513d3, 0x1c95b31e8a1b49b2, 0xcae73dfd1bcb4c1b,
    0x34d98331b1f5b70f, 0x784e39f22338d92f, 0x18613d4a064df420, 0xf1d8dae25f0bcebe,
    0x33f77c15ae855efc, 0x3c88b3b912eb109c, 0x956a2ec96bafeea5, 0x1aa005b5e0ad0e87,
    0x5500d70527c4bb8e, 0xe36c57196421cc44, 0x13c4d286cc36ee39, 0x5654a23d818b2a81,
    0x77b1dc13d161abdc, 0x734f44de5f8d5eb5, 0x60717e174a6c89a2, 0xd47d9649266a211e,
    0x5b13a4322bb69e90, 0xf7669609f8b5fc3c, 0x21e6ac55bedcdac9, 0x9b56b62b61166dea,
    0xf48f66b939797e9c, 0x35f332f9c0e6ae9a, 0xcc733f6a9a878db0, 0x3da161e41cc108c2,
    0xb7d74ae535914d51, 0x4d493b0b11d36469, 0xce264d1dfba9741a, 0xa9d1f2dc7436dc06,
    0x70738016604c2a27, 0x231d36e96e93f3d5, 0x7666881197838d19, 0x4a2a83090aaad40c,
    0xf1e761591668b35d, 0x7363236497f730a7, 0x301080e37379dd4d, 0x502dea2971827042,
    0xc2c5eb858f32625f, 0x786afb9edfafbdff, 0xdaee0d868490b2a4, 0x617366b3268609f6,
    0xae0e35a0fe46173e, 0xd1a07de93e824f11, 0x079b8b115ea4cca8, 0x93a99274558faebb,
    0xfb1e6e22e08a03b3, 0xea635fdba3698dd0, 0xcf53659328503a5c, 0xcde3b31e6fd5d780,
    0x8e3e4221d3614413, 0xef14d0d86bf1a22c, 0xe1d830d3f16c5ddb, 0xaabd2b2a451504e1,
};

unsigned average_bits(std::size_t avg_size) {
    return static_cast<unsigned>(std::lround(std::log2(static_cast<double>(avg_size))));
}

namespace {

// Scans window positions [from, to) of a segment that holds position from at data[0], one position after
// the other. The 2020 form takes two bytes per step (hash = (hash << 2) + GEAR_LS[b0], tested against
// mask << 1, then hash += GEAR[b1], tested against mask); that is the plain gear hash tested at every
// position, which is what runs here. Returns the cut position, or to when there is none.
inline std::size_t scan_serial(const std::uint8_t* data, std::size_t from, std::size_t to, std::uint64_t mask,
                               std::uint64_t& hash) {
    const std::size_t count = to - from;
    const std::uint64_t* gear = kGear.data();
    std::uint64_t h = hash;
    for (std::size_t k = 0; k < count; ++k) {
        h = (h << 1) + gear[data[k]];
        if ((h & mask) == 0) [[unlikely]]
            return from + k;
    }
    hash = h;
    return to;
}

// The hash after the 64 bytes before p: older bytes are shifted out of a 64-bit hash, so this is the hash
// a serial scan holds there, as long as it started at least 64 bytes before p.
inline std::uint64_t hash_before(const std::uint8_t* p) {
    const std::uint64_t* gear = kGear.data();
    std::uint64_t h = 0;
    for (int i = 64; i > 0; --i) h = (h << 1) + gear[p[-i]];
    return h;
}

// One serial chain is bound by the latency of its shift and add. A block is therefore scanned as four
// lanes side by side, lanes 1-3 started from the 64 bytes before them (which lie in the block, after
// `from`): four independent chains that give the same hashes. The first lane to hit only says that the
// block holds a cut; the block is then rescanned lane by lane to find the first one.
inline std::size_t scan(const std::uint8_t* data, std::size_t from, std::size_t to, std::uint64_t mask,
                        std::uint64_t& hash) {
    constexpr std::size_t kLane = 16 * 1024;
    constexpr std::size_t kMinLane = 256;  // the last block's lanes shrink to what is left, down to this
    const std::uint64_t* gear = kGear.data();
    const std::size_t count = to - from;
    std::uint64_t h = hash;
    std::size_t k = 0;
    while (count - k >= 4 * kMinLane) {
        const std::size_t lane = std::min(kLane, (count - k) / 4);
        const std::uint8_t* p0 = data + k;
        const std::uint8_t* p1 = p0 + lane;
        const std::uint8_t* p2 = p1 + lane;
        const std::uint8_t* p3 = p2 + lane;
        const std::uint64_t start[4] = {h, hash_before(p1), hash_before(p2), hash_before(p3)};
        std::uint64_t h0 = start[0], h1 = start[1], h2 = start[2], h3 = start[3];
        bool hit = false;
        for (std::size_t i = 0; i < lane; ++i) {
            h0 = (h0 << 1) + gear[p0[i]];
            h1 = (h1 << 1) + gear[p1[i]];
            h2 = (h2 << 1) + gear[p2[i]];
            h3 = (h3 << 1) + gear[p3[i]];
            // Four branches rather than one test of combined flags: they fuse with the tests and cost less.
            if ((h0 & mask) == 0) [[unlikely]] { hit = true; break; }
            if ((h1 & mask) == 0) [[unlikely]] { hit = true; break; }
            if ((h2 & mask) == 0) [[unlikely]] { hit = true; break; }
            if ((h3 & mask) == 0) [[unlikely]] { hit = true; break; }
        }
        if (hit) {
            for (std::size_t l = 0; l < 4; ++l) {
                std::uint64_t lh = start[l];
                const std::size_t at = from + k + l * lane;
                std::size_t p = scan_serial(data + k + l * lane, at, at + lane, mask, lh);
                if (p < at + lane) return p;
            }
        }
        h = h3;
        k += 4 * lane;
    }
    std::size_t p = scan_serial(data + k, from + k, to, mask, h);
    if (p < to) return p;
    hash = h;
    return to;
}

// Runs one mask over window positions [from, to), across the seam between the two segments.
inline std::optional<std::size_t> scan_range(std::span<const std::uint8_t> first,
                                             std::span<const std::uint8_t> second, std::size_t from,
                                             std::size_t to, std::uint64_t mask, std::uint64_t& hash) {
    const std::size_t seam = first.size();
    if (from < std::min(to, seam)) {
        std::size_t end = std::min(to, seam);
        std::size_t p = scan(first.data() + from, from, end, mask, hash);
        if (p < end) return p;
        from = end;
    }
    if (from < to) {
        std::size_t p = scan(second.data() + (from - seam), from, to, mask, hash);
        if (p < to) return p;
    }
    return std::nullopt;
}

}  // namespace

std::size_t cut_point(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
                      const Params& params) {
    const std::size_t n = first.size() + second.size();
    if (n <= params.min_size) return n;
    const std::size_t remaining = std::min(n, params.max_size);
    const std::size_t center = n < params.avg_size ? n : params.avg_size;
    const unsigned bits = average_bits(params.avg_size);
    const std::uint64_t mask_s = kMasks[bits + params.level];
    const std::uint64_t mask_l = kMasks[bits - params.level];

    // The step index i runs from min/2 while i < center/2 (small mask), then while i < remaining/2
    // (large mask); each step covers positions 2i and 2i + 1.
    const std::size_t start = (params.min_size / 2) * 2;
    const std::size_t end_s = (center / 2) * 2;
    const std::size_t end_l = (remaining / 2) * 2;
    std::uint64_t hash = 0;
    if (start < end_s) {
        if (auto p = scan_range(first, second, start, end_s, mask_s, hash)) return *p;
    }
    const std::size_t from_l = std::max(start, end_s);
    if (from_l < end_l) {
        if (auto p = scan_range(first, second, from_l, end_l, mask_l, hash)) return *p;
    }
    return remaining;
}

namespace {

struct CandidateMasks {
    std::uint64_t any, small, large;
    explicit CandidateMasks(const Params& params) {
        const unsigned bits = average_bits(params.avg_size);
        small = kMasks[bits + params.level];
        large = kMasks[bits - params.level];
        any = small & large;  // a hit of either mask hits this one
    }
};

[[gnu::noinline]] void note(std::vector<Candidate>& out, std::uint64_t pos, std::uint64_t hash,
                            const CandidateMasks& m) {
    const bool small = (hash & m.small) == 0, large = (hash & m.large) == 0;
    if (small || large) out.push_back({pos, small, large});
}

// The hash after the bytes before p, up to kHashLeadIn of them.
inline std::uint64_t lead_in(const std::uint8_t* p, std::size_t back) {
    std::uint64_t h = 0;
    for (std::size_t i = back; i > 0; --i) h = (h << 1) + kGear[p[-static_cast<std::ptrdiff_t>(i)]];
    return h;
}

}  // namespace

void find_candidates(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> lead, std::uint64_t at,
                     const Params& params, std::vector<Candidate>& out) {
    const CandidateMasks m(params);
    const std::uint64_t* gear = kGear.data();
    const std::uint8_t* data = bytes.data();
    const std::size_t size = bytes.size();
    const std::size_t first = out.size();
    std::uint64_t h = lead_in(lead.data() + lead.size(), lead.size());
    std::size_t k = 0;
    // Four lanes side by side, as in scan(): four independent chains, the later ones started from the
    // bytes before them.
    constexpr std::size_t kMinLane = 4096;
    if (size >= 4 * kMinLane) {
        const std::size_t lane = size / 4;
        const std::uint8_t* p0 = data;
        const std::uint8_t* p1 = p0 + lane;
        const std::uint8_t* p2 = p1 + lane;
        const std::uint8_t* p3 = p2 + lane;
        std::uint64_t h0 = h, h1 = lead_in(p1, kHashLeadIn), h2 = lead_in(p2, kHashLeadIn), h3 = lead_in(p3, kHashLeadIn);
        const std::uint64_t any = m.any;
        // The loop stops at a hit and is taken up again after it is noted: with no call inside, the
        // chains stay in registers.
        for (std::size_t i = 0; i < lane; ++i) {
            for (; i < lane; ++i) {
                h0 = (h0 << 1) + gear[p0[i]];
                h1 = (h1 << 1) + gear[p1[i]];
                h2 = (h2 << 1) + gear[p2[i]];
                h3 = (h3 << 1) + gear[p3[i]];
                if ((h0 & any) == 0) [[unlikely]] break;
                if ((h1 & any) == 0) [[unlikely]] break;
                if ((h2 & any) == 0) [[unlikely]] break;
                if ((h3 & any) == 0) [[unlikely]] break;
            }
            if (i == lane) break;
            if ((h0 & any) == 0) note(out, at + i, h0, m);
            if ((h1 & any) == 0) note(out, at + lane + i, h1, m);
            if ((h2 & any) == 0) note(out, at + 2 * lane + i, h2, m);
            if ((h3 & any) == 0) note(out, at + 3 * lane + i, h3, m);
        }
        k = 4 * lane;
        h = h3;
    }
    for (; k < size; ++k) {
        h = (h << 1) + gear[data[k]];
        if ((h & m.any) == 0) [[unlikely]] note(out, at + k, h, m);
    }
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
              [](const Candidate& a, const Candidate& b) { return a.pos < b.pos; });
}

CutSelector::CutSelector(std::uint64_t size, const Params& params) : size_(size), params_(params) {
    const CandidateMasks m(params);
    mask_s_ = m.small;
    mask_l_ = m.large;
}

void CutSelector::add(std::span<const Candidate> candidates) {
    // What is passed is dropped now and then, so that a long input keeps only its recent candidates.
    if (next_ > 4096 && next_ * 2 > candidates_.size()) {
        candidates_.erase(candidates_.begin(), candidates_.begin() + static_cast<std::ptrdiff_t>(next_));
        next_ = 0;
    }
    candidates_.insert(candidates_.end(), candidates.begin(), candidates.end());
}

velmar::Status CutSelector::advance(std::uint64_t known, const ReadAt& read, std::vector<std::uint64_t>& lengths) {
    const std::uint64_t start = (params_.min_size / 2) * 2;
    while (chunk_ < size_) {
        const std::uint64_t c = chunk_;
        const std::uint64_t n = size_ - c;
        std::optional<std::uint64_t> cut;
        std::uint64_t remaining = n;
        if (n > params_.min_size) {
            // The ranges of cut_point: the small mask up to end_s, the large one up to end_l.
            remaining = std::min<std::uint64_t>(n, params_.max_size);
            const std::uint64_t center = n < params_.avg_size ? n : params_.avg_size;
            const std::uint64_t end_s = (center / 2) * 2;
            const std::uint64_t end_l = (remaining / 2) * 2;
            // Up to kHashLeadIn positions after the start the hash holds fewer bytes than a candidate's.
            const std::uint64_t fresh_end = std::min(start + kHashLeadIn, end_l);
            if (!fresh_done_ && start < fresh_end) {
                std::uint8_t fresh[kHashLeadIn];
                VELMAR_CHECK(read(c + start, fresh, static_cast<std::size_t>(fresh_end - start)));
                std::uint64_t h = 0;
                for (std::uint64_t r = start; r < fresh_end && !cut; ++r) {
                    h = (h << 1) + kGear[fresh[r - start]];
                    if ((h & (r < end_s ? mask_s_ : mask_l_)) == 0) cut = r;
                }
            }
            fresh_done_ = true;
            if (!cut) {
                for (; next_ < candidates_.size() && candidates_[next_].pos < c + end_l; ++next_) {
                    const Candidate& k = candidates_[next_];
                    if (k.pos < c + fresh_end) continue;
                    const std::uint64_t r = k.pos - c;
                    if (r < end_s ? k.small : k.large) {
                        cut = r;
                        break;
                    }
                }
                // Not decided while positions it tests are still unknown.
                if (!cut && c + end_l > known) return {};
            }
        }
        lengths.push_back(cut.value_or(remaining));
        chunk_ += lengths.back();
        fresh_done_ = false;
    }
    return {};
}

velmar::Result<std::vector<std::uint64_t>> select_cuts(std::uint64_t size, std::span<const Candidate> candidates,
                                                       const Params& params, const ReadAt& read) {
    CutSelector selector(size, params);
    selector.add(candidates);
    std::vector<std::uint64_t> lengths;
    VELMAR_CHECK(selector.advance(size, read, lengths));
    return lengths;
}

ChunkBuffer::ChunkBuffer(const Params& params, Holds holds) {
    // Whole huge pages where the system offers them: far fewer page faults on first use.
    constexpr std::size_t kHuge = 2u << 20;
    const std::size_t need = holds == Holds::whole_chunks ? params.max_size + kReadBlock : kStreamRing;
    const std::size_t alloc = (need + kHuge - 1) / kHuge * kHuge;
    size_ = holds == Holds::whole_chunks ? alloc : need;
    data_ = static_cast<std::uint8_t*>(std::aligned_alloc(kHuge, alloc));
    if (!data_) throw std::bad_alloc();
    ::madvise(data_, alloc, MADV_HUGEPAGE);
}

ChunkBuffer::~ChunkBuffer() { std::free(data_); }

struct StreamChunker::State {
    Reader reader;
    Params params;
    bool keep_chunks = true;
    std::uint8_t* ring;
    std::size_t cap;
    std::uint64_t mask_s, mask_l;
    std::size_t test_from, small_end, large_end;  // chunk-relative test ranges

    // Absolute stream offsets.
    std::uint64_t chunk_start = 0;  // first byte of the current chunk
    std::uint64_t pos = 0;          // next byte to process (test and hash)
    std::uint64_t hashed = 0;       // bytes fed to the hashers
    std::uint64_t end = 0;          // bytes read so far
    std::uint64_t base = 0;         // first byte the ring holds: chunk_start, or pos when chunks are not kept
    std::size_t head = 0;           // ring index of base
    bool eof = false;
    bool done = false;
    std::uint64_t gear = 0;
    std::uint64_t pending_drop = 0;  // length of the chunk handed out last

    velmar::Blake3Hasher chunk_hasher;
    velmar::Blake3Hasher whole_hasher;

    std::size_t index(std::uint64_t abs) const {
        std::size_t i = head + static_cast<std::size_t>(abs - base);
        return i >= cap ? i - cap : i;
    }

    // Calls fn(pointer, length) over the ring parts of [from, to).
    template <class Fn>
    void segments(std::uint64_t from, std::uint64_t to, Fn&& fn) const {
        while (from < to) {
            std::size_t i = index(from);
            std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, cap - i));
            fn(ring + i, from, len);
            from += len;
        }
    }

    void hash_to(std::uint64_t to) {
        segments(hashed, to, [&](const std::uint8_t* p, std::uint64_t, std::size_t len) {
            chunk_hasher.update(p, len);
            whole_hasher.update(p, len);
        });
        hashed = to;
    }

    // Tests chunk-relative positions [from, to) with one mask; the absolute cut position when found.
    std::optional<std::uint64_t> test(std::size_t from, std::size_t to, std::uint64_t mask) {
        std::optional<std::uint64_t> cut;
        segments(chunk_start + from, chunk_start + to, [&](const std::uint8_t* p, std::uint64_t abs, std::size_t len) {
            if (cut) return;
            const std::size_t rel = static_cast<std::size_t>(abs - chunk_start);
            std::size_t q = scan(p, rel, rel + len, mask, gear);
            if (q < rel + len) cut = chunk_start + q;
        });
        return cut;
    }

    // Processes bytes up to limit; returns the cut's absolute position when a chunk ends there.
    std::optional<std::uint64_t> process(std::uint64_t limit) {
        while (pos < limit) {
            const std::size_t rel = static_cast<std::size_t>(pos - chunk_start);
            if (rel >= params.max_size) return pos;
            const std::size_t avail = static_cast<std::size_t>(limit - chunk_start);
            const std::size_t rel_limit = std::min(avail, params.max_size);
            // An odd tail of the stream leaves its last byte untested: the 2020 form steps two bytes at a time.
            std::size_t test_limit = rel_limit;
            if (eof && limit == end && avail < params.max_size && (avail & 1)) test_limit = avail - 1;
            std::size_t next;
            if (rel < test_from) {
                next = std::min(rel_limit, test_from);
            } else if (rel < small_end) {
                const std::size_t to = std::min(test_limit, small_end);
                if (rel < to) {
                    if (auto cut = test(rel, to, mask_s)) return cut;
                }
                next = std::min(rel_limit, small_end);
            } else {
                const std::size_t to = std::min(test_limit, large_end);
                if (rel < to) {
                    if (auto cut = test(rel, to, mask_l)) return cut;
                }
                next = rel_limit;
            }
            pos = chunk_start + next;
        }
        return std::nullopt;
    }

    velmar::Status read_block() {
        const std::size_t held = static_cast<std::size_t>(end - base);
        const std::size_t i = index(end);
        std::size_t room = std::min({ChunkBuffer::kReadBlock, cap - held, cap - i});
        auto got = reader(ring + i, room);
        if (!got.ok()) return std::move(got).error();
        if (*got == 0) eof = true;
        end += *got;
        return {};
    }

    StreamChunker::Chunk emit(std::uint64_t cut) {
        hash_to(cut);
        StreamChunker::Chunk c;
        const std::size_t len = static_cast<std::size_t>(cut - chunk_start);
        if (keep_chunks) {
            const std::size_t first_len = std::min(len, cap - head);
            c.first = {ring + head, first_len};
            c.second = {ring, len - first_len};
        }
        c.length = len;
        c.id = velmar::object_id_from_digest(chunk_hasher.finalize());
        pending_drop = len;
        return c;
    }

    // Lets the ring reuse the bytes before abs.
    void release(std::uint64_t abs) {
        head = index(abs);
        base = abs;
    }

    void drop_emitted() {
        if (!pending_drop) return;
        chunk_start += pending_drop;
        release(chunk_start);
        pos = chunk_start;
        gear = 0;
        chunk_hasher.reset();
        pending_drop = 0;
    }
};

StreamChunker::StreamChunker(Reader reader, ChunkBuffer& buffer, const Params& params, bool keep_chunks)
    : s_(std::make_unique<State>()) {
    s_->reader = std::move(reader);
    s_->params = params;
    s_->keep_chunks = keep_chunks;
    s_->ring = buffer.data();
    s_->cap = buffer.size();
    assert(s_->cap >= (keep_chunks ? params.max_size + ChunkBuffer::kReadBlock : 2 * ChunkBuffer::kReadBlock + 2));
    const unsigned bits = average_bits(params.avg_size);
    s_->mask_s = kMasks[bits + params.level];
    s_->mask_l = kMasks[bits - params.level];
    // Same ranges as cut_point: two positions per step from min/2.
    s_->test_from = (params.min_size / 2) * 2;
    s_->small_end = std::max(s_->test_from, (params.avg_size / 2) * 2);
    s_->large_end = (params.max_size / 2) * 2;
}

StreamChunker::~StreamChunker() = default;

velmar::Result<std::optional<StreamChunker::Chunk>> StreamChunker::next() {
    State& s = *s_;
    s.drop_emitted();
    if (s.done) return std::optional<Chunk>{};
    for (;;) {
        // Until the end is known, the last byte read waits: whether it is tested depends on it being last.
        const std::uint64_t limit = s.eof ? s.end : (s.end > s.pos ? s.end - 1 : s.pos);
        if (auto cut = s.process(limit)) return std::optional<Chunk>{s.emit(*cut)};
        s.hash_to(s.pos);
        if (!s.keep_chunks) s.release(s.pos);
        if (s.eof) {
            if (s.end > s.chunk_start) return std::optional<Chunk>{s.emit(s.end)};
            s.done = true;
            return std::optional<Chunk>{};
        }
        auto read = s.read_block();
        if (!read.ok()) return std::move(read).error();
    }
}

std::string StreamChunker::whole_id() const { return velmar::object_id_from_digest(s_->whole_hasher.finalize()); }

}  // namespace kitpress::fastcdc
