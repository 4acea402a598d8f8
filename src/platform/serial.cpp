#include "platform/serial.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace Ulmara::platform {

namespace {

int Configure(int fd) {
  if (ioctl(fd, TIOCEXCL) != 0) return errno;
  // TIOCEXCL does not stop a privileged second opener; the advisory lock does.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? EBUSY : errno;

  termios t{};
  if (tcgetattr(fd, &t) != 0) return errno;
  cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // Reads never block: the receive loop waits in poll instead.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (cfsetispeed(&t, B115200) != 0 || cfsetospeed(&t, B115200) != 0) return errno;
  if (tcsetattr(fd, TCSANOW, &t) != 0) return errno;

  const int lines = TIOCM_DTR | TIOCM_RTS;
  // A line without modem controls (a pseudo-terminal) has no DTR or RTS to raise.
  if (ioctl(fd, TIOCMBIS, &lines) != 0 && errno != ENOTTY && errno != EINVAL) return errno;
  return 0;
}

IoResult Result(ssize_t n) { return n >= 0 ? IoResult{static_cast<long>(n), 0} : IoResult{-1, errno}; }

}  // namespace

int OpenSerial(const char* path, int* fd) {
  const int d = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (d < 0) return errno;
  const int rc = Configure(d);
  if (rc != 0) {
    close(d);
    return rc;
  }
  *fd = d;
  return 0;
}

int CloseSerial(int fd) {
  // Released here rather than by close: a poll still running on the
  // descriptor in another thread would keep both alive until it returns,
  // and an immediate reopen would find the device busy.
  ioctl(fd, TIOCNXCL);
  flock(fd, LOCK_UN);
  return Close(fd);
}

IoResult ReadSerial(int fd, uint8_t* buffer, size_t size) { return Result(read(fd, buffer, size)); }
IoResult WriteSerial(int fd, const uint8_t* data, size_t length) { return Result(write(fd, data, length)); }

}  // namespace Ulmara::platform
