// A change source that hands out the blocks a test scripts, for the watcher's logic without a
// spooler.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/SpoolerNotifications.h"

namespace lark {

class TScriptedChangeSource : public TJobChangeSource
{
public:
    // The blocks of one Wait.
    void Script(std::vector<TJobChangeBlock> blocks)
    {
        {
            std::lock_guard<std::mutex> lock(FLock);
            FBatches.push_back(std::move(blocks));
        }
        FWake.notify_all();
    }
    // What Refresh answers from now on.
    void SetRefresh(std::vector<TJobChangeBlock> blocks)
    {
        std::lock_guard<std::mutex> lock(FLock);
        FRefresh = std::move(blocks);
    }
    // What QueryJob answers for the job; jobs not set cannot be asked.
    void SetJob(std::uint32_t jobId, TJobChangeBlock block)
    {
        std::lock_guard<std::mutex> lock(FLock);
        FJobs[jobId] = std::move(block);
    }
    int Refreshes() const
    {
        std::lock_guard<std::mutex> lock(FLock);
        return FRefreshes;
    }
    // How many Wait calls are reading at the same time at most.
    int MostReaders() const
    {
        std::lock_guard<std::mutex> lock(FLock);
        return FMostReaders;
    }

    std::vector<TJobChangeBlock> Wait(std::chrono::milliseconds timeout) override
    {
        std::unique_lock<std::mutex> lock(FLock);
        ++FReaders;
        FMostReaders = std::max(FMostReaders, FReaders);
        FWake.wait_for(lock, timeout, [this] { return FStopped || !FBatches.empty(); });
        --FReaders;
        if (FStopped || FBatches.empty())
            return {};
        std::vector<TJobChangeBlock> blocks = std::move(FBatches.front());
        FBatches.pop_front();
        return blocks;
    }
    std::vector<TJobChangeBlock> Refresh() override
    {
        std::lock_guard<std::mutex> lock(FLock);
        ++FRefreshes;
        return FRefresh;
    }
    std::optional<TJobChangeBlock> QueryJob(std::uint32_t jobId) override
    {
        std::lock_guard<std::mutex> lock(FLock);
        auto found = FJobs.find(jobId);
        if (found == FJobs.end())
            return std::nullopt;
        return found->second;
    }
    void SetWatching(bool watching) { FWatching = watching; }
    bool Watching() const override { return FWatching; }
    void Stop() noexcept override
    {
        {
            std::lock_guard<std::mutex> lock(FLock);
            FStopped = true;
        }
        FWake.notify_all();
    }

private:
    mutable std::mutex FLock;
    std::condition_variable FWake;
    std::deque<std::vector<TJobChangeBlock>> FBatches;
    std::vector<TJobChangeBlock> FRefresh;
    std::map<std::uint32_t, TJobChangeBlock> FJobs;
    int FRefreshes = 0;
    int FReaders = 0;
    int FMostReaders = 0;
    bool FStopped = false;
    std::atomic<bool> FWatching { true };
};

// A block of one job's STATUS items.
inline TJobChangeBlock
StatusBlock(std::uint32_t flags, std::uint32_t jobId, std::vector<std::uint32_t> statuses)
{
    TJobChangeBlock block;
    block.Flags = flags;
    for (std::uint32_t s : statuses)
        block.Items.push_back(TJobNotifyItem { JobNotifyField::Status, jobId, s, {} });
    return block;
}

} // namespace lark
