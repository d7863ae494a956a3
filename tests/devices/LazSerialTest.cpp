#include "devices/LazSerial.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FakeSerial.h"
#include "common/Errors.h"
#include "platform/MainThread.h"
#include "platform/SerialPort.h"
#include "support/DeviceTestSupport.h"
#include "support/Failure.h"

namespace lark::test {
std::uint32_t ProbeSerialSpeed(int fd);
}

namespace lark {
namespace {

using namespace std::literals;
using test::PumpFor;
using test::PumpUntil;

// The must-show round trip: bytes written at the far end of a socat pty pair reach OnRxData on
// the GUI thread, and WriteData reaches the far end.
TEST(LazSerial, RoundTripOverSocatPtyPair)
{
    test::TSocatPtyPair pair;
    ASSERT_TRUE(pair.Ready()) << "socat did not make its ptys";
    const int far = open(pair.LinkB().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(far, 0);

    TLazSerial serial;
    serial.SetDevice(pair.LinkA());
    serial.SetBaudRate(115200);
    std::string received;
    bool onGuiThread = true;
    serial.OnRxData = [&](TLazSerial& sender) {
        onGuiThread = onGuiThread && MainThread::IsCurrent();
        received += sender.ReadData();
    };
    serial.Open();
    ASSERT_TRUE(serial.Active());

    test::WriteAll(far, "hello\x80\x00z"s);
    EXPECT_TRUE(PumpUntil([&] { return received.size() >= 8; }));
    EXPECT_EQ(received, "hello\x80\x00z"s);
    EXPECT_TRUE(onGuiThread);

    EXPECT_EQ(serial.WriteData("ping"), 4);
    EXPECT_EQ(test::ReadBytes(far, 4), "ping");

    // Closing while data keeps arriving completes and leaves no event behind.
    test::WriteAll(far, std::string(4096, 'x'));
    serial.Close();
    EXPECT_FALSE(serial.Active());
    const auto before = received.size();
    PumpFor(50ms);
    EXPECT_EQ(received.size(), before);
    close(far);
}

// Names that must never open: files, the controlling terminal, consoles, ptys (another terminal
// of the user, whose typing a page would read), other devices, FIFOs (whose open would block) and
// links that lead out of /dev.
TEST(LazSerial, RefusesEverythingButSerialDevices)
{
    test::TTempDir dir;
    const std::string file = dir.Path() + "/plain.txt";
    std::ofstream(file) << "not a port";
    const std::string fifo = dir.Path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = dir.Path() + "/passwd-link";
    std::filesystem::create_symlink("/etc/passwd", link);
    test::TPty terminal(false);
    ASSERT_EQ(terminal.SlaveName().rfind("/dev/pts/", 0), 0u);
    const std::string terminalLink = dir.Path() + "/ttyUSB-looking-link";
    std::filesystem::create_symlink(terminal.SlaveName(), terminalLink);

    for (const std::string& name :
         { file, fifo, link, terminal.SlaveName(), terminal.SlaveName().substr(5), terminalLink,
           "/dev/pts/ptmx"s, "/dev/tty"s, "/dev/console"s, "/dev/tty1"s, "tty0"s, "/dev/ptmx"s, "/dev/null"s,
           "ttyNOPE"s, "../etc/passwd"s, "dev/null"s, ""s }) {
        SCOPED_TRACE(name);
        TLazSerial serial;
        serial.SetDevice(name);
        EXPECT_EQ(Failure([&] { serial.Open(); }), "Could not open device " + name);
        EXPECT_FALSE(serial.Active());
    }

    // The tests' own ptys open through the seam, and only while it is held.
    TLazSerial serial;
    serial.SetDevice(terminal.SlaveName());
    {
        test::TPtyPortsAccepted accepted;
        serial.Open();
        EXPECT_TRUE(serial.Active());
        serial.Close();
    }
    EXPECT_EQ(Failure([&] { serial.Open(); }), "Could not open device " + terminal.SlaveName());
}

TEST(LazSerial, ClosedPortRefusesReadsAndWrites)
{
    test::TPty pty;
    TLazSerial serial;
    const std::string readError = "ComPort error: can not read from a closed port.";
    const std::string writeError = "ComPort error: can not write to a closed port.";
    EXPECT_EQ(Failure([&] { serial.ReadData(); }), readError);
    EXPECT_EQ(Failure([&] { serial.WriteData("x"); }), writeError);
    serial.SetDevice(pty.SlaveName());
    serial.Open();
    serial.Close();
    serial.Close();
    EXPECT_EQ(Failure([&] { serial.ReadData(); }), readError);
    EXPECT_EQ(Failure([&] { serial.WriteData("x"); }), writeError);
    const std::uint8_t bytes[] = { 1, 2 };
    EXPECT_EQ(Failure([&] { serial.WriteBuffer(bytes); }), writeError);
}

// The frame and flow settings as termios flags.
TEST(LazSerial, FrameMapping)
{
    struct TRow
    {
        const char* Name;
        int Bits;
        char Parity;
        int Stop;
        bool Soft, Hard;
        tcflag_t Cflag, Iflag; // expected under CSIZE|PARENB|PARODD|CMSPAR|CSTOPB|CRTSCTS, IXON|IXOFF
    };
    const TRow rows[] = {
        { "8N1", 8, 'N', 0, false, false, CS8, 0 },
        { "7E1", 7, 'E', 0, false, false, CS7 | PARENB, 0 },
        { "7O1", 7, 'O', 0, false, false, CS7 | PARENB | PARODD, 0 },
        { "6M1", 6, 'M', 0, false, false, CS6 | PARENB | CMSPAR | PARODD, 0 },
        { "5S1.5", 5, 'S', 1, false, false, CS5 | PARENB | CMSPAR | CSTOPB, 0 },
        { "8N2 xon/xoff", 8, 'N', 2, true, false, CS8 | CSTOPB, IXON | IXOFF },
        { "8N1 hardware", 8, 'N', 0, false, true, CS8 | CRTSCTS, 0 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        termios t {};
        t.c_cflag = CS7 | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS; // what was set before must go
        t.c_iflag = IXON | IXOFF | IXANY;
        detail::SetSerialFrame(t, row.Bits, row.Parity, row.Stop, row.Soft, row.Hard);
        EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS), row.Cflag);
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), row.Iflag);
        EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
    }
}

