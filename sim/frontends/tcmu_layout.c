/* The kernel's own layout of the target_core_user mailbox and command
 * entries, from its header, for the C++ ring code (scsi_ring.h) to be
 * checked against at start and in the tests. Written in C: the header's
 * inline helpers are not valid C++, and its struct iovec clashes with the
 * C library's. */
#include <stddef.h>

#include <linux/target_core_user.h>

#include "sim/frontends/tcmu_layout.h"

const unsigned long zf_tcmu_kernel_layout[ZF_TCMU_LAYOUT_COUNT] = {
    offsetof(struct tcmu_mailbox, version),
    offsetof(struct tcmu_mailbox, flags),
    offsetof(struct tcmu_mailbox, cmdr_off),
    offsetof(struct tcmu_mailbox, cmdr_size),
    offsetof(struct tcmu_mailbox, cmd_head),
    offsetof(struct tcmu_mailbox, cmd_tail),
    offsetof(struct tcmu_cmd_entry, hdr.len_op),
    offsetof(struct tcmu_cmd_entry, hdr.cmd_id),
    offsetof(struct tcmu_cmd_entry, hdr.kflags),
    offsetof(struct tcmu_cmd_entry, hdr.uflags),
    offsetof(struct tcmu_cmd_entry, req.iov_cnt),
    offsetof(struct tcmu_cmd_entry, req.iov_bidi_cnt),
    offsetof(struct tcmu_cmd_entry, req.iov_dif_cnt),
    offsetof(struct tcmu_cmd_entry, req.cdb_off),
    offsetof(struct tcmu_cmd_entry, req.iov),
    sizeof(struct iovec),
    offsetof(struct tcmu_cmd_entry, rsp.scsi_status),
    offsetof(struct tcmu_cmd_entry, rsp.read_len),
    offsetof(struct tcmu_cmd_entry, rsp.sense_buffer),
    TCMU_SENSE_BUFFERSIZE,
    sizeof(struct tcmu_cmd_entry),
    TCMU_MAILBOX_VERSION,
    TCMU_MAILBOX_FLAG_CAP_READ_LEN,
    TCMU_UFLAG_UNKNOWN_OP,
    TCMU_UFLAG_READ_LEN,
    TCMU_OP_PAD,
    TCMU_OP_CMD,
    TCMU_OP_MASK,
};
