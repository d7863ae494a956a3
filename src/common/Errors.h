// The exception family of the system. Every failure carries the system's own text; Kind() names
// the failure's class for the few replies that show it.
#pragma once

#include <stdexcept>
#include <string>

namespace lark {

class ELarkError : public std::runtime_error
{
public:
    explicit ELarkError(const std::string& message) : std::runtime_error(message) { }
    virtual const char* Kind() const noexcept { return "Exception"; }
};

// Reading or writing a stream failed, or the stream cannot do what was asked.
class EStreamError : public ELarkError
{
public:
    using ELarkError::ELarkError;
    const char* Kind() const noexcept override { return "EStreamError"; }
};

// Text that should be a number, a URL or another value of a fixed form is not.
class EConvertError : public ELarkError
{
public:
    using ELarkError::ELarkError;
    const char* Kind() const noexcept override { return "EConvertError"; }
};

} // namespace lark
