#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace sonvik::core {

// What a failure is, for the callers that act on it rather than report it. Kept through every
// context added on the way out.
enum class ErrorKind {
    Other,
    // Held by another program, which may let go of it soon (a hot-key combination another X
    // client has grabbed).
    Taken,
    // Larger than the reader takes, so it was not read (a settings file far beyond any the
    // program writes).
    TooLarge,
    // A file that is not what its format says (a database with random bytes or cut short).
    Damaged,
    // A check that could not be run to its end (its program missing or not startable, over
    // its time limit): it says nothing about what it was to check.
    NotRun,
    // A service whose answer could not be had or used (a model catalog that did not come or
    // does not parse); asking again later may do.
    Unavailable,
    // A transfer over the network that broke off or was turned down on the way (a download
    // cut short, a status that is no success).
    Interrupted,
    // What arrived is not what was announced (a file missing, or of a size or digest other
    // than the catalog's).
    Mismatch,
    // A file or folder of ours that could not be made or written (a full disk, a folder
    // without permission).
    Unwritable,
    // What is needed to start could not be put together (an address that does not parse, a
    // downloaded model the recogniser does not load).
    Unusable,
};

// An error is its own message plus the context texts that callers added on the way out.
// top() is what a plain "{}" shows: the outermost context, or the message when none was
// added. chain() is the whole story, outermost first, joined by ": ".
class Error {
public:
    explicit Error(std::string message) { texts_.push_back(std::move(message)); }

    Error& context(std::string text) & {
        texts_.push_back(std::move(text));
        return *this;
    }
    Error&& context(std::string text) && {
        texts_.push_back(std::move(text));
        return std::move(*this);
    }

    Error& kind(ErrorKind kind) & {
        kind_ = kind;
        return *this;
    }
    Error&& kind(ErrorKind kind) && {
        kind_ = kind;
        return std::move(*this);
    }
    ErrorKind kind() const { return kind_; }

    const std::string& top() const { return texts_.back(); }
    // The innermost text: the cause itself.
    const std::string& root() const { return texts_.front(); }
    std::string chain() const;
    // Outermost first.
    std::vector<std::string> texts() const { return {texts_.rbegin(), texts_.rend()}; }

private:
    std::vector<std::string> texts_;  // innermost first
    ErrorKind kind_ = ErrorKind::Other;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}

template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

// A new failure of a kind that callers act on:
//     return core::fail(core::ErrorKind::Mismatch, "模型文件缺失: {}", path.string());
template <typename... Args>
std::unexpected<Error> fail(ErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)).kind(kind));
}

// A failure of an error built whole: with its kind or a context over a cause that is no
// result of ours (an error code, a library's text), or taken out of a failure of another type.
//     return core::fail(core::Error(ec.message()).context("创建应用数据目录失败"));
inline std::unexpected<Error> fail(Error error) {
    return std::unexpected(std::move(error));
}

// A failed system call: `what` and the text of `err` (errno by default).
inline Error os_error(std::string_view what, int err = errno) {
    return Error(
        fmt::format("{}: {}", what, std::error_code(err, std::generic_category()).message()));
}

// The error of a failed result, handed on as the failure of the function that got it, under
// `text` when one is given. The result's error is moved out:
//     if (!connection)
//         return core::failed(connection, "插入识别记录失败");
template <typename T, typename E>
std::unexpected<E> failed(std::expected<T, E>& result) {
    return std::unexpected(std::move(result.error()));
}
template <typename T>
std::unexpected<Error> failed(Result<T>& result, std::string text) {
    return std::unexpected(std::move(result.error()).context(std::move(text)));
}
template <typename T, typename E>
std::unexpected<E> failed(std::expected<T, E>&& result) {
    return failed(result);
}
// A result that others hold too (a library loaded once for the process) keeps its error: it is
// copied.
template <typename T, typename E>
std::unexpected<E> failed(const std::expected<T, E>& result) {
    return std::unexpected(result.error());
}

// Adds a context text to the error of a failed result; a success passes through.
template <typename T>
Result<T> context(Result<T> result, std::string text) {
    if (!result)
        result.error().context(std::move(text));
    return result;
}

}  // namespace sonvik::core

template <>
struct fmt::formatter<sonvik::core::Error> : fmt::formatter<std::string_view> {
    auto format(const sonvik::core::Error& error, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.top(), ctx);
    }
};
