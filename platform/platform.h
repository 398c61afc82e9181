// The operating-system boundary of zentrafw.
//
// Everything the program needs from the operating system goes through this
// header: device handles and DeviceIoControl, the last-error value, the
// embedded package, files and directories, the command interpreter, sleeping
// and the tick count, run-time library loading, host name and address.
// There is one Win32 implementation and one POSIX implementation; no other
// directory includes <windows.h> or calls the operating system.
//
// Device I/O, the clock and the command runner can be replaced at run time
// (the simulator and the tests install their own); production installs
// nothing and gets the real operating system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>

// Calling convention of COM-style interfaces shared with a harness component.
#if defined(_WIN32) && !defined(_WIN64)
#define ZF_STDCALL __stdcall
#else
#define ZF_STDCALL
#endif

// printf-style format checking against the C runtime this build formats
// with (MinGW's own printf family, which knows %zu, in the Windows builds).
#if defined(__MINGW_PRINTF_FORMAT)
#define ZF_PRINTF_FORMAT(formatIndex, firstArgument) \
  __attribute__((format(__MINGW_PRINTF_FORMAT, formatIndex, firstArgument)))
#else
#define ZF_PRINTF_FORMAT(formatIndex, firstArgument) \
  __attribute__((format(printf, formatIndex, firstArgument)))
#endif

namespace platform {

// ---------------------------------------------------------------------------
// Device handles and I/O control
// ---------------------------------------------------------------------------

// A device handle as the Windows API knows it (HANDLE is pointer-sized).
using Handle = std::intptr_t;
inline constexpr Handle kInvalidHandle = -1;

// Windows error codes the device layer and the simulator speak.
inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorNotSupported = 50;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorIoDevice = 1117;
inline constexpr std::uint32_t kErrorInvalidFunction = 1;
inline constexpr std::uint32_t kErrorSemTimeout = 121;
inline constexpr std::uint32_t kErrorDevNotExist = 55;
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrorWriteProtect = 19;
inline constexpr std::uint32_t kErrorNotReady = 21;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorBusy = 170;
inline constexpr std::uint32_t kErrorOperationAborted = 995;
inline constexpr std::uint32_t kErrorNoAccess = 998;

// What a device back end must provide. Paths are the Windows device paths
// ("\\.\PHYSICALDRIVE1", "\\.\Scsi2:", "\\.\E:").
class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;
  // CreateFileA(path, GENERIC_READ|GENERIC_WRITE, FILE_SHARE_READ|WRITE,
  // OPEN_EXISTING, 0). Returns kInvalidHandle and sets the last error on
  // failure.
  virtual Handle Open(const char* path) = 0;
  virtual bool Close(Handle handle) = 0;
  // Synchronous DeviceIoControl. Sets the last error on failure.
  virtual bool Ioctl(Handle handle, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                     std::uint32_t outSize, std::uint32_t* bytesReturned) = 0;
};

// Installs a device back end (nullptr restores the operating system's).
// The caller keeps ownership.
void InstallDeviceBackend(DeviceBackend* backend);

Handle OpenDevice(const char* path);
bool CloseDevice(Handle handle);
bool DeviceIoControl(Handle handle, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                     std::uint32_t outSize, std::uint32_t* bytesReturned);

// GetLastError / SetLastError (per thread).
std::uint32_t LastError();
void SetLastError(std::uint32_t error);

// A failure as both systems name it, so that an "errno=%d" line and an
// "errcode=%d" line name the same cause: sets the last error to `error` and
// errno to its counterpart. kErrorSuccess clears both. Failed device opens
// and requests set both this way (the Linux back end sets the errno it got).
void SetFailure(std::uint32_t error);
// errno's counterpart of a Windows error code (EIO for a device error without
// a closer one).
int ErrnoForError(std::uint32_t error);

// ---------------------------------------------------------------------------
// Clock
// ---------------------------------------------------------------------------

