// The serial ports over a made-up /dev and /sys/class/tty: which nodes count, and their order.
#include "platform/SerialPortList.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/DeviceTestSupport.h"

namespace lark {
namespace {

namespace fs = std::filesystem;

// Character devices without root: links to /dev/null, which the listing follows.
void AddDevice(const std::string& dev, const std::string& name)
{
    fs::create_symlink("/dev/null", dev + "/" + name);
}

void SetUartType(const std::string& sys, const std::string& name, const std::string& type)
{
    fs::create_directories(sys + "/" + name);
    std::ofstream(sys + "/" + name + "/type") << type << "\n";
}

TEST(SerialPortList, ListsTheSerialFamiliesInOrderOfTheirNumbers)
{
    test::TTempDir root;
    const std::string dev = root.Path() + "/dev";
    const std::string sys = root.Path() + "/sys";
    fs::create_directories(dev);
    fs::create_directories(sys);
    for (const char* name : { "ttyUSB10", "ttyUSB2", "rfcomm0", "ttyACM0", "ttyS1", "ttyS0", "ttyS2", "ttyS3",
                              "tty0", "tty1", "ttyprintk", "ttySTM0", "ttyUSB", "ptmx", "console" })
        AddDevice(dev, name);
    // Only ttyS1 and ttyS3 have a UART; ttyS2 has no sysfs entry at all.
    SetUartType(sys, "ttyS0", "0");
    SetUartType(sys, "ttyS1", "4");
    SetUartType(sys, "ttyS3", "16");
    // Not a character device: a plain file and a folder with serial names.
    std::ofstream(dev + "/ttyUSB7") << "";
    fs::create_directories(dev + "/ttyACM9");

    const std::vector<std::string> expected { dev + "/ttyS1",    dev + "/ttyS3",   dev + "/ttyUSB2",
                                              dev + "/ttyUSB10", dev + "/ttyACM0", dev + "/rfcomm0" };
    EXPECT_EQ(ListSerialPorts(dev, sys), expected);
}

TEST(SerialPortList, MissingFoldersGiveNoPorts)
{
    test::TTempDir root;
    EXPECT_TRUE(ListSerialPorts(root.Path() + "/none", root.Path() + "/none").empty());
    // Without the sysfs tree no ttyS node is known to answer; the others need none.
    const std::string dev = root.Path() + "/dev";
    fs::create_directories(dev);
    AddDevice(dev, "ttyS0");
    AddDevice(dev, "ttyACM3");
    EXPECT_EQ(ListSerialPorts(dev, root.Path() + "/none"), std::vector<std::string> { dev + "/ttyACM3" });
}

} // namespace
} // namespace lark
