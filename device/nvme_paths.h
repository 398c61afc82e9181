// The NVMe paths of the device layer in one include: the admin command
// builders (nvme_admin.h), one file per transport (storage_ioctl.h for the
// drive handle's storage requests, port_srb.h for the "NvmeMini",
// "IntelNvm" and "IntelFw " SRBs on the storage port, usb_bridge.h for the
// USB-bridge tunnel), the route table that picks one of them per kind
// (nvme_route.h) and the identification on every kind (identify.h).
#pragma once

#include "device/identify.h"
#include "device/nvme_admin.h"
#include "device/nvme_route.h"
#include "device/port_srb.h"
#include "device/storage_ioctl.h"
#include "device/usb_bridge.h"