class Clock {
 public:
  virtual ~Clock() = default;
  virtual void Sleep(std::uint32_t milliseconds) = 0;
  // GetTickCount: milliseconds since an arbitrary start, wrapping at 2^32.
  virtual std::uint32_t TickCount() = 0;
  // Seconds since 1970-01-01 UTC.
  virtual std::int64_t UnixTime() = 0;
};

void InstallClock(Clock* clock);  // nullptr restores the real clock
void Sleep(std::uint32_t milliseconds);
std::uint32_t TickCount();
std::int64_t UnixTime();

// ---------------------------------------------------------------------------
// Interrupts
// ---------------------------------------------------------------------------

// Ctrl-C and the termination, hang-up and quit signals (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT) on POSIX; the console control events on Windows. While a watcher is added,
// an interrupt no longer ends the process: it is counted and every watcher is
// called - in signal context on POSIX, on a thread of the system's on
// Windows - so a watcher only sets lock-free flags. Blocking reads are not
// restarted: they return early. On Windows a close, log-off or shutdown event
// is held until the process ends by itself, since the system ends the process
// when the handler returns (it still does so after its own time limit).
using InterruptWatcher = void (*)();
inline constexpr int kInterruptWatcherSlots = 4;
// Adds `watcher` (once); the first one takes interrupts over from the
// default. False when every slot is taken.
bool AddInterruptWatcher(InterruptWatcher watcher);
// The last one removed gives interrupts back to the previous disposition.
void RemoveInterruptWatcher(InterruptWatcher watcher);
// Interrupts caught since the process started.
std::uint32_t InterruptCount();
// Sleep that an interrupt ends early: false when one arrived meanwhile. On an
// installed clock the sleep itself is the clock's.
bool SleepUnlessInterrupted(std::uint32_t milliseconds);

// Writes `text` to standard error at once; safe in an interrupt watcher.
void WriteErrorFromWatcher(const char* text);

// ---------------------------------------------------------------------------
// The person at the keyboard
// ---------------------------------------------------------------------------

// True when standard input is an interactive terminal or console, so that a
// prompt or "Press any key" can be answered; false for a pipe, a file or no
// input at all.
bool StandardInputIsInteractive();
// What differs between the systems at the keyboard: options may also start
// with "/" (Windows); the disks a drive listing leaves out, for a listing
// that comes back empty; where the temporary folder comes from.
#if defined(_WIN32)
inline constexpr bool kSlashOptions = true;
inline constexpr char kUncountedDisks[] = "";
inline constexpr char kTempDirectorySource[] = "the user's temporary folder (TMP or TEMP)";
#else
inline constexpr bool kSlashOptions = false;
inline constexpr char kUncountedDisks[] =
    "partitions, loop, ram, zram, dm, md, optical and virtio disks are not counted";
inline constexpr char kTempDirectorySource[] = "TMPDIR (/tmp when it is not set)";
#endif
// The PHYSICALDRIVE number of a disk's device node ("/dev/sdb" on Linux),
// or -1 when the path names no whole disk of the listing (always on Windows).
int DiskNumberOfNode(const char* path);

// ---------------------------------------------------------------------------
// Command interpreter
// ---------------------------------------------------------------------------

// A readable stream connected to a command's standard output (pipe-open).
class LineReader {
 public:
  virtual ~LineReader() = default;
  // fgets semantics: reads at most size-1 characters, up to and including a
  // line end; false at end of stream.
  virtual bool ReadLine(char* buffer, int size) = 0;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Starts the command line through the command interpreter with its output
  // readable; nullptr when it cannot be started.
  virtual std::unique_ptr<LineReader> PipeOpen(const char* commandLine) = 0;
  // system(commandLine): "pause", "shutdown /r /t 0".
  virtual int Shell(const char* commandLine) = 0;
};

void InstallCommandRunner(CommandRunner* runner);  // nullptr restores the real one
std::unique_ptr<LineReader> PipeOpen(const char* commandLine);
int Shell(const char* commandLine);

// ---------------------------------------------------------------------------
// The package embedded in the executable (RCDATA 101; a linked-in blob on
// POSIX)
// ---------------------------------------------------------------------------

