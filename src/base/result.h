#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace fenmarlo {

// A failure as the plain text the page or a log line shows. The words are part of
// the product, so an error travels unchanged from where it was made to the caller.
struct Error {
    std::string text;
};

template <typename T> class [[nodiscard]] Result {
public:
    // Only for containers that need it (asio's co_spawn result slot): an error
    // with no text until it is assigned.
    Result() : m_value(std::in_place_index<1>) {}
    Result(T value) : m_value(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_value(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_value.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() &
    {
        assert(ok());
        return std::get<0>(m_value);
    }
    const T& value() const&
    {
        assert(ok());
        return std::get<0>(m_value);
    }
    T&& value() &&
    {
        assert(ok());
        return std::get<0>(std::move(m_value));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const std::string& error() const
    {
        assert(!ok());
        return std::get<1>(m_value).text;
    }
    Error take_error() &&
    {
        assert(!ok());
        return std::get<1>(std::move(m_value));
    }

private:
    std::variant<T, Error> m_value;
};

template <> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : m_error(std::move(error)), m_failed(true) {}

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const
    {
        assert(!ok());
        return m_error.text;
    }
    Error take_error() &&
    {
        assert(!ok());
        return std::move(m_error);
    }

private:
    Error m_error;
    bool m_failed = false;
};

inline Error make_error(std::string text)
{
    return Error{std::move(text)};
}

} // namespace fenmarlo

// Unwraps a Result or returns its error from the enclosing function (GNU statement
// expression; GCC and Clang both have it).
#define TRY(expr)                                                                                                      \
    ({                                                                                                                 \
        auto _try_result = (expr);                                                                                     \
        if (!_try_result.ok())                                                                                         \
            return std::move(_try_result).take_error();                                                                \
        std::move(_try_result).value();                                                                                \
    })

#define TRY_VOID(expr)                                                                                                 \
    do {                                                                                                               \
        auto _try_result = (expr);                                                                                     \
        if (!_try_result.ok())                                                                                         \
            return std::move(_try_result).take_error();                                                                \
    } while (0)

// The same for coroutines.
#define CO_TRY(expr)                                                                                                   \
    ({                                                                                                                 \
        auto _try_result = (expr);                                                                                     \
        if (!_try_result.ok())                                                                                         \
            co_return std::move(_try_result).take_error();                                                             \
        std::move(_try_result).value();                                                                                \
    })
