// Reads a tty's speed through termios2, which also shows speeds without a B constant. Apart from
// the tests that use <termios.h>: the two headers cannot share a translation unit.
#include <cstdint>

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace lark::test {

std::uint32_t ProbeSerialSpeed(int fd)
{
    termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return 0;
    return t.c_ospeed;
}

} // namespace lark::test
