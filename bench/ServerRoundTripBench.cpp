// Request/reply round trips through the TLS WebSocket server: 16 clients on loopback, each sending a
// text message and waiting for its echo, which a listener on the GUI thread sends back; the
// argument is how many requests a client keeps in flight (1: one at a time, as most pages do; 8: a
// page that sends several requests at once). Beside it, in the same run, a bare Beast TLS echo
// server with one thread per connection and no GUI thread, the ceiling for this machine. Counter
// items_per_second: round trips per second over all clients.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "TestCertificates.h"
#include "TlsBenchSupport.h"
#include "platform/MainThread.h"
#include "service/ServerThread.h"

namespace {

using namespace lark::bench;
using lark::test::GetTestCertificates;

constexpr int Clients = 16;
constexpr int RoundTripsPerClient = 500;
const std::string Request = R"({"id":"42","type":"printers.list","data":{"detailed":false}})";

// Sends every text message back on its connection.
struct TEcho : lark::ConnectionListener
{
    std::weak_ptr<lark::THTTPSServerThread> Connection;
    void OnTextMessage(const std::string& text) override
    {
        if (auto connection = Connection.lock())
            connection->SendText(text);
    }
    void OnBinaryMessage(lark::TStream&) override { }
    void OnConnectionEnded() override { }
};

void BM_ServerRoundTrip(benchmark::State& state)
{
    lark::THTTPSServerListeningThread server(0);
    server.CertStorage = { GetTestCertificates().ServerChainPem, GetTestCertificates().ServerKeyPem };
    server.RegisterGet = [](const std::string&, const std::string&) {};
    server.OnCheckOrigin
        = [](const std::string&, const std::shared_ptr<lark::THTTPSServerThread>& connection) {
              auto echo = std::make_shared<TEcho>();
              echo->Connection = connection;
              connection->SetListener(echo);
              return true;
          };
    server.Start();
    lark::MainThread::PumpWhile([&] { return server.Status() != 1; });

    TBenchClients clients = MakeClients(Clients);
    const auto port = server.BoundPort();
    OnEveryClient(
        clients, [port](TBenchClient& client) { client.Open(port); }, PumpUntilDone);

    const int window = static_cast<int>(state.range(0));
    for (auto _ : state) {
        OnEveryClient(
            clients,
            [window](TBenchClient& client) { client.RoundTrips(Request, RoundTripsPerClient, window); },
            PumpUntilDone);
    }
    state.SetItemsProcessed(state.iterations() * Clients * RoundTripsPerClient);

    OnEveryClient(
        clients, [](TBenchClient& client) { client.Close(); }, PumpUntilDone);
}
BENCHMARK(BM_ServerRoundTrip)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_BareBeastEcho(benchmark::State& state)
{
    TBareEchoServer server(Clients);
    TBenchClients clients = MakeClients(Clients);
    const auto port = server.Port();
    OnEveryClient(
        clients, [port](TBenchClient& client) { client.Open(port); }, JustWait);

    const int window = static_cast<int>(state.range(0));
    for (auto _ : state) {
        OnEveryClient(
            clients,
            [window](TBenchClient& client) { client.RoundTrips(Request, RoundTripsPerClient, window); },
            JustWait);
    }
    state.SetItemsProcessed(state.iterations() * Clients * RoundTripsPerClient);

    OnEveryClient(
        clients, [](TBenchClient& client) { client.Close(); }, JustWait);
}
BENCHMARK(BM_BareBeastEcho)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(50);

} // namespace

int main(int argc, char** argv)
{
    return lark::bench::RunBenchmarksOnGuiThread(argc, argv);
}