// Settings reach the line when opening and, on an open port, at once; read back from the tty
// (a pty keeps speed, stop bits and flow control, but forces CS8 without parity).
TEST(LazSerial, ConfiguresTheLine)
{
    test::TPty pty;
    TLazSerial serial;
    serial.SetDevice(pty.SlaveName());
    serial.SetBaudRate(12345); // no B constant for it
    serial.Open();
    EXPECT_EQ(test::ProbeSerialSpeed(pty.Slave()), 12345u);

    struct TRow
    {
        const char* Name;
        std::function<void()> Change;
        tcflag_t CflagSet, CflagClear, IflagSet, IflagClear;
    };
    const TRow rows[] = {
        { "after open", [] {}, CREAD | CLOCAL, CSTOPB | CRTSCTS, 0, IXON | IXOFF },
        { "two stop bits", [&] { serial.SetStopBits(TStopBits::sbTwo); }, CSTOPB, 0, 0, 0 },
        { "xon/xoff", [&] { serial.SetFlowControl(TFlowControl::fcXonXoff); }, CSTOPB, CRTSCTS, IXON | IXOFF,
          0 },
        { "hardware", [&] { serial.SetFlowControl(TFlowControl::fcHardware); }, CRTSCTS, 0, 0, IXON | IXOFF },
        { "one stop bit", [&] { serial.SetStopBits(TStopBits::sbOne); }, CRTSCTS, CSTOPB, 0, 0 },
        { "none", [&] { serial.SetFlowControl(TFlowControl::fcNone); }, 0, CRTSCTS, 0, IXON | IXOFF },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        row.Change();
        termios t {};
        ASSERT_EQ(tcgetattr(pty.Slave(), &t), 0);
        EXPECT_EQ(t.c_cflag & row.CflagSet, row.CflagSet);
        EXPECT_EQ(t.c_cflag & row.CflagClear, 0u);
        EXPECT_EQ(t.c_iflag & row.IflagSet, row.IflagSet);
        EXPECT_EQ(t.c_iflag & row.IflagClear, 0u);
    }
    EXPECT_EQ(test::ProbeSerialSpeed(pty.Slave()), 12345u);
    serial.SetFlowControl(TFlowControl::fcXonXoff);
    serial.SetFlowControl(TFlowControl::fcHardware);
    EXPECT_FALSE(serial.SoftFlow());
    EXPECT_TRUE(serial.HardFlow());
}

