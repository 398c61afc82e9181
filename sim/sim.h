// Simulated drives: the drive every test and the demo talk to.
//
// The simulator is written from the drive's side. It receives the raw bytes
// the host hands to DeviceIoControl and decodes them at the offsets the
// Windows and driver interfaces define (and per the public ATA/ACS, SAT and
// NVMe standards). It never uses the host's own request builders or
// structure declarations, so an encoding mistake in the host shows up as a
// failed command here instead of cancelling out.
//
// Pieces:
//   Simulator    the device back end (open/close/ioctl) and the clock
//                (virtual by default) the program is run against; it owns
//                the drives, the handles, the faults and the wire trace.
//   Drive        one simulated SSD: identity, the standard ATA or NVMe
//                model (identify, logs, firmware download and activation),
//                the transports it is reachable by, and its command log.
//   Personality  the hook through which a controller family's vendor
//                protocol plugs into a drive (sim/families/).
//   Fault        failures injected on demand.
//   SimCommandRunner  answers the two disk queries from the simulated drives,
//                runs "pause" like the real interpreter and never restarts.
//
// Typical test:
//   sim::Simulator s;
//   sim::DriveConfig c;  c.model = "QRN4T256B"; c.bus = sim::Bus::kNvme;
//   c.number = 1; c.transports = {sim::Transport::kStorage};
//   sim::Drive& d = s.AddDrive(c);
//   sim::Simulator::Guard g(s);       // installs device back end, clock, runner
//   ... run host code ...
//   EXPECT_EQ(d.RunningImage(), expected);
//
// Where things are:
//   sim/drive/       the drive model (codes, config, command, personality,
//                    drive, fault, simulator: clock, handles, trace)
//   sim/families/    the controller families' personalities, composed from
//                    the vendor protocol handlers
//   sim/protocol/    one command-level decoder per protocol (ATA/SAT, NVMe
//                    admin, bridge tunnel) and the SCSI disk command set
//   sim/frontends/   framing only: the Windows requests (windows/), NVMe/TCP
//                    and the SCSI target of served drives
// This header includes the drive model's headers, for code that uses all of it.
#pragma once

#include "sim/drive/codes.h"
#include "sim/drive/command.h"
#include "sim/drive/config.h"
#include "sim/drive/drive.h"
#include "sim/drive/fault.h"
#include "sim/drive/personality.h"
#include "sim/drive/simulator.h"
