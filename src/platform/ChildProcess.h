// Running another program and waiting for it: an argv array (never a shell), standard input from
// /dev/null so that a program that asks a question gets end-of-file instead of waiting for an
// answer, and an exit status that counts as success only when the program really ended with 0.
// Stateless; any thread (the call blocks until the program ends).
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace lark {

// How a program run ended.
struct TProgramExit
{
    // The program's exit code when it ended by itself; -1 when it could not be started, was ended
    // by a signal, or could not be waited for.
    int ExitCode = -1;
    // Why there is no exit code, in words; "" when there is one.
    std::string Failure;
    // The program passed its time limit and was ended together with everything it started.
    bool TimedOut = false;

    bool Succeeded() const { return ExitCode == 0; }
};

enum class TProgramOutput
{
    poInherit, // standard output and error are the caller's
    poDiscard // both go to /dev/null
};

// Runs argv[0] (looked up on PATH when it holds no "/") with the other items as its arguments,
// each one argument, and waits for it to end. The program starts with the default signal
// dispositions and an empty signal mask, whatever the caller's threads have set.
TProgramExit RunProgram(const std::vector<std::string>& argv,
                        TProgramOutput output = TProgramOutput::poInherit);

// As above, with a wall-clock limit: the program runs in a process group of its own, and when it
// has not ended within limit the whole group is killed and reaped (TimedOut). Whatever the
// program left running in its group when it ended is killed as well, so nothing outlives the call.
TProgramExit RunProgramWithin(const std::vector<std::string>& argv,
                              std::chrono::milliseconds limit,
                              TProgramOutput output = TProgramOutput::poInherit);

// The program's name and how it ended, for error texts: "certutil failed (exit code 255)",
// "certutil failed (cannot start: No such file or directory)".
std::string DescribeProgramExit(const std::vector<std::string>& argv, const TProgramExit& result);

} // namespace lark