enum class ResourceStatus {
  kOk,
  kNotFound,    // FindResource failed
  kLoadFailed,  // LoadResource failed; the last error is set
  kEmpty,       // LockResource gave no data or the size is 0
};

// Looks the resource up once (the caller decides on a second look-up).
ResourceStatus FindEmbeddedResource(int id);
// Loads a resource found by FindEmbeddedResource.
ResourceStatus LoadEmbeddedResource(int id, std::span<const std::uint8_t>* data);

// Tests replace the embedded package: a span to use, or std::nullopt-like
// "absent" (present == false). Reset with ClearEmbeddedResourceOverride.
void SetEmbeddedResourceOverride(bool present, std::span<const std::uint8_t> data);
void ClearEmbeddedResourceOverride();

// ---------------------------------------------------------------------------
// Files, directories, paths
// ---------------------------------------------------------------------------

// GetTempPathA: the temporary directory, ending in a separator.
std::string TempDirectory();
// Tests may use a private temporary directory ("" resets).
void SetTempDirectoryOverride(const std::string& directory);
// GetModuleFileNameA(nullptr): full path of the running executable.
std::string ExecutablePath();
// Tests may pretend the executable lives elsewhere ("" resets).
void SetExecutablePathOverride(const std::string& path);

struct FoundFile {
  std::string name;  // file name without directory
  bool isDirectory;  // FILE_ATTRIBUTE_DIRECTORY
  bool isRegular;    // a plain file: no directory, FIFO, device or socket
};
// FindFirstFileA / FindNextFileA / FindClose over a pattern such as
// "C:\dir\\*.pkg". Returns false when the search cannot start.
bool FindFiles(const std::string& pattern, const std::function<void(const FoundFile&)>& onFile);

bool RemoveFile(const char* path);
bool FileExists(const char* path);

// Opens a regular file for binary reading without ever blocking in open (a
// FIFO or a device is refused: nullptr, errno set). When `path` names the
// held file (below), the stream reads the held file from its start, whatever
// bears that name by now.
std::FILE* OpenFileForRead(const char* path);

// The size in bytes of an open file, in 64 bits whatever the width of
// `long` (ftell cannot tell a 32-bit Windows program the size of a 4 GiB
// file). False when the stream has no size (a pipe, a device).
bool StreamSize(std::FILE* stream, std::uint64_t* size);

// The run's package file is held open from its creation (or its first read)
// to the end of the run, so that every read sees that one file even if
// another file takes its name in between. One file is held at a time;
// holding another releases the first.
//
// Creates `path` exclusively for the run's temporary package and holds it:
// on POSIX with O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600, after removing a
// stale regular file of our own user; anything else at the path (another
// user's file, a link, a FIFO) is left alone and the creation fails. Returns
// a stream for writing the content, or nullptr (errno set).
std::FILE* CreateHeldFile(const char* path);
// Holds an existing regular file (true), or holds nothing (false).
bool HoldFile(const char* path);
// Closes the held file; it stays on disk.
void ReleaseHeldFile();
// Closes the held file and deletes it, provided its name still designates
// it; another file that took the name is left alone.
bool RemoveHeldFile();

// ---------------------------------------------------------------------------
// Run-time loading of a library
// ---------------------------------------------------------------------------

// Loads a library by its full path only: its own dependencies are searched
// in the library's directory and the system directories, never in the
// current directory. nullptr on failure (errno / last error set).
void* LoadLibraryFullPath(const char* path);
void* LibrarySymbol(void* module, const char* name);

// ---------------------------------------------------------------------------
// Machine identity (log file names)
// ---------------------------------------------------------------------------

std::string HostName();
// The first IPv4 address of the host name; false when there is none.
bool HostIPv4(std::uint8_t address[4]);

// Pointer width of this build, for layouts and traces.
inline constexpr int kPointerBits = static_cast<int>(sizeof(void*) * 8);

}  // namespace platform
