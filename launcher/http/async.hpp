#pragma once
// Awaitable forms of the website calls: each runs the blocking transfer on the runtime's blocking
// pool and resumes the calling coroutine with its result.

#include <optional>
#include <string>

#include "launcher/http/client.hpp"
#include "launcher/runtime/runtime.hpp"

namespace velmar::http {

inline asio::awaitable<ApiResult<Reply>> co_send(asio::any_io_executor blocking, ApiRequest request) {
    co_return co_await run_blocking(blocking, [request = std::move(request)] { return request.send(); });
}

inline asio::awaitable<ApiResult<nlohmann::json>> co_get_json(asio::any_io_executor blocking, std::string path,
                                                              std::optional<std::string> bearer = std::nullopt) {
    co_return co_await run_blocking(blocking, [path = std::move(path), bearer = std::move(bearer)] {
        return get_json(path, bearer ? std::optional<std::string_view>(*bearer) : std::nullopt);
    });
}

template <class T>
asio::awaitable<ApiResult<T>> co_post_json(asio::any_io_executor blocking, std::string path, nlohmann::json body,
                                           std::optional<std::string> bearer = std::nullopt) {
    co_return co_await run_blocking(blocking, [path = std::move(path), body = std::move(body), bearer = std::move(bearer)] {
        return post_json<T>(path, body, bearer ? std::optional<std::string_view>(*bearer) : std::nullopt);
    });
}

}  // namespace velmar::http
