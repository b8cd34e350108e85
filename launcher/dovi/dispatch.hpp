#pragma once
// The method table of the game-client protocol: reads each call's arguments, runs its handler and
// appends exactly one reply.

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "launcher/dovi/handler.hpp"
#include "launcher/dovi/protocol.hpp"

namespace velmar::dovi {

inline constexpr std::string_view kDispatchModule = "velmar_launcher_lib::dovi::dispatch";

// The reader's cursor stands after the message header. An argument read error is returned and
// nothing is appended; an unknown method is answered with an exception.
asio::awaitable<Status> dispatch_dovi_call(const DoviHandler& handler, ThriftReader& reader, const std::string& name,
                                           std::int32_t seqid, Bytes& out);

}  // namespace velmar::dovi
