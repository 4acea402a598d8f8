/*
 * Opens one input, tests it against the rules of its kind and hands out its bytes by line, whole
 * or from an offset. The constructor leaves either an open descriptor or, for an optional file
 * that is absent, a state that is already at its end; otherwise it throws. Line and whole reads
 * share a buffer: Fill appends what ReadSome delivers and counts it against the size limit, and
 * ReadLine and ReadAll take from the unread part. ReadAt passes by both the buffer and that count.
 */
#include "input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "host_text.hpp"

namespace ulmara_cli {

namespace {

constexpr size_t kReadBlock = 64 * 1024;

#if defined(_WIN32)
using tStat = struct _stat64;
int StatOf(int fd, tStat& info) { return _fstat64(fd, &info); }
bool IsDirectory(const tStat& info) { return (info.st_mode & _S_IFMT) == _S_IFDIR; }
bool IsRegular(const tStat& info) { return (info.st_mode & _S_IFMT) == _S_IFREG; }
#else
using tStat = struct stat;
int StatOf(int fd, tStat& info) { return fstat(fd, &info); }
bool IsDirectory(const tStat& info) { return S_ISDIR(info.st_mode); }
bool IsRegular(const tStat& info) { return S_ISREG(info.st_mode); }
#endif

}  // namespace

// Picks the largest unit that divides the size exactly, so a limit is never rounded: 65536 gives
// "64 KiB", but 65535 gives "65535 bytes".
std::string SizeText(uint64_t bytes) {
  const std::pair<uint64_t, const char*> units[] = {{uint64_t{1} << 30, "GiB"}, {uint64_t{1} << 20, "MiB"}, {1024, "KiB"}};
  for (const auto& [unit, name] : units)
    if (bytes >= unit && bytes % unit == 0) return std::to_string(bytes / unit) + " " + name;
  return std::to_string(bytes) + " bytes";
}

bool OpenToOthers(std::string_view name) {
#if defined(_WIN32)
  (void)name;
  return false;
#else
  struct stat info {};
  // The mask 077 keeps the group and other bits: mode 0640 leaves 040 and gives true, 0600 leaves
  // nothing and gives false.
  return ::stat(std::string(name).c_str(), &info) == 0 && (info.st_mode & 077) != 0;
#endif
}

InputFile::InputFile(std::string_view name, const InputKind& kind) : _name(name), _kind(kind) {
  if (name == "-" && kind.standardInput) {
    _fd = 0;
    tStat info{};
    if (StatOf(_fd, info) != 0) Refuse(std::strerror(errno));
    if (IsDirectory(info)) Refuse(std::strerror(EISDIR));
    return;  // a pipe or a terminal as well: held to the limits as it is read
  }
  // O_NONBLOCK: opening a FIFO must not wait for a writer before the type check.
#if defined(_WIN32)
  _fd = _wopen(PathOf(name).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
#else
  _fd = open(std::string(name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
#endif
  // ENOTDIR counts as absent too: a parent in the path is itself a file. Setting _ended makes Fill
  // return false before it touches the invalid descriptor. Other failures, such as a denied
  // permission, still throw.
  if (_fd < 0 && kind.absent && (errno == ENOENT || errno == ENOTDIR)) {
    _ended = true;
    return;
  }
  if (_fd < 0) {
    // Windows refuses to open a directory where Linux opens it for the check below.
    const int error = errno;
    // With an error_code the directory test cannot throw an error of its own; if it fails, it says
    // false and the reason from the open is reported.
    std::error_code unknown;
    Refuse(std::strerror(error == EACCES && std::filesystem::is_directory(PathOf(name), unknown) ? EISDIR : error));
  }
  _owned = true;
  tStat info{};
  if (StatOf(_fd, info) != 0) Refuse(std::strerror(errno));
  // Tested before the general type check so that a directory gets the system's own wording.
  if (IsDirectory(info)) Refuse(std::strerror(EISDIR));
  if (!IsRegular(info)) Refuse("not a regular file");
  _size = static_cast<uint64_t>(info.st_size);
  if (_size == 0 && !kind.empty) Refuse("the file is empty");
  if (_size > kind.maxBytes) Refuse("larger than " + SizeText(kind.maxBytes));
}

InputFile::~InputFile() {
#if defined(_WIN32)
  if (_owned) _close(_fd);
#else
  if (_owned) close(_fd);
#endif
}

void InputFile::Refuse(std::string_view why) const {
  throw InputError("cannot read " + std::string(_kind.what) + " " + (_name == "-" ? "from standard input" : _name) +
                   ": " + std::string(why));
}

// Does one read of at most kReadBlock bytes, so a caller must expect fewer than it asked for; 0
// means the end. A null offset reads on from the current position.
size_t InputFile::ReadSome(void* into, size_t size, const uint64_t* offset) {
  size = std::min(size, kReadBlock);
  for (;;) {
#if defined(_WIN32)
    // One reader of the file: a seek and a read stand for pread.
    const long long n = offset && _lseeki64(_fd, static_cast<long long>(*offset), SEEK_SET) < 0
                            ? -1
                            : _read(_fd, into, static_cast<unsigned>(size));
#else
    const ssize_t n = offset ? pread(_fd, into, size, static_cast<off_t>(*offset)) : read(_fd, into, size);
#endif
    if (n >= 0) return static_cast<size_t>(n);
    // Saved first, because the interrupt check may change errno. If that check returns, EINTR
    // repeats the read.
    const int error = errno;
    // Ctrl-C cuts a read short: the caller's check may end it.
    if (_interrupt) _interrupt();
    if (error == EINTR) continue;
    Refuse(std::strerror(error));
  }
}

bool InputFile::Fill() {
  if (_ended) return false;  // also a file that is not there
  // Dropping the bytes already handed out keeps the buffer from growing with the file. ReadLine
  // counts from _start, so its progress survives the move.
  if (_start > 0) {
    _buffer.erase(0, _start);
    _start = 0;
  }
  const size_t had = _buffer.size();
  _buffer.resize(had + kReadBlock);
  const size_t n = ReadSome(_buffer.data() + had, kReadBlock, nullptr);
  _buffer.resize(had + n);
  _consumed += n;
  // A file may grow while it is read, and standard input has no size.
  if (_consumed > _kind.maxBytes) Refuse("longer than " + SizeText(_kind.maxBytes));
  // Only a read of zero bytes is the end; a pipe may well deliver less than a block before more
  // follows.
  _ended = n == 0;
  return n > 0;
}

bool InputFile::ReadLine(std::string& line) {
  size_t searched = 0;  // of the unread part, the bytes that hold no line break
  for (;;) {
    // Starts behind the bytes searched in earlier rounds, so a long line is not scanned again
    // after each Fill.
    const size_t end = _buffer.find('\n', _start + searched);
    if (end != std::string::npos) {
      if (end - _start > _kind.maxLine) break;
      line.assign(_buffer, _start, end - _start);
      _start = end + 1;
      ++_lineNumber;
      return true;
    }
    searched = _buffer.size() - _start;
    // Checked before reading on, so a line without a break cannot fill memory up to the file's
    // limit. A line of exactly maxLine bytes passes.
    if (searched > _kind.maxLine) break;
    if (!Fill()) {
      // Nothing is left after the last line break: "a\n" is one line, not two.
      if (searched == 0) return false;
      line.assign(_buffer, _start, std::string::npos);  // the last line, without a line break
      _start = _buffer.size();
      ++_lineNumber;
      return true;
    }
  }
  Refuse("line " + std::to_string(_lineNumber + 1) + " is longer than " + SizeText(_kind.maxLine));
}

std::string InputFile::ReadAll() {
  while (Fill()) {
  }
  // When the end was reached earlier, Fill returns without dropping the used bytes, so _start must
  // be skipped here.
  std::string rest = _buffer.substr(_start);
  _buffer.clear();
  _start = 0;
  return rest;
}

// Loops because one read may fall short: 100,000 bytes take at least two, the second at offset +
// 65,536 if the first is full. On Windows this moves the position that line reads continue from,
// so the two are not to be mixed on one InputFile.
void InputFile::ReadAt(uint64_t offset, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const uint64_t at = offset + done;
    const size_t n = ReadSome(out.data() + done, out.size() - done, &at);
    if (n == 0) Refuse("the file became shorter while it was read");
    done += n;
  }
}

namespace {
// A '\r' is dropped only at the end, where CRLF files leave one after ReadLine.
std::string_view TrimmedBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}
}  // namespace

void ReadConfigLines(InputFile& file, const std::function<bool(size_t number, std::string_view key,
                                                               std::string_view value, bool assignment)>& take) {
  for (std::string line; file.ReadLine(line);) {
    const std::string_view text = TrimmedBlanks(line);
    if (text.empty() || text.starts_with('#')) continue;
    // The first '=' splits the line, so a value may hold more of them: "a = b=c" gives "a" and
    // "b=c". The views point into `line` and hold only during the call to `take`.
    const size_t equals = text.find('=');
    const bool more = equals == std::string_view::npos
                          ? take(file.LineNumber(), "", text, false)
                          : take(file.LineNumber(), TrimmedBlanks(text.substr(0, equals)),
                                 TrimmedBlanks(text.substr(equals + 1)), true);
    if (!more) return;
  }
}

}  // namespace ulmara_cli
