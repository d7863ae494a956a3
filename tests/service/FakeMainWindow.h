// An owner for router tests: hands out the watchers the test sets, at the time it is asked, and
// counts how often it was asked. The watchers are stand-ins: handlers only pass them on.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "service/SubscriptionBase.h"

namespace lark::test {

// A distinct non-null pointer of the watcher type that no one dereferences; the watcher classes
// are only declared to the service tests.
template<class T>
std::shared_ptr<T> MakeStandIn()
{
    auto storage = std::make_shared<char>(0);
    return std::shared_ptr<T>(storage, reinterpret_cast<T*>(storage.get()));
}

// Three fresh stand-ins.
inline TWatchers MakeStandInWatchers()
{
    return { MakeStandIn<TPrintJobsWatcher>(), MakeStandIn<TPrintersWatcher>(),
             MakeStandIn<TScannersWatcher>() };
}

class TFakeMainWindow : public MainWindow
{
public:
    TWatchers GetWatchers() const override
    {
        std::lock_guard lock(FLock);
        ++FAsked;
        FAskedWhenGone += FGone ? 1 : 0;
        return FWatchers;
    }

    // Replaces the watchers, as the tray window does when it resets one. Any thread.
    void SetWatchers(TWatchers watchers)
    {
        std::lock_guard lock(FLock);
        FWatchers = std::move(watchers);
    }
    int Asked() const
    {
        std::lock_guard lock(FLock);
        return FAsked;
    }
    // From now on the window counts as destroyed: every call is a fault, counted here.
    void MarkGone()
    {
        std::lock_guard lock(FLock);
        FGone = true;
    }
    int AskedWhenGone() const
    {
        std::lock_guard lock(FLock);
        return FAskedWhenGone;
    }

private:
    mutable std::mutex FLock;
    TWatchers FWatchers;
    mutable int FAsked = 0;
    bool FGone = false;
    mutable int FAskedWhenGone = 0;
};

} // namespace lark::test
