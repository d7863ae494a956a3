// Word and Excel documents through the office suite of the platform: a headless LibreOffice,
// driven over its UNO bridge by a small Python program, converts a document into a PDF. Each run
// uses a private profile of its own (never the user's), opens the document read-only with macros
// never executed and links never updated, and quits; the run has a wall-clock limit after which
// the suite is ended with everything it started. Any thread (the call blocks for the run).
#pragma once

#include <chrono>
#include <string>

#include "common/Errors.h"

namespace lark {

// The suite ran and refused the document (a wrong or missing password, a file it cannot read).
class EOfficeDocument : public ELarkError
{
public:
    using ELarkError::ELarkError;
    const char* Kind() const noexcept override { return "EOfficeDocument"; }
};

// The suite could not do its work: not installed, failed to start, or passed the time limit.
class EOfficeSuite : public ELarkError
{
public:
    using ELarkError::ELarkError;
    const char* Kind() const noexcept override { return "EOfficeSuite"; }
};

// Long enough for a large document on a slow machine; a document that makes the suite hang costs
// no more than this.
inline constexpr std::chrono::milliseconds kOfficeTimeLimit { 120000 };

// Writes the document at source as a PDF to target; an empty password opens it without one. The
// password reaches the suite through a private file, never a command line.
void ConvertOfficeDocument(const std::string& source,
                           const std::string& target,
                           const std::string& password,
                           std::chrono::milliseconds limit = kOfficeTimeLimit);

} // namespace lark
