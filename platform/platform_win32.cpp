// Win32 implementation of the operating-system boundary.
// The socket headers must precede windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>
// The other system headers.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/platform.h"
#include "platform/platform_os.h"

namespace platform {
namespace {
class Win32Pipe : public LineReader {
 public:
  explicit Win32Pipe(FILE* pipe) : pipe_(pipe) {}
  ~Win32Pipe() override { _pclose(pipe_); }
  bool ReadLine(char* buffer, int size) override { return std::fgets(buffer, size, pipe_) != nullptr; }

 private:
  FILE* pipe_;
};

HANDLE AsHandle(Handle h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

std::uint32_t LastError() { return ::GetLastError(); }
void SetLastError(std::uint32_t error) { ::SetLastError(error); }

namespace os {

// The runtime's errno knows nothing of a failed Windows call: it is set to
// the last error's counterpart, so that "errno=%d" lines name the cause.
Handle OpenDevice(const char* path) {
  HANDLE h = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) errno = ErrnoForError(::GetLastError());
  return reinterpret_cast<Handle>(h);
}
bool CloseDevice(Handle handle) { return ::CloseHandle(AsHandle(handle)) != 0; }
bool DeviceIoControl(Handle handle, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                     std::uint32_t outSize, std::uint32_t* bytesReturned) {
  DWORD returned = 0;
  BOOL ok = ::DeviceIoControl(AsHandle(handle), code, in, inSize, out, outSize, &returned, nullptr);
  if (!ok) errno = ErrnoForError(::GetLastError());
  if (bytesReturned) *bytesReturned = returned;
  return ok != 0;
}

void Sleep(std::uint32_t milliseconds) { ::Sleep(milliseconds); }
std::uint32_t TickCount() { return ::GetTickCount(); }
std::int64_t UnixTime() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::unique_ptr<LineReader> PipeOpen(const char* commandLine) {
  FILE* pipe = _popen(commandLine, "r");
  if (!pipe) return nullptr;
  return std::make_unique<Win32Pipe>(pipe);
}
int Shell(const char* commandLine) {
  std::fflush(stdout);
  return std::system(commandLine);
}

ResourceStatus FindEmbeddedResource(int id) {
  HRSRC r = ::FindResourceA(nullptr, MAKEINTRESOURCEA(id), MAKEINTRESOURCEA(10));
  return r ? ResourceStatus::kOk : ResourceStatus::kNotFound;
}

ResourceStatus LoadEmbeddedResource(int id, std::span<const std::uint8_t>* data) {
  HRSRC r = ::FindResourceA(nullptr, MAKEINTRESOURCEA(id), MAKEINTRESOURCEA(10));
  if (!r) return ResourceStatus::kNotFound;
  HGLOBAL g = ::LoadResource(nullptr, r);
  if (!g) return ResourceStatus::kLoadFailed;
  DWORD size = ::SizeofResource(nullptr, r);
  const void* p = ::LockResource(g);
  if (!p || size == 0) return ResourceStatus::kEmpty;
  *data = std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p), size);
  return ResourceStatus::kOk;
}

std::string ExecutablePath() {
  char buffer[256] = {};
  DWORD n = ::GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  return std::string(buffer, n);
}

namespace {
BOOL WINAPI OnConsoleEvent(DWORD event) {
  OnInterrupt();
  // The system ends the process as soon as this returns from a close,
  // log-off or shutdown event: held here, the run finishes what it writes and
  // ends the process itself (unless the system's time limit runs out first).
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    ::Sleep(INFINITE);
  return TRUE;
}

// A raised SIGINT or SIGTERM goes through the runtime's signal table, not
// the console handler.
constexpr int kRuntimeSignals[] = {SIGINT, SIGTERM};
void (*g_previousRuntimeHandlers[std::size(kRuntimeSignals)])(int);

extern "C" void OnRuntimeSignal(int signal) {
  std::signal(signal, OnRuntimeSignal);  // the runtime resets it on delivery
  OnInterrupt();
}
}  // namespace

void CatchInterrupts(bool on) {
  if (!on) ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  for (std::size_t i = 0; i < std::size(kRuntimeSignals); ++i) {
    if (on)
      g_previousRuntimeHandlers[i] = std::signal(kRuntimeSignals[i], OnRuntimeSignal);
    else
      std::signal(kRuntimeSignals[i], g_previousRuntimeHandlers[i]);
  }
  // Added last, so that the console calls it before the runtime's own
  // handler: each interrupt counts once.
  if (on) ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

std::string TempDirectory() {
  char buffer[260] = {};
  DWORD n = ::GetTempPathA(sizeof buffer, buffer);
  return std::string(buffer, n);
}

}  // namespace os

void WriteErrorFromWatcher(const char* text) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &written,
              nullptr);
}

bool StandardInputIsInteractive() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

int DiskNumberOfNode(const char*) { return -1; }