// Bytes that arrive before the handler runs come back together; unread data fires again.
TEST(LazSerial, DeliversWaitingBytesTogether)
{
    test::TPty pty;
    TLazSerial serial;
    serial.SetDevice(pty.SlaveName());
    std::vector<std::string> reads;
    int events = 0;
    serial.OnRxData = [&](TLazSerial& sender) {
        // The first event leaves the data unread: it must be raised again.
        if (++events > 1)
            reads.push_back(sender.ReadData());
    };
    serial.Open();
    test::WriteAll(pty.Master(), "ab");
    test::WriteAll(pty.Master(), "cd");
    ASSERT_TRUE(test::WaitUntil([&] { return test::BytesWaiting(pty.Slave()) == 4; }));
    ASSERT_TRUE(PumpUntil([&] { return !reads.empty(); }));
    EXPECT_EQ(reads.front(), "abcd");
    EXPECT_EQ(events, 2);
}

// Line mode: a partial line neither comes out nor keeps the event firing; whole lines come one
// per read.
TEST(LazSerial, LineModeWaitsForWholeLines)
{
    test::TPty pty;
    TLazSerial serial;
    serial.SetDevice(pty.SlaveName());
    serial.SetRcvLineCRLF(true);
    std::vector<std::string> lines;
    int events = 0;
    serial.OnRxData = [&](TLazSerial& sender) {
        ++events;
        if (auto line = sender.ReadData(); !line.empty())
            lines.push_back(line);
    };
    serial.Open();
    test::WriteAll(pty.Master(), "abc");
    ASSERT_TRUE(PumpUntil([&] { return events > 0; }));
    PumpFor(300ms);
    EXPECT_LE(events, 2) << "a partial line keeps raising the event";
    EXPECT_TRUE(lines.empty());

    test::WriteAll(pty.Master(), "def\r\nxyz\r\ntail");
    ASSERT_TRUE(PumpUntil([&] { return lines.size() == 2; }));
    EXPECT_EQ(lines, (std::vector<std::string> { "abcdef", "xyz" }));
}

// A hang-up ends the read loop instead of reporting data for ever.
TEST(LazSerial, HangUpEndsTheReadLoop)
{
    test::TPty pty;
    TLazSerial serial;
    serial.SetDevice(pty.SlaveName());
    int events = 0;
    serial.OnRxData = [&](TLazSerial& sender) {
        ++events;
        sender.ReadData();
    };
    serial.Open();
    pty.CloseMaster();
    PumpFor(300ms);
    EXPECT_LE(events, 1);
    serial.Close();
}

// A line that takes nothing (flow control holding it, or as here nobody reading the far end)
// makes a write give up after the back end's time-out instead of blocking the GUI thread.
TEST(LazSerial, WriteToALineThatTakesNothingGivesUp)
{
    test::TPty pty;
    TLazSerial serial(CreateSerialBackend(200));
    serial.SetDevice(pty.SlaveName());
    serial.Open();
    const std::string big(1024 * 1024, 'p');
    const auto written = serial.WriteData(big);
    EXPECT_GT(written, 0);
    EXPECT_LT(written, static_cast<std::int32_t>(big.size()));
    EXPECT_EQ(serial.SynSer().LastError(), ETIMEDOUT);
}

// Modem lines and the settings handed to the back end, through a fake (ptys have no modem lines).
TEST(LazSerial, ModemLinesAndSettingsThroughTheBackEnd)
{
    test::TFakeSerialLog log;
    TLazSerial serial(std::make_unique<test::TFakeSerial>(log));
    EXPECT_EQ(serial.Device(), "COM1");
    serial.SetDevice("missing");
    EXPECT_EQ(Failure([&] { serial.Open(); }), "Could not open device missing");
    EXPECT_EQ(log.Configs, 0);

    serial.SetDevice("ttyS0");
    serial.Open();
    // Never set: the back end gets 0 and keeps the line's speed.
    EXPECT_EQ(log.Baud, 0u);
    EXPECT_EQ(log.Bits, 8);
    EXPECT_EQ(log.Parity, 'N');
    EXPECT_EQ(log.Stop, 0);
    serial.SetDataBits(TDataBits::db7bits);
    EXPECT_EQ(log.Bits, 7);
    serial.SetParity(TParity::pMark);
    EXPECT_EQ(log.Parity, 'M');
    serial.SetStopBits(TStopBits::sbOneAndHalf);
    EXPECT_EQ(log.Stop, 1);
    EXPECT_EQ(log.Configs, 4);

    log.Dsr = true;
    EXPECT_TRUE(serial.GetDSR());
    EXPECT_FALSE(serial.GetCTS());
    log.Cts = true;
    EXPECT_TRUE(serial.GetCTS());
    serial.SetDTR(true);
    serial.SetRTS(true);
    EXPECT_TRUE(log.Dtr && log.Rts);
    serial.SetRTS(false);
    EXPECT_FALSE(log.Rts);
}

} // namespace
} // namespace lark
