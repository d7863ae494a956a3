// "ping" round trips over TLS through the whole service: the WebSocket server, a router per
// connection and the one-shot handler, each ping answered by its reply and the final message.
// Beside it, in the same run, the bare Beast TLS echo server (one thread per connection, no GUI
// thread) with the same clients: the ceiling of this machine. 1 and 16 connections, each with one
// request in flight; counters p50_us and p99_us (a round trip's latency) and items_per_second
// (round trips per second over all connections). At the end the ratios to the echo server are
// printed. Goal: p50 and p99 within 3x the echo server, and at least 60,000 pings per second over
// 16 connections on 8 cores.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "TestCertificates.h"
#include "TlsBenchSupport.h"
#include "platform/EventLog.h"
#include "platform/MainThread.h"
#include "service/HandlerFactory.h"
#include "service/MiscHandler.h"
#include "service/ServerThread.h"
#include "service/SubscriberManager.h"

namespace {

using namespace lark::bench;
using lark::test::GetTestCertificates;
using TClock = std::chrono::steady_clock;

// Round trips per connection and iteration.
int RoundTripsFor(int connections)
{
    return connections == 1 ? 4000 : 1000;
}

struct TFigures
{
    double P50 = 0, P99 = 0, PerSecond = 0;
};
// By benchmark ("ping" or "echo") and connection count, for the summary.
std::map<std::pair<std::string, int>, TFigures> Figures;

// A client's pings with their latencies in microseconds. framesPerReply: 2 for the service (the
// reply and the final message), 1 for the echo.
void Ping(TBenchClient& client, int count, int framesPerReply, std::vector<double>& latencies)
{
    boost::beast::flat_buffer buffer;
    for (int i = 0; i < count; ++i) {
        const std::string request = R"({"id":"p)" + std::to_string(i) + R"(","type":"ping"})";
        const auto start = TClock::now();
        client.Socket->write(boost::asio::buffer(request));
        for (int frame = 0; frame < framesPerReply; ++frame) {
            buffer.clear();
            client.Socket->read(buffer);
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(TClock::now() - start).count());
    }
}

double Percentile(std::vector<double>& sorted, double fraction)
{
    if (sorted.empty())
        return 0;
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
}

// The measured loop, shared by both servers.
void RunPings(benchmark::State& state,
              const std::string& name,
              std::uint16_t port,
              int framesPerReply,
              const std::function<void(const std::atomic<int>&, int)>& wait)
{
    const int connections = static_cast<int>(state.range(0));
    const int count = RoundTripsFor(connections);
    TBenchClients clients = MakeClients(connections);
    OnEveryClient(
        clients, [port](TBenchClient& client) { client.Open(port); }, wait);

    std::vector<std::vector<double>> latencies(clients.size());
    std::map<TBenchClient*, std::vector<double>*> latenciesOf;
    for (std::size_t i = 0; i < clients.size(); ++i)
        latenciesOf[clients[i].get()] = &latencies[i];
    double seconds = 0;
    for (auto _ : state) {
        const auto start = TClock::now();
        OnEveryClient(
            clients,
            [&](TBenchClient& client) { Ping(client, count, framesPerReply, *latenciesOf.at(&client)); },
            wait);
        seconds += std::chrono::duration<double>(TClock::now() - start).count();
    }
    OnEveryClient(
        clients, [](TBenchClient& client) { client.Close(); }, wait);

    std::vector<double> all;
    for (auto& list : latencies)
        all.insert(all.end(), list.begin(), list.end());
    std::sort(all.begin(), all.end());
    TFigures figures;
    figures.P50 = Percentile(all, 0.50);
    figures.P99 = Percentile(all, 0.99);
    figures.PerSecond = seconds > 0 ? static_cast<double>(all.size()) / seconds : 0;
    Figures[{ name, connections }] = figures;
    state.counters["p50_us"] = figures.P50;
    state.counters["p99_us"] = figures.P99;
    state.SetItemsProcessed(static_cast<std::int64_t>(all.size()));
}

void BM_PingThroughService(benchmark::State& state)
{
    lark::TMemoryEventLog log;
    auto factory = std::make_shared<lark::THandlerFactory>();
    lark::RegisterMiscHandlers(*factory);
    std::vector<std::shared_ptr<lark::TSubscriberManager>> routers;
    {
        lark::THTTPSServerListeningThread server(0);
        server.CertStorage = { GetTestCertificates().ServerChainPem, GetTestCertificates().ServerKeyPem };
        server.RegisterGet = [](const std::string&, const std::string&) {};
        server.OnCheckOrigin
            = [&](const std::string&, const std::shared_ptr<lark::THTTPSServerThread>& connection) {
                  routers.push_back(lark::TSubscriberManager::Create(nullptr, log, connection, factory));
                  return true;
              };
        server.Start();
        lark::MainThread::PumpWhile([&] { return server.Status() != 1; });
        RunPings(state, "ping", server.BoundPort(), 2, PumpUntilDone);
    }
    routers.clear();
}
BENCHMARK(BM_PingThroughService)
    ->Arg(1)
    ->Arg(16)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_PingBareBeastEcho(benchmark::State& state)
{
    TBareEchoServer server(static_cast<int>(state.range(0)));
    RunPings(state, "echo", server.Port(), 1, JustWait);
}
BENCHMARK(BM_PingBareBeastEcho)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void PrintRatios()
{
    std::printf("\nping through the service / bare Beast echo (%u hardware threads)\n",
                std::thread::hardware_concurrency());
    std::printf("%-12s %10s %10s %12s %12s %10s %10s\n", "connections", "p50 us", "p99 us", "pings/s",
                "echoes/s", "p50 ratio", "p99 ratio");
    for (int connections : { 1, 16 }) {
        const auto ping = Figures.find({ "ping", connections });
        const auto echo = Figures.find({ "echo", connections });
        if (ping == Figures.end() || echo == Figures.end())
            continue;
        const TFigures& p = ping->second;
        const TFigures& e = echo->second;
        std::printf("%-12d %10.1f %10.1f %12.0f %12.0f %10.2f %10.2f\n", connections, p.P50, p.P99,
                    p.PerSecond, e.PerSecond, e.P50 > 0 ? p.P50 / e.P50 : 0, e.P99 > 0 ? p.P99 / e.P99 : 0);
    }
    std::printf("goal: both ratios at most 3, at least 60000 pings/s over 16 connections on 8 cores\n");
}

} // namespace

int main(int argc, char** argv)
{
    return lark::bench::RunBenchmarksOnGuiThread(argc, argv, PrintRatios);
}
