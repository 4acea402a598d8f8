// Every file the tool reads, read one way: checked before a byte is read (a
// regular file no larger than the limit of its kind; a directory, FIFO or
// device is refused, and opening a FIFO never waits for a writer), read in
// bounded lines or whole, and a read that fails is an error with the
// system's reason, never the end of the file. "-" is standard input where a
// kind offers it: any stream then, bounded by the same limits as it is read.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ulmara_cli {

/// A file that cannot be read as its kind requires; the message names the
/// file and the reason ("cannot read the site file x: Is a directory").
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// What one kind of file may be.
struct InputKind {
  const char* what;           // "the site file": how messages name the kind
  uint64_t maxBytes;          // the largest file (or standard input) of the kind
  size_t maxLine;             // the longest line, without its line break
  bool standardInput = false; // "-" reads standard input
  bool empty = true;          // an empty file is taken
  bool absent = false;        // a file that does not exist reads as empty
};

/// The limits every kind is read with, named in the messages and the manual.
namespace input_kinds {
constexpr uint64_t kKiB = 1024, kMiB = 1024 * kKiB, kGiB = 1024 * kMiB;
// A device's settings are a few kilobytes; a line holds at most one frame's
// data (65,535 bytes, twice that in hex) and its names.
inline constexpr InputKind kSettings{"the settings file", 16 * kMiB, 1 * kMiB, true};
inline constexpr InputKind kBatch{"the batch file", 16 * kMiB, 1 * kMiB, true};
// A recording is read line by line, so its size costs time, not memory: a
// busy site records about a gigabyte an hour, and 64 GiB is days of it.
inline constexpr InputKind kRecording{"the recording", 64 * kGiB, 1 * kMiB};
// JSON may stand on one line: the line is bounded by the file.
inline constexpr InputKind kSite{"the site file", 16 * kMiB, 16 * kMiB};
// An image, read whole: the live view serves it from memory.
inline constexpr InputKind kFloorplan{"the floor plan", 16 * kMiB, 16 * kMiB};
inline constexpr InputKind kDevices{"the devices file", 1 * kMiB, 64 * kKiB};
// Optional: without one the tool asks for a target.
inline constexpr InputKind kConfig{"the config file", 1 * kMiB, 64 * kKiB, false, true, true};
// The bridge's: named on the command line, so one that is missing is an error.
inline constexpr InputKind kBridgeConfig{"the bridge's config file", 1 * kMiB, 64 * kKiB, false, true, false};
// A user name and a password, each at most the 65,535 bytes MQTT carries.
inline constexpr InputKind kCredentials{"the credentials file", 128 * kKiB, 65535};
}  // namespace input_kinds

/// "16 MiB", "64 KiB", "100 bytes": a limit as messages say it.
std::string SizeText(uint64_t bytes);

/// Whether the file's permissions give its group or other users any access
/// (a file that holds a password should give them none). False where the
/// file cannot be examined, and on Windows, whose files carry no such bits.
bool OpenToOthers(std::string_view name);

class InputFile {
 public:
  /// Opens and checks the file; throws InputError.
  InputFile(std::string_view name, const InputKind& kind);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  /// Called when a read is cut short (a signal on Linux, a cancelled read on
  /// Windows) before that is taken as an error; it may throw to end the read.
  void OnInterrupt(std::function<void()> check) { _interrupt = std::move(check); }

  /// The next line without its line break; false at the end. Throws
  /// InputError when the line or the file is too long, or a read fails.
  bool ReadLine(std::string& line);
  /// The rest of the file.
  std::string ReadAll();
  /// Exactly out.size() bytes from offset, for a regular file; one that
  /// became shorter meanwhile is an error.
  void ReadAt(uint64_t offset, std::span<uint8_t> out);

  /// The regular file's size when opened (0 for standard input).
  uint64_t Size() const { return _size; }
  /// The number of the line ReadLine returned last.
  size_t LineNumber() const { return _lineNumber; }
  const std::string& Name() const { return _name; }
  /// Throws InputError naming the kind and the file.
  [[noreturn]] void Refuse(std::string_view why) const;

 private:
  /// Reads more into _buffer; false at the end of the file.
  bool Fill();
  size_t ReadSome(void* into, size_t size, const uint64_t* offset);

  std::string _name;
  InputKind _kind;
  int _fd = -1;
  bool _owned = false;  // standard input stays open
  uint64_t _size = 0;
  uint64_t _consumed = 0;  // bytes read so far, held to the kind's limit
  size_t _lineNumber = 0;
  std::string _buffer;  // read, not yet handed out
  size_t _start = 0;    // where the unread part of _buffer begins
  bool _ended = false;
  std::function<void()> _interrupt;
};

/// The tool's config files: "KEY = VALUE" a line, both trimmed of blanks;
/// blank lines and lines starting with '#' are skipped. Each other line goes
/// to `take` with its number; a line without '=' comes with `assignment`
/// false and the whole (trimmed) line as value. Reading stops when `take`
/// returns false.
void ReadConfigLines(InputFile& file, const std::function<bool(size_t number, std::string_view key,
                                                               std::string_view value, bool assignment)>& take);

}  // namespace ulmara_cli
