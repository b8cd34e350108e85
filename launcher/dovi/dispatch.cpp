/*
 * Routes one Thrift call by its method name to the matching handler function and appends the
 * encoded answer to the output buffer. Each known method reads its arguments before writing, so a
 * failed read ends the call with the buffer untouched. Most answers are produced at once; fetching
 * a game token may suspend while the website is asked.
 */
#include "launcher/dovi/dispatch.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "launcher/logging/log.hpp"

namespace velmar::dovi {

// The handler, reader, name and buffer are held by reference across suspension, so the caller must
// keep them alive until the awaited call completes.
asio::awaitable<Status> dispatch_dovi_call(const DoviHandler& handler, ThriftReader& reader, const std::string& name,
                                           std::int32_t seqid, Bytes& out) {
    if (name == "connect") {
        auto args = VELMAR_CO_TRY(read_connect_args(reader));
        write_string_reply(out, name, seqid, dovi_connect(handler, args.instance_id));
    } else if (name == "userInfo_get") {
        auto key = VELMAR_CO_TRY(read_string_field(reader, 1));
        write_string_reply(out, name, seqid, dovi_user_info_get(handler, key));
    } else if (name == "settings_get") {
        auto args = VELMAR_CO_TRY(read_settings_get_args(reader));
        // Passed along because a shop key read through this method starts a background task on the
        // same executor.
        auto executor = co_await asio::this_coro::executor;
        write_string_reply(out, name, seqid, dovi_settings_get(handler, executor, args.session_key, args.setting_key));
    } else if (name == "settings_set") {
        // The arguments are decoded for validity and then dropped: no setting is stored, and the
        // client gets an empty reply.
        VELMAR_CO_TRY(read_settings_set_args(reader));
        write_void_reply(out, name, seqid);
    } else if (name == "doviVersion_get") {
        VELMAR_CO_TRY(read_string_field(reader, 1));
        write_string_reply(out, name, seqid, dovi_version_get());
    } else if (name == "doviMustUpdate_get" || name == "updater_isUpdateAvailable") {
        VELMAR_CO_TRY(read_string_field(reader, 1));
        write_bool_reply(out, name, seqid, false);
    } else if (name == "release_restartOnExit") {
        VELMAR_CO_TRY(read_string_field(reader, 1));
        write_void_reply(out, name, seqid);
    } else if (name == "release_exitAndRepair") {
        auto key = VELMAR_CO_TRY(read_string_field(reader, 1));
        dovi_release_exit_and_repair(handler, key);
        write_void_reply(out, name, seqid);
    } else if (name == "auth_getGameToken" || name == "auth_getGameTokenWithWindowId") {
        // The two names differ only in their argument record; the session key is the only field
        // used from either.
        std::string key;
        if (name == "auth_getGameToken")
            key = VELMAR_CO_TRY(read_game_token_args(reader)).session_key;
        else
            key = VELMAR_CO_TRY(read_game_token_window_args(reader)).session_key;
        auto answer = co_await dovi_get_game_token(handler, std::move(key));
        if (auto* token = std::get_if<std::string>(&answer))
            write_string_reply(out, name, seqid, *token);
        else {
            // The variant holds either a token or an error, so this branch can take the error
            // without a further test.
            const auto& err = std::get<DoviError>(answer);
            write_error_reply(out, name, seqid, err.code, err.message);
        }
    } else {
        // The arguments are left unread here. The client receives an exception reply and the
        // function still ends with an ordinary Status.
        log::warn(kDispatchModule, "unknown Thrift method", {{"target", "dovi"}, {"method", name}});
        write_application_exception(out, name, seqid, fmt::format("unknown method: {}", name));
    }
    co_return Status{};
}

}  // namespace velmar::dovi
