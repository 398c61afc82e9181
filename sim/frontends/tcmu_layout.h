/* The kernel's target_core_user layout as numbers (tcmu_layout.c), in the
 * order of zf_tcmu_layout_names: each must equal this build's constant of
 * the same name in scsi_ring.h. */
#pragma once

#define ZF_TCMU_LAYOUT_COUNT 28

#ifdef __cplusplus
extern "C" {
#endif
extern const unsigned long zf_tcmu_kernel_layout[ZF_TCMU_LAYOUT_COUNT];
#ifdef __cplusplus
}
#endif
