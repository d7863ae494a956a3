/*
 * Checks that the owner of a TCP connection is read from socket tables in the format of Linux
 * /proc/net, given here as a fake folder, and that user names are turned into ids by the account
 * database, with -1 for no match.
 */
#include "platform/SocketOwner.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/SystemInfo.h"

namespace lark {
namespace {

TEST(SocketOwnerTest, ReadsTheUidOfTheMatchingSocket)
{
    const std::string root = std::string(std::getenv("TMPDIR")) + "/proc-fake";
    ::mkdir(root.c_str(), 0700);
    ::mkdir((root + "/net").c_str(), 0700);
    std::ofstream(root + "/net/tcp")
        << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
           "inode\n"
           "   0: 0100007F:6B03 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 1\n"
           "   1: 0100007F:9C40 0100007F:6B03 01 00000000:00000000 00:00000000 00000000  1001        0 2\n";
    std::ofstream(root + "/net/tcp6")
        << "  sl  local_address                         remote_address                        st tx_queue "
           "rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
           "   0: 00000000000000000000000001000000:9C40 00000000000000000000000001000000:6B03 01 "
           "00000000:00000000 00:00000000 00000000   42        0 3\n";
    EXPECT_EQ(FindTcpSocketOwner("127.0.0.1", 40000, "127.0.0.1", 27395, root), 1001);
    EXPECT_EQ(FindTcpSocketOwner("127.0.0.1", 27395, "127.0.0.1", 40000, root), 1000);
    EXPECT_EQ(FindTcpSocketOwner("::1", 40000, "::1", 27395, root), 42);
    EXPECT_EQ(FindTcpSocketOwner("127.0.0.1", 40001, "127.0.0.1", 27395, root), -1);
}

TEST(SocketOwnerTest, UserIdsComeFromTheAccountDatabase)
{
    EXPECT_EQ(FindUserId(GetWindowsUserName()), static_cast<long long>(::geteuid()));
    EXPECT_EQ(FindUserId("root"), 0);
    EXPECT_EQ(FindUserId(""), -1);
    EXPECT_EQ(FindUserId("no-such-user-here"), -1);
}

} // namespace
} // namespace lark
