#pragma once
// Builds Thrift binary messages byte by byte for the game-client server's tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::testing {

class ThriftMsg {
public:
    using Bytes = std::vector<std::uint8_t>;

    ThriftMsg& u8(std::uint8_t v) { b_.push_back(v); return *this; }
    ThriftMsg& i16(std::int16_t v) { return u8(std::uint8_t(std::uint16_t(v) >> 8)).u8(std::uint8_t(v)); }
    ThriftMsg& i32(std::int64_t v) {
        auto u = static_cast<std::uint32_t>(v);
        return u8(u >> 24).u8(u >> 16).u8(u >> 8).u8(u);
    }
    ThriftMsg& raw(std::string_view s) { b_.insert(b_.end(), s.begin(), s.end()); return *this; }
    ThriftMsg& str(std::string_view s) { return i32(std::int64_t(s.size())).raw(s); }
    ThriftMsg& field(std::uint8_t type, std::int16_t id) { return u8(type).i16(id); }
    ThriftMsg& sfield(std::int16_t id, std::string_view s) { return field(11, id).str(s); }
    ThriftMsg& ifield(std::int16_t id, std::int32_t v) { return field(8, id).i32(v); }
    ThriftMsg& stop() { return u8(0); }
    // Version word 0x8001, the type, the name and the seqid.
    ThriftMsg& begin(std::string_view name, std::int32_t seqid, std::uint8_t type = 1) {
        return u8(0x80).u8(0x01).u8(0x00).u8(type).str(name).i32(seqid);
    }

    const Bytes& bytes() const { return b_; }
    std::string text() const { return std::string(b_.begin(), b_.end()); }
    operator const Bytes&() const { return b_; }

private:
    Bytes b_;
};

// A CALL with a struct of string fields numbered from 1.
inline ThriftMsg call_with_strings(std::string_view name, std::int32_t seqid, std::vector<std::string> args) {
    ThriftMsg m;
    m.begin(name, seqid);
    std::int16_t id = 1;
    for (const auto& a : args) m.sfield(id++, a);
    m.stop();
    return m;
}

}  // namespace velmar::testing
