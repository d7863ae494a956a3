// Racing RSA key generations on worker threads.
#include "service/RsaKeyAhead.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "common/Errors.h"

namespace lark {

struct TRsaKeyAhead::TState
{
    std::mutex Lock;
    std::condition_variable Changed;
    // Set when a key was found or the owner goes: the other generations give up.
    std::atomic<bool> Stop { false };
    TEvpPkeyPtr Key;
    bool Taken = false;
    unsigned Running = 0;
    std::string Failure;
    std::vector<std::thread> Workers;
};

namespace {

// OpenSSL's progress callback: 0 ends the generation.
int KeepGoing(EVP_PKEY_CTX* context)
{
    const auto* stop = static_cast<const std::atomic<bool>*>(EVP_PKEY_CTX_get_app_data(context));
    return stop->load() ? 0 : 1;
}

std::string LastOpenSslError()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "unknown failure";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Worker thread: one generation; a key or the reason it failed.
TEvpPkeyPtr Generate(int bits, std::atomic<bool>& stop, std::string& failure)
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) <= 0
        || EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), bits) <= 0) {
        failure = LastOpenSslError();
        return nullptr;
    }
    EVP_PKEY_CTX_set_app_data(context.get(), &stop);
    EVP_PKEY_CTX_set_cb(context.get(), KeepGoing);
    if (EVP_PKEY_generate(context.get(), &key) <= 0) {
        failure = LastOpenSslError();
        return nullptr;
    }
    return TEvpPkeyPtr(key);
}

} // namespace

// Worker thread.
void TRsaKeyAhead::Race(TState& state, int bits)
{
    std::string failure;
    TEvpPkeyPtr key;
    try {
        key = Generate(bits, state.Stop, failure);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    {
        std::lock_guard lock(state.Lock);
        --state.Running;
        if (key && !state.Key && !state.Taken) {
            state.Key = std::move(key);
            state.Stop = true;
        } else if (!key && state.Failure.empty()) {
            state.Failure = failure;
        }
    }
    state.Changed.notify_all();
}

TRsaKeyAhead::TRsaKeyAhead(int bits, unsigned racers) : FState(std::make_shared<TState>())
{
    racers = std::max(racers, 1u);
    std::lock_guard lock(FState->Lock);
    for (unsigned i = 0; i < racers; ++i) {
        ++FState->Running;
        try {
            // Each worker holds the state, so a worker never outlives what it writes to.
            FState->Workers.emplace_back([state = FState, bits] { Race(*state, bits); });
        } catch (const std::system_error&) {
            // Fewer racers are only slower; none is a failure.
            --FState->Running;
            break;
        }
    }
    if (FState->Workers.empty())
        throw ELarkError("Could not start making the RSA key");
}

TRsaKeyAhead::~TRsaKeyAhead()
{
    FState->Stop = true;
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(FState->Lock);
        workers.swap(FState->Workers);
    }
    for (std::thread& worker : workers)
        worker.join();
}

TEvpPkeyPtr TRsaKeyAhead::Take()
{
    std::unique_lock lock(FState->Lock);
    if (FState->Taken)
        return nullptr;
    FState->Changed.wait(lock, [this] { return FState->Key || FState->Running == 0; });
    FState->Taken = true;
    if (!FState->Key)
        throw ELarkError("Could not make the RSA key: " + FState->Failure);
    return std::move(FState->Key);
}

unsigned TRsaKeyAhead::DefaultRacers()
{
    // Half the processors, at most four: the start-up's own steps keep a processor to themselves.
    return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
}

} // namespace lark
