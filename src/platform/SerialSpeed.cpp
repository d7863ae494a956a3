// Any serial speed, also those without a B constant, through termios2. Kept apart because
// <asm/termbits.h> cannot share a translation unit with <termios.h>.
#include <cerrno>
#include <cstdint>

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace lark::detail {

int SetSerialSpeed(int fd, std::uint32_t baud)
{
    termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return errno;
    t.c_cflag &= ~CBAUD;
    t.c_cflag |= BOTHER;
    t.c_cflag &= ~(CBAUD << IBSHIFT); // the input speed follows the output speed
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    if (ioctl(fd, TCSETS2, &t) != 0)
        return errno;
    return 0;
}

} // namespace lark::detail
