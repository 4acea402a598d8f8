#include "platform/serial.hpp"

#include "platform/descriptor.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace Ulmara::platform {

namespace {

std::error_code Configure(int fd) {
  if (ioctl(fd, TIOCEXCL) != 0) return LastError();
  // TIOCEXCL does not stop a privileged second opener; the advisory lock does.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0)
    return errno == EWOULDBLOCK ? std::error_code(EBUSY, std::system_category()) : LastError();

  termios t{};
  if (tcgetattr(fd, &t) != 0) return LastError();
  cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // Reads never block: the receive loop waits in poll instead.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (cfsetispeed(&t, B115200) != 0 || cfsetospeed(&t, B115200) != 0) return LastError();
  if (tcsetattr(fd, TCSANOW, &t) != 0) return LastError();

  const int lines = TIOCM_DTR | TIOCM_RTS;
  // A line without modem controls (a pseudo-terminal) has no DTR or RTS to raise.
  if (ioctl(fd, TIOCMBIS, &lines) != 0 && errno != ENOTTY && errno != EINVAL) return LastError();
  return {};
}

}  // namespace

std::string SerialDevicePath(uint8_t ubComPort) {
  if (ubComPort == 0) return {};
  return "/dev/ttyS" + std::to_string(static_cast<unsigned>(ubComPort) - 1);
}

std::error_code OpenSerial(const char* path, tHandle& out) {
  const int d = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (d < 0) return LastError();
  const std::error_code ec = Configure(d);
  if (ec) {
    close(d);
    return ec;
  }
  out = tHandle::FromRaw(d);
  return {};
}

std::error_code CloseSerial(tHandle h) {
  // Released here rather than by close: a poll still running on the
  // descriptor in another thread would keep both alive until it returns,
  // and an immediate reopen would find the device busy.
  ioctl(Fd(h), TIOCNXCL);
  flock(Fd(h), LOCK_UN);
  return Close(h);
}

tIoResult ReadSerial(tHandle h, uint8_t* buffer, size_t size) { return Result(read(Fd(h), buffer, size)); }
tIoResult WriteSerial(tHandle h, const uint8_t* data, size_t length) { return Result(write(Fd(h), data, length)); }

bool IsLineLoss(const std::error_code& ec) {
  return ec.category() == std::system_category() && (ec.value() == EIO || ec.value() == ENXIO || ec.value() == ENODEV);
}

}  // namespace Ulmara::platform
