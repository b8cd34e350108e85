#pragma once
// Errors are values: an Error holds a chain of short texts, outermost context first, and a kind,
// and Result<T> holds either a value or an Error.

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmar {

// What a caller may branch on. The texts are for people (the page, the log) and stay free to change;
// a caller that must tell one failure from another asks for the kind instead.
enum class ErrorKind {
    other,
    cancelled,   // the work was called off before it finished
    disk_space,  // not enough room on the volume for what must be written
    not_found,   // the thing asked for does not exist
    refused,     // not allowed now (a running client, a busy channel...)
};

class Error {
public:
    Error() = default;
    explicit Error(std::string message, ErrorKind kind = ErrorKind::other) : kind_(kind) {
        chain_.push_back(std::move(message));
    }

    // Kept through every context added around it.
    ErrorKind kind() const { return kind_; }

    // Wraps this error in an outer context text ("open chunk {}").
    Error& context(std::string outer) & {
        chain_.insert(chain_.begin(), std::move(outer));
        return *this;
    }
    Error&& context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }

    // The outermost text: what a command hands the page.
    const std::string& message() const {
        static const std::string empty;
        return chain_.empty() ? empty : chain_.front();
    }
    // The innermost text: the original cause.
    const std::string& root_cause() const {
        static const std::string empty;
        return chain_.empty() ? empty : chain_.back();
    }
    // Every text, outermost first, joined by ": ".
    std::string full() const {
        std::string out;
        for (std::size_t i = 0; i < chain_.size(); ++i) {
            if (i) out += ": ";
            out += chain_[i];
        }
        return out;
    }
    const std::vector<std::string>& chain() const { return chain_; }

private:
    std::vector<std::string> chain_;
    ErrorKind kind_ = ErrorKind::other;
};

template <class T>
class [[nodiscard]] Result {
public:
    // Default state is an error: asio's co_spawn needs a default-constructible result.
    Result() : v_(std::in_place_index<1>, Error("no result")) {}
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
    Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

    T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

    // Adds an outer context text when this holds an error.
    Result&& context(std::string outer) && {
        if (!ok()) std::get<1>(v_).context(std::move(outer));
        return std::move(*this);
    }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : err_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const& { assert(failed_); return err_; }
    Error&& error() && { assert(failed_); return std::move(err_); }

    Result&& context(std::string outer) && {
        if (failed_) err_.context(std::move(outer));
        return std::move(*this);
    }

private:
    Error err_;
    bool failed_ = false;
};

using Status = Result<void>;

inline Error make_error(std::string message) { return Error(std::move(message)); }

}  // namespace velmar

// Unwraps a Result inside a function returning Result/Error: yields the value or returns the error.
#define VELMAR_TRY(expr)                                          \
    ({                                                            \
        auto&& velmar_try_r_ = (expr);                            \
        if (!velmar_try_r_.ok()) return std::move(velmar_try_r_).error(); \
        std::move(velmar_try_r_).value();                         \
    })
// Same, for a Result<void>.
#define VELMAR_CHECK(expr)                                        \
    do {                                                          \
        auto&& velmar_try_r_ = (expr);                            \
        if (!velmar_try_r_.ok()) return std::move(velmar_try_r_).error(); \
    } while (0)
// Coroutine forms.
#define VELMAR_CO_TRY(expr)                                       \
    ({                                                            \
        auto&& velmar_try_r_ = (expr);                            \
        if (!velmar_try_r_.ok()) co_return std::move(velmar_try_r_).error(); \
        std::move(velmar_try_r_).value();                         \
    })
#define VELMAR_CO_CHECK(expr)                                     \
    do {                                                          \
        auto&& velmar_try_r_ = (expr);                            \
        if (!velmar_try_r_.ok()) co_return std::move(velmar_try_r_).error(); \
    } while (0)
