// POSIX implementation of the operating-system boundary. On Linux the
// device requests and the drive-list queries are carried out by the Linux
// back end (linux_backend.h); elsewhere device paths cannot be opened. The
// simulator and the tests install their own device back end.
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <netdb.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_os.h"
#if defined(__linux__)
#include "platform/linux_backend.h"
#endif

// The embedded package, linked in as a blob when the build names one.
extern "C" {
extern const unsigned char zf_embedded_package_begin[] __attribute__((weak));
extern const unsigned char zf_embedded_package_end[] __attribute__((weak));
}

namespace platform {
namespace {
thread_local std::uint32_t t_lastError = 0;

class PosixPipe : public LineReader {
 public:
  explicit PosixPipe(FILE* pipe) : pipe_(pipe) {}
  ~PosixPipe() override { pclose(pipe_); }
  bool ReadLine(char* buffer, int size) override { return std::fgets(buffer, size, pipe_) != nullptr; }

 private:
  FILE* pipe_;
};
}  // namespace

std::uint32_t LastError() { return t_lastError; }
void SetLastError(std::uint32_t error) { t_lastError = error; }

namespace os {

#if defined(__linux__)
Handle OpenDevice(const char* path) { return linux_io::SystemBackend().Open(path); }
bool CloseDevice(Handle handle) { return linux_io::SystemBackend().Close(handle); }
bool DeviceIoControl(Handle handle, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                     std::uint32_t outSize, std::uint32_t* bytesReturned) {
  return linux_io::SystemBackend().Ioctl(handle, code, in, inSize, out, outSize, bytesReturned);
}
#else
Handle OpenDevice(const char*) {
  SetLastError(kErrorFileNotFound);
  errno = ENOENT;
  return kInvalidHandle;
}
bool CloseDevice(Handle handle) {
  if (handle == kInvalidHandle) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  return true;
}
bool DeviceIoControl(Handle, std::uint32_t, void*, std::uint32_t, void*, std::uint32_t, std::uint32_t*) {
  SetLastError(kErrorInvalidHandle);
  return false;
}
#endif

void Sleep(std::uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
std::uint32_t TickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u + ts.tv_nsec / 1000000);
}
std::int64_t UnixTime() { return static_cast<std::int64_t>(::time(nullptr)); }

std::unique_ptr<LineReader> PipeOpen(const char* commandLine) {
#if defined(__linux__)
  // The drive list comes from sysfs: no PowerShell here.
  if (auto answer = linux_io::AnswerDriveQuery(commandLine, linux_io::Roots{})) return answer;
#endif
  FILE* pipe = ::popen(commandLine, "r");
  if (!pipe) return nullptr;
  return std::make_unique<PosixPipe>(pipe);
}

int Shell(const char* commandLine) {
  // The console's "pause": one key (here: one character of input).
  if (std::strcmp(commandLine, "pause") == 0) {
    std::fputs("Press any key to continue . . .", stdout);
    std::fflush(stdout);
    std::getchar();
    std::fputs("\n", stdout);
    return 0;
  }
  std::fflush(stdout);
  return std::system(commandLine);
}

ResourceStatus FindEmbeddedResource(int id) {
  if (id != 101 || !zf_embedded_package_begin || !zf_embedded_package_end) return ResourceStatus::kNotFound;
  return ResourceStatus::kOk;
}

ResourceStatus LoadEmbeddedResource(int id, std::span<const std::uint8_t>* data) {
  if (FindEmbeddedResource(id) != ResourceStatus::kOk) return ResourceStatus::kNotFound;
  const auto* begin = reinterpret_cast<const std::uint8_t*>(zf_embedded_package_begin);
  const auto* end = reinterpret_cast<const std::uint8_t*>(zf_embedded_package_end);
  if (end <= begin) return ResourceStatus::kEmpty;
  *data = std::span<const std::uint8_t>(begin, static_cast<std::size_t>(end - begin));
  return ResourceStatus::kOk;
}

std::string ExecutablePath() {
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  buffer[n] = '\0';
  return buffer;
}

namespace {
constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_previousActions[std::size(kInterruptSignals)];

extern "C" void OnInterruptSignal(int) {
  const int savedErrno = errno;
  OnInterrupt();
  errno = savedErrno;
}
}  // namespace

void CatchInterrupts(bool on) {
  for (std::size_t i = 0; i < std::size(kInterruptSignals); ++i) {
    if (!on) {
      ::sigaction(kInterruptSignals[i], &g_previousActions[i], nullptr);
      continue;
    }
    struct sigaction action {};
    action.sa_handler = OnInterruptSignal;
    // One at a time; and no SA_RESTART, so that a read waiting for the
    // operator returns instead of waiting on.
    sigemptyset(&action.sa_mask);
    for (int signal : kInterruptSignals) sigaddset(&action.sa_mask, signal);
    action.sa_flags = 0;
    ::sigaction(kInterruptSignals[i], &action, &g_previousActions[i]);
  }
}

std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  std::string result = (dir && *dir) ? dir : "/tmp";
  if (result.back() != '/') result += '/';
  return result;
}

}  // namespace os

void WriteErrorFromWatcher(const char* text) {
  const std::size_t n = std::strlen(text);
  if (::write(STDERR_FILENO, text, n) < 0) return;  // nowhere to tell
}

