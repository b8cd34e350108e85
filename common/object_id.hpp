#pragma once
// An object id held in the record that names it: a manifest of tens of thousands of files names an object
// in every one of them, and a std::string would put each id on the heap of its own.

#include <compare>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velmar {

// Any text; one of up to 70 bytes ("b3:" and 64 hex digits is 67) lies inline, a longer one on the heap.
// It reads as a std::string_view and converts to a std::string where one is wanted.
class ObjectId {
public:
    ObjectId() noexcept { bytes_[kLen] = 0; }
    ObjectId(std::string_view text) { assign(text); }
    ObjectId(const std::string& text) { assign(text); }
    ObjectId(const char* text) { assign(std::string_view(text)); }
    ObjectId(const ObjectId& other) { assign(other.view()); }
    ObjectId(ObjectId&& other) noexcept {
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        other.bytes_[kLen] = 0;
    }
    ObjectId& operator=(const ObjectId& other) {
        if (this != &other) {
            ObjectId copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    ObjectId& operator=(ObjectId&& other) noexcept {
        if (this != &other) {
            release();
            std::memcpy(bytes_, other.bytes_, sizeof bytes_);
            other.bytes_[kLen] = 0;
        }
        return *this;
    }
    ~ObjectId() { release(); }

    std::string_view view() const noexcept {
        if (on_heap()) return {heap_data(), heap_size()};
        return {bytes_, static_cast<unsigned char>(bytes_[kLen])};
    }
    operator std::string_view() const noexcept { return view(); }
    operator std::string() const { return std::string(view()); }
    std::string str() const { return std::string(view()); }

    const char* data() const noexcept { return view().data(); }
    std::size_t size() const noexcept { return view().size(); }
    bool empty() const noexcept { return view().empty(); }
    std::string substr(std::size_t pos, std::size_t n = std::string::npos) const { return std::string(view().substr(pos, n)); }
    bool starts_with(std::string_view prefix) const noexcept { return view().starts_with(prefix); }

    friend bool operator==(const ObjectId& a, const ObjectId& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const ObjectId& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const ObjectId& a, const std::string& b) noexcept { return a.view() == b; }
    friend bool operator==(const ObjectId& a, const char* b) noexcept { return a.view() == b; }
    friend std::strong_ordering operator<=>(const ObjectId& a, const ObjectId& b) noexcept { return a.view() <=> b.view(); }
    friend std::ostream& operator<<(std::ostream& out, const ObjectId& id) { return out << id.view(); }

private:
    static constexpr std::size_t kLen = 71;  // the last byte: the inline length, or kOnHeap
    static constexpr unsigned char kOnHeap = 0xFF;

    bool on_heap() const noexcept { return static_cast<unsigned char>(bytes_[kLen]) == kOnHeap; }
    char* heap_data() const noexcept {
        char* p;
        std::memcpy(&p, bytes_, sizeof p);
        return p;
    }
    std::size_t heap_size() const noexcept {
        std::size_t n;
        std::memcpy(&n, bytes_ + sizeof(char*), sizeof n);
        return n;
    }
    void assign(std::string_view text) {
        if (text.size() < kLen) {
            std::memcpy(bytes_, text.data(), text.size());
            bytes_[kLen] = static_cast<char>(text.size());
            return;
        }
        char* p = new char[text.size()];
        std::memcpy(p, text.data(), text.size());
        const std::size_t n = text.size();
        std::memcpy(bytes_, &p, sizeof p);
        std::memcpy(bytes_ + sizeof p, &n, sizeof n);
        bytes_[kLen] = static_cast<char>(kOnHeap);
    }
    void release() noexcept {
        if (on_heap()) delete[] heap_data();
        bytes_[kLen] = 0;
    }

    char bytes_[kLen + 1];
};

}  // namespace velmar

template <>
struct fmt::formatter<velmar::ObjectId> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const velmar::ObjectId& id, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(id.view(), ctx);
    }
};
