#include "sim/serve.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <vector>

#include "sim/frontends/scsi_target.h"

namespace sim {
namespace {

std::uint64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

// SIGTERM / SIGINT as a readable descriptor: blocked for the whole process
// (threads started later inherit the mask) and restored on destruction.
class SignalFd {
 public:
  SignalFd() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    if (sigprocmask(SIG_BLOCK, &set, &old_) == 0) fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  // The signals that ended the loop are taken first: unblocked while still
  // pending, they would kill the process before its summary.
  ~SignalFd() {
    if (fd_ >= 0) {
      signalfd_siginfo info;
      while (read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      }
      close(fd_);
    }
    sigprocmask(SIG_SETMASK, &old_, nullptr);
  }
  SignalFd(const SignalFd&) = delete;
  SignalFd& operator=(const SignalFd&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  sigset_t old_{};
};

}  // namespace

int Serve(Simulator& simulator, const ServeOptions& options, std::FILE* out, std::FILE* err) {
  std::vector<Drive*> nvmeDrives;
  std::vector<Drive*> scsiDrives;
  for (std::size_t i = 0; i < simulator.DriveCount(); ++i) {
    Drive& d = simulator.DriveAt(i);
    if (d.IsNvme() && d.Offers(Transport::kStorage)) {
      nvmeDrives.push_back(&d);
    } else if (!d.IsNvme() || d.Offers(Transport::kBridge)) {
      scsiDrives.push_back(&d);
    } else {
      std::fprintf(err,
                   "zentrafw-sim: PHYSICALDRIVE%d cannot be served: only the storage transport (NVMe/TCP) "
                   "and the USB bridge (SCSI target) reach a kernel\n",
                   d.Number());
      return 1;
    }
  }

  SignalFd signals;
  if (signals.Fd() < 0) {
    std::fprintf(err, "zentrafw-sim: cannot watch for SIGTERM / SIGINT\n");
    return 1;
  }
  // Declared in this order so that they are removed in the reverse one.
  std::vector<std::unique_ptr<ServedFrontend>> frontends;
  std::string error;
  if (!nvmeDrives.empty()) {
    auto f = StartNvmeTcpFrontend(simulator, nvmeDrives, options.nvmeTcp, &error);
    if (!f) {
      std::fprintf(err, "zentrafw-sim: cannot serve the NVMe drives: %s\n", error.c_str());
      return 1;
    }
    frontends.push_back(std::move(f));
  }
  if (!scsiDrives.empty()) {
    auto f = StartScsiTargetFrontend(simulator, scsiDrives, &error);
    if (!f) {
      std::fprintf(err, "zentrafw-sim: cannot serve the SCSI drives: %s\n", error.c_str());
      return 1;  // the front ends already started are removed on the way out
    }
    frontends.push_back(std::move(f));
  }
  for (const auto& f : frontends)
    for (const std::string& line : f->Describe()) std::fprintf(out, "%s\n", line.c_str());
  std::fprintf(out, "ready\n");
  std::fflush(out);

  // The simulator's clock follows real time while serving (a personality's
  // timers run as on a drive); an injected delay moves it further, and the
  // front end holds that command's answer for as long in real time. Tick
  // gets the monotonic clock in milliseconds.
  std::uint64_t last = MonotonicMs();
  std::uint64_t lastTick = 0;
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<ServedFrontend*> owners;
    fds.push_back({signals.Fd(), POLLIN, 0});
    owners.push_back(nullptr);
    for (const auto& f : frontends)
      for (int fd : f->PollFds()) {
        fds.push_back({fd, POLLIN, 0});
        owners.push_back(f.get());
      }
    const int n = poll(fds.data(), fds.size(), 50);
    const std::uint64_t now = MonotonicMs();
    simulator.Advance(now - last);
    last = now;
    if (n > 0) {
      if (fds[0].revents) break;  // SIGTERM or SIGINT
      for (std::size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents) owners[i]->HandleReadable(fds[i].fd);
    }
    if (now - lastTick >= 50) {
      lastTick = now;
      for (const auto& f : frontends) f->Tick(now);
    }
  }
  while (!frontends.empty()) frontends.pop_back();
  return 0;
}

}  // namespace sim