bool StandardInputIsInteractive() { return ::isatty(STDIN_FILENO) == 1; }

int DiskNumberOfNode(const char* path) {
#if defined(__linux__)
  // A link such as /dev/disk/by-id/... counts as the node it names.
  char resolved[PATH_MAX];
  if (!path || !::realpath(path, resolved)) return -1;
  const std::string node = resolved;
  if (node.rfind("/dev/", 0) != 0) return -1;
  const std::string name = node.substr(5);
  const std::vector<linux_io::Disk> disks = linux_io::ListWholeDisks(linux_io::Roots{});
  for (std::size_t i = 0; i < disks.size(); ++i)
    if (disks[i].name == name) return static_cast<int>(i);
#else
  (void)path;
#endif
  return -1;
}

bool FindFiles(const std::string& pattern, const std::function<void(const FoundFile&)>& onFile) {
  // Windows patterns may mix separators ("dir/\*.pkg"): the directory is
  // everything before the last separator of either kind.
  std::size_t sep = pattern.find_last_of("/\\");
  const std::string dir = sep == std::string::npos ? std::string(".")
                          : sep == 0               ? std::string("/")
                                                   : pattern.substr(0, sep);
  const std::string mask = sep == std::string::npos ? pattern : pattern.substr(sep + 1);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool any = false;
  std::vector<FoundFile> found;
  while (dirent* e = ::readdir(d)) {
    if (::fnmatch(mask.c_str(), e->d_name, 0) != 0) continue;
    struct stat st {};
    std::string full = dir;
    full += '/';
    full += e->d_name;
    const bool known = ::stat(full.c_str(), &st) == 0;
    found.push_back({e->d_name, known && S_ISDIR(st.st_mode), known && S_ISREG(st.st_mode)});
    any = true;
  }
  ::closedir(d);
  if (!any) {
    errno = ENOENT;
    return false;  // FindFirstFile fails when nothing matches
  }
  for (const auto& f : found) onFile(f);
  return true;
}

bool StreamSize(std::FILE* stream, std::uint64_t* size) {
  struct stat st {};
  if (!stream || ::fstat(::fileno(stream), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

bool RemoveFile(const char* path) { return ::unlink(path) == 0; }
bool FileExists(const char* path) { return ::access(path, F_OK) == 0; }

namespace {

// The held file: its descriptor and the name it was created or opened by.
int g_heldFd = -1;
std::string g_heldPath;

// A stream over `fd` (taken over), or nullptr with the descriptor closed.
std::FILE* StreamOver(int fd, const char* mode) {
  if (fd < 0) return nullptr;
  std::FILE* stream = ::fdopen(fd, mode);
  if (!stream) ::close(fd);
  return stream;
}

// Opens a regular file read-only. O_NONBLOCK keeps the open of a FIFO
// without writer from waiting; such a file is then refused.
int OpenRegularForRead(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool IsHeld(const char* path) { return g_heldFd >= 0 && path && g_heldPath == path; }

void Hold(int fd, const char* path) {
  ReleaseHeldFile();
  g_heldFd = fd;
  g_heldPath = path;
}

}  // namespace

std::FILE* OpenFileForRead(const char* path) {
  if (!path) {
    errno = EINVAL;
    return nullptr;
  }
  if (!IsHeld(path)) return StreamOver(OpenRegularForRead(path), "rb");
  // A second descriptor on the held file; it shares the held file's offset,
  // so it starts at the beginning and one reader reads at a time.
  const int fd = ::fcntl(g_heldFd, F_DUPFD_CLOEXEC, 0);
  if (fd >= 0 && ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return nullptr;
  }
  return StreamOver(fd, "rb");
}

std::FILE* CreateHeldFile(const char* path) {
  ReleaseHeldFile();
  struct stat st {};
  if (::lstat(path, &st) == 0) {
    // A file left by an earlier run of ours may go; a file of another user
    // or anything that is not a plain file stays, and the creation fails.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      errno = EEXIST;
      return nullptr;
    }
    if (::unlink(path) != 0) return nullptr;
  }
  const int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  Hold(fd, path);
  return StreamOver(::fcntl(fd, F_DUPFD_CLOEXEC, 0), "wb");
}

bool HoldFile(const char* path) {
  if (IsHeld(path)) return true;
  const int fd = path ? OpenRegularForRead(path) : -1;
  if (fd < 0) {
    ReleaseHeldFile();
    return false;
  }
  Hold(fd, path);
  return true;
}

void ReleaseHeldFile() {
  if (g_heldFd >= 0) ::close(g_heldFd);
  g_heldFd = -1;
  g_heldPath.clear();
}

bool RemoveHeldFile() {
  if (g_heldFd < 0) return false;
  struct stat held {};
  struct stat named {};
  const bool same = ::fstat(g_heldFd, &held) == 0 && ::lstat(g_heldPath.c_str(), &named) == 0 &&
                    held.st_dev == named.st_dev && held.st_ino == named.st_ino;
  const bool removed = same && ::unlink(g_heldPath.c_str()) == 0;
  ReleaseHeldFile();
  return removed;
}

void* LoadLibraryFullPath(const char* path) { return ::dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void* LibrarySymbol(void* module, const char* name) { return module ? ::dlsym(module, name) : nullptr; }

std::string HostName() {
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
