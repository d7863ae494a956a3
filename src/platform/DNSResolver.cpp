// The own resolver over c-ares: ares_getaddrinfo on a private channel, driven with poll.
#include "platform/DNSResolver.h"

#include <mutex>

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "common/Errors.h"

namespace lark {

namespace {

// Resolves a host name by running one c-ares lookup to its end on the calling thread.
// ResolveHostByDNS copies the shared options under this lock, opens a TChannel with them and
// starts the lookup with a TQuery on its own stack. A poll loop then passes socket events and
// time-outs to c-ares, which calls OnAnswer to fill the TQuery and end the loop.
std::mutex OptionsLock;

TDNSResolverOptions& Options()
{
    static TDNSResolverOptions options;
    return options;
}

// Written by OnAnswer on the same thread that runs the loop, so it needs no lock.
struct TQuery
{
    bool Done = false;
    int Status = ARES_SUCCESS;
    std::vector<std::string> Addresses;
};

void OnAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result)
{
    auto* query = static_cast<TQuery*>(arg);
    query->Done = true;
    query->Status = status;
    // A failed lookup brings no result, only its status.
    if (!result)
        return;
    for (const ares_addrinfo_node* node = result->nodes; node; node = node->ai_next) {
        // Starts out empty so that a node of another family, or a failed conversion, is skipped
        // below.
        char text[INET6_ADDRSTRLEN] = "";
        if (node->ai_family == AF_INET)
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(node->ai_addr)->sin_addr, text,
                        sizeof text);
        else if (node->ai_family == AF_INET6)
            ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(node->ai_addr)->sin6_addr, text,
                        sizeof text);
        if (text[0])
            query->Addresses.push_back(text);
    }
    ares_freeaddrinfo(result);
}

// Owns one channel.
class TChannel
{
public:
    explicit TChannel(const TDNSResolverOptions& options)
    {
        ares_options settings {};
        settings.timeout = options.TimeoutMs;
        settings.tries = options.Tries;
        std::string lookups = options.UseHostsFile ? "fb" : "b";
        settings.lookups = lookups.data();
        // The flags tell c-ares which fields of settings to read; a field without its flag is
        // ignored.
        const int status
            = ares_init_options(&FChannel, &settings, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS);
        if (status != ARES_SUCCESS) {
            FChannel = nullptr;
            throw ELarkError(std::string("Cannot start the DNS resolver: ") + ares_strerror(status));
        }
        if (!options.Servers.empty()) {
            const int set = ares_set_servers_ports_csv(FChannel, options.Servers.c_str());
            if (set != ARES_SUCCESS) {
                // The destructor does not run when a constructor throws, so the channel is
                // released by hand here.
                ares_destroy(FChannel);
                FChannel = nullptr;
                throw ELarkError(std::string("Cannot use the DNS servers ") + options.Servers + ": "
                                 + ares_strerror(set));
            }
        }
    }
    // A copy would destroy the same channel twice.
    TChannel(const TChannel&) = delete;
    TChannel& operator=(const TChannel&) = delete;
    ~TChannel()
    {
        if (FChannel)
            ares_destroy(FChannel);
    }

    ares_channel Get() const { return FChannel; }

private:
    ares_channel FChannel = nullptr;
};

void InitializeAres()
{
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

} // namespace

void SetDNSResolverOptions(TDNSResolverOptions options)
{
    std::lock_guard lock(OptionsLock);
    Options() = std::move(options);
}

std::vector<std::string> ResolveHostByDNS(const std::string& host)
{
    InitializeAres();
    TDNSResolverOptions options;
    {
        std::lock_guard lock(OptionsLock);
        // Works on a copy so that the lock is not held during a lookup that can take seconds.
        options = Options();
    }
    TChannel channel(options);
    // Destroyed before channel, so the loop must not be left while the lookup is pending:
    // ares_destroy calls outstanding callbacks, which would write to a dead object.
    TQuery query;
    ares_addrinfo_hints hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // May call OnAnswer before it returns, for instance for a name in the hosts file; the loop is
    // then skipped.
    ares_getaddrinfo(channel.Get(), host.c_str(), nullptr, &hints, OnAnswer, &query);
    while (!query.Done) {
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        const int mask = ares_getsock(channel.Get(), sockets, ARES_GETSOCK_MAXNUM);
        pollfd fds[ARES_GETSOCK_MAXNUM];
        nfds_t count = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(mask, i))
                events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(mask, i))
                events |= POLLOUT;
            // Only slots with something to wait for are packed into fds.
            if (events)
                fds[count++] = pollfd { sockets[i], events, 0 };
        }
        timeval wait {};
        timeval* next = ares_timeout(channel.Get(), nullptr, &wait);
        // 2 s and 500000 µs give 2500 ms; without a pending time-out the wait is one second.
        const int ms = next ? int(next->tv_sec * 1000 + next->tv_usec / 1000) : 1000;
        const int ready = ::poll(fds, count, ms);
        if (ready <= 0) {
            // With no socket given, c-ares handles only expired queries, which it retries or
            // finally fails, so the loop ends.
            ares_process_fd(channel.Get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD); // time-outs
            continue;
        }
        // Errors and hang-ups are passed as readable so that c-ares notices the broken socket.
        for (nfds_t i = 0; i < count; ++i)
            ares_process_fd(channel.Get(),
                            (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD,
                            (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD);
    }
    // A successful answer without addresses is an error too, so callers get at least one address.
    if (query.Status != ARES_SUCCESS || query.Addresses.empty())
        throw ELarkError("Cannot resolve the host " + host + ": "
                         + (query.Status != ARES_SUCCESS ? ares_strerror(query.Status) : "no address"));
    return query.Addresses;
}

} // namespace lark