bool FindFiles(const std::string& pattern, const std::function<void(const FoundFile&)>& onFile) {
  WIN32_FIND_DATAA data{};
  HANDLE h = ::FindFirstFileA(pattern.c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return false;
  do {
    const DWORD attributes = data.dwFileAttributes;
    onFile({data.cFileName, (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
            (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0});
  } while (::FindNextFileA(h, &data));
  ::FindClose(h);
  return true;
}

bool StreamSize(std::FILE* stream, std::uint64_t* size) {
  if (!stream) return false;
  const __int64 length = _filelengthi64(_fileno(stream));
  if (length < 0) return false;
  *size = static_cast<std::uint64_t>(length);
  return true;
}

bool RemoveFile(const char* path) { return ::DeleteFileA(path) != 0; }
bool FileExists(const char* path) { return _access(path, 0) == 0; }
namespace {

// The held file: opened without FILE_SHARE_WRITE and FILE_SHARE_DELETE, so
// that nobody can change, rename or delete it while it is held.
HANDLE g_held = INVALID_HANDLE_VALUE;
std::string g_heldPath;

bool IsHeld(const char* path) { return g_held != INVALID_HANDLE_VALUE && path && g_heldPath == path; }

void Hold(HANDLE handle, const char* path) {
  ReleaseHeldFile();
  g_held = handle;
  g_heldPath = path;
}

// A C stream over `handle` (taken over), or nullptr with the handle closed.
std::FILE* StreamOver(HANDLE handle, int flags, const char* mode) {
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return nullptr;
  const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), flags | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(handle);
    return nullptr;
  }
  std::FILE* stream = _fdopen(fd, mode);
  if (!stream) _close(fd);
  return stream;
}

HANDLE DuplicateOf(HANDLE handle) {
  HANDLE copy = INVALID_HANDLE_VALUE;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
    return INVALID_HANDLE_VALUE;
  return copy;
}

// Opens a file on disk for reading; anything else (a pipe, a console, a
// device) is refused.
HANDLE OpenRegularForRead(const char* path, DWORD share) {
  HANDLE h = ::CreateFileA(path, GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // errno for the callers' "%s" of strerror, as fopen would set it.
    const DWORD error = ::GetLastError();
    errno = (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)     ? ENOENT
            : (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) ? EACCES
                                                                                 : EIO;
    return h;
  }
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    errno = EINVAL;
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

}  // namespace

std::FILE* OpenFileForRead(const char* path) {
  if (!path) {
    errno = EINVAL;
    return nullptr;
  }
  if (!IsHeld(path))
    return StreamOver(OpenRegularForRead(path, FILE_SHARE_READ | FILE_SHARE_WRITE), _O_RDONLY, "rb");
  // The copy shares the held handle's file position: rewound first, one
  // reader at a time.
  HANDLE copy = DuplicateOf(g_held);
  if (copy != INVALID_HANDLE_VALUE &&
      ::SetFilePointer(copy, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
    ::CloseHandle(copy);
    return nullptr;
  }
  return StreamOver(copy, _O_RDONLY, "rb");
}

std::FILE* CreateHeldFile(const char* path) {
  ReleaseHeldFile();
  // The temporary directory is the user's own: a file left there by an
  // earlier run is removed; one that cannot be removed makes the creation
  // fail below.
  ::DeleteFileA(path);
  HANDLE h = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  Hold(h, path);
  return StreamOver(DuplicateOf(h), _O_WRONLY, "wb");
}

bool HoldFile(const char* path) {
  if (IsHeld(path)) return true;
  HANDLE h = path ? OpenRegularForRead(path, FILE_SHARE_READ) : INVALID_HANDLE_VALUE;
  if (h == INVALID_HANDLE_VALUE) {
    ReleaseHeldFile();
    return false;
  }
  Hold(h, path);
  return true;
}

void ReleaseHeldFile() {
  if (g_held != INVALID_HANDLE_VALUE) ::CloseHandle(g_held);
  g_held = INVALID_HANDLE_VALUE;
  g_heldPath.clear();
}

bool RemoveHeldFile() {
  if (g_held == INVALID_HANDLE_VALUE) return false;
  // Nobody could rename or delete the file while it was held: the name is
  // still its own.
  const std::string path = g_heldPath;
  ReleaseHeldFile();
  return ::DeleteFileA(path.c_str()) != 0;
}

void* LoadLibraryFullPath(const char* path) {
  // The altered search path makes the component's own dependencies resolve
  // from its directory, not from the current directory.
  return reinterpret_cast<void*>(::LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
}
void* LibrarySymbol(void* module, const char* name) {
  if (!module) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), name));
}

namespace {
bool StartWinsock() {
  static bool started = [] {
    WSADATA wsa{};
    return ::WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }();
  return started;
}
}  // namespace

std::string HostName() {
  if (!StartWinsock()) return {};
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

bool HostIPv4(std::uint8_t address[4]) {
  std::string host = HostName();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* result = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return false;
  const auto* in = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
  std::memcpy(address, &in->sin_addr.s_addr, 4);
  ::freeaddrinfo(result);
  return true;
}

}  // namespace platform
