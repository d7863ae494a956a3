// Helpers of the device tests (links, descriptors, handlers): pumping the GUI thread under a
// watchdog, child processes (socat, dbus-daemon, the mock BlueZ) that are always killed, pty pairs
// and loopback sockets.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace lark::test {

// Runs GUI-thread work until done() holds or the watchdog runs out; returns done().
bool PumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds watchdog = std::chrono::seconds(20));
// Runs GUI-thread work for a while, for tests that show that something does NOT happen.
void PumpFor(std::chrono::milliseconds period);
// Waits (without pumping) until done() holds or the watchdog runs out; returns done().
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds watchdog = std::chrono::seconds(20));

// A private folder under $TMPDIR, removed with everything in it.
class TTempDir
{
public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

// A child process started from an argv array (no shell), killed and reaped by the destructor.
class TChild
{
public:
    // env: variables to set in the child on top of ours. captureStdout: read its output lines.
    TChild(const std::vector<std::string>& argv,
           const std::map<std::string, std::string>& env = {},
           bool captureStdout = false);
    ~TChild();
    TChild(const TChild&) = delete;
    TChild& operator=(const TChild&) = delete;
    pid_t Pid() const { return FPid; }
    // The next line of its standard output ("" at its end or after the watchdog).
    std::string ReadLine(std::chrono::milliseconds watchdog = std::chrono::seconds(20));

private:
    pid_t FPid = -1;
    int FOut = -1;
    std::string FPending;
};

// While one lives, the serial back end takes pty slaves for serial ports, which it refuses
// otherwise. The test ptys below hold one each, so that their names open as ports.
class TPtyPortsAccepted
{
public:
    TPtyPortsAccepted();
    ~TPtyPortsAccepted();
    TPtyPortsAccepted(const TPtyPortsAccepted&) = delete;
    TPtyPortsAccepted& operator=(const TPtyPortsAccepted&) = delete;
};

// Two connected ptys made by socat; each link is a symbolic link to a /dev/pts device.
class TSocatPtyPair
{
public:
    TSocatPtyPair();
    const std::string& LinkA() const { return FLinkA; }
    const std::string& LinkB() const { return FLinkB; }
    bool Ready() const { return FReady; }

private:
    TPtyPortsAccepted FAccepted;
    TTempDir FDir;
    std::string FLinkA, FLinkB;
    std::unique_ptr<TChild> FSocat;
    bool FReady = false;
};

// A pty made in-process: the test holds the master and one descriptor of the slave. With
// asSerialPort false its slave stays what the product sees in any pty: no serial port.
class TPty
{
public:
    explicit TPty(bool asSerialPort = true);
    ~TPty();
    TPty(const TPty&) = delete;
    TPty& operator=(const TPty&) = delete;
    int Master() const { return FMaster; }
    int Slave() const { return FSlave; }
    const std::string& SlaveName() const { return FName; }
    void CloseMaster();

private:
    std::unique_ptr<TPtyPortsAccepted> FAccepted;
    int FMaster = -1, FSlave = -1;
    std::string FName;
};

// A TCP listener on 127.0.0.1 with a port the kernel picked.
class TLoopbackListener
{
public:
    explicit TLoopbackListener(int backlog = 8);
    ~TLoopbackListener();
    TLoopbackListener(const TLoopbackListener&) = delete;
    TLoopbackListener& operator=(const TLoopbackListener&) = delete;
    int Port() const { return FPort; }
    int Fd() const { return FFd; }
    // The next connection (blocking); the caller closes it.
    int Accept();

private:
    int FFd = -1;
    int FPort = 0;
};

// Writes all of data to fd (blocking).
void WriteAll(int fd, const std::string& data);
// Reads from fd until count bytes came or the watchdog ran out.
std::string
ReadBytes(int fd, std::size_t count, std::chrono::milliseconds watchdog = std::chrono::seconds(20));
// Bytes waiting in fd's receive queue.
int BytesWaiting(int fd);

} // namespace lark::test
