// The single-instance channel: a per-user lock file that the first instance holds for its whole
// run. The lock lives in $XDG_RUNTIME_DIR, or, when that is unset or no folder, in a folder of
// this user (mode 0700, owner checked) below the temporary folder, so that no other user can take
// it first.
// The kernel drops the lock when the process ends, however it ends. GUI thread.
#pragma once

#include <string>

namespace lark {

class TSingleInstance
{
public:
    // name: the channel's name, "tuniqueinstance_" + the executable's file name for the program.
    explicit TSingleInstance(std::string name);
    ~TSingleInstance();
    TSingleInstance(const TSingleInstance&) = delete;
    TSingleInstance& operator=(const TSingleInstance&) = delete;

    // True when another instance holds the channel. Otherwise this object takes it and holds it
    // until it is destroyed, and later calls answer false. Throws ELarkError when the lock cannot
    // be made (an unusable folder).
    bool IsAnotherInstanceRunning();

    // Whether this object holds the channel.
    bool Serving() const { return FHandle >= 0; }

    // The lock file's path.
    std::string LockPath() const;

    // The folder of the lock files; created when it is the private folder. Throws ELarkError when
    // that folder exists but is not a folder of this user that only this user can enter.
    static std::string LockFolder();

private:
    std::string FName;
    int FHandle = -1;
};

} // namespace lark
