#pragma once
// Awaitable forms of the website calls: each runs the blocking transfer on the runtime's blocking
// pool and resumes the calling coroutine with its result.
// The callables are named locals: g++ 12 mishandles temporaries inside a co_await expression.

#include <optional>
#include <string>

#include "launcher/http/client.hpp"
#include "launcher/runtime/runtime.hpp"

namespace velmar::http {

inline asio::awaitable<ApiResult<Reply>> co_send(asio::any_io_executor blocking, ApiRequest request) {
    auto call = [request = std::move(request)] { return request.send(); };
    auto result = co_await run_blocking(std::move(blocking), std::move(call));
    co_return result;
}

inline asio::awaitable<ApiResult<nlohmann::json>> co_get_json(asio::any_io_executor blocking, std::string path,
                                                              std::optional<std::string> bearer = std::nullopt) {
    auto call = [path = std::move(path), bearer = std::move(bearer)] {
        return get_json(path, bearer ? std::optional<std::string_view>(*bearer) : std::nullopt);
    };
    auto result = co_await run_blocking(std::move(blocking), std::move(call));
    co_return result;
}

template <class T>
asio::awaitable<ApiResult<T>> co_post_json(asio::any_io_executor blocking, std::string path, nlohmann::json body,
                                           std::optional<std::string> bearer = std::nullopt) {
    auto call = [path = std::move(path), body = std::move(body), bearer = std::move(bearer)] {
        return post_json<T>(path, body, bearer ? std::optional<std::string_view>(*bearer) : std::nullopt);
    };
    auto result = co_await run_blocking(std::move(blocking), std::move(call));
    co_return result;
}

}  // namespace velmar::http
