// The text of the exception a call raises, for comparing failure texts in one line.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace lark {

inline std::string Failure(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<nothing raised>";
}

} // namespace lark
