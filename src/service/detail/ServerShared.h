// What the server's listening thread and its connections share inside the server's own files: the
// TLS context and the owner's callbacks. Not for other subsystems.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include "service/ServerThread.h"

namespace lark {

// A copy of the owner's callbacks, taken at Start: events still queued or running for a
// connection hold it, so that they never reach into an owner that has gone meanwhile.
struct THTTPSServerThread::TEvents
{
    std::function<void(const std::string&)> OnError;
    std::function<void(int)> OnStatus;
    THTTPSServerListeningThread::TCheckOrigin OnCheckOrigin;
    THTTPSServerListeningThread::TMakeSpool MakeSpool;
};

struct THTTPSServerListeningThread::TTls
{
    boost::asio::ssl::context Context { boost::asio::ssl::context::tls_server };
};

// Makes context report the TLS alerts of its sessions (except close_notify) as errors of their
// connections.
void ReportTlsAlerts(boost::asio::ssl::context& context);

} // namespace lark
