/*
 * Manages a fixed pool of equal-sized units in one contiguous block: a PPSN_CTX at the start, then
 * unit_num nodes, each a PPSN header followed by the unit rounded up to 8 bytes. Links are byte
 * offsets from the block start, and 0 means none because the context occupies offset 0. The
 * context inside the block is the free list. Used lists are separate PPSN_CTX values that copy its
 * geometry and link the same nodes, and each node's flag says whether it is free, used or
 * detached. A unit goes pop, add, del, push; a walk holds its list's lock from its start call to
 * its end call.
 */
#include "base/ppstack.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "base/sys_os.h"

namespace {

// Nodes begin at this offset, so no node or unit offset can be 0, and 0 can stand for "no link"
// and "refused".
const uint32_t kCtxSize = sizeof(PPSN_CTX);

// Offsets are 32-bit and the log lines print byte counts with %d: keep a
// whole block below 2 GiB.
const uint64_t kMaxBlock = 0x7fffffffu;

// Rounds up to a multiple of 8, e.g. 13 becomes 16 and 16 stays 16, so each node is the header
// plus a multiple of 8 bytes.
uint64_t round_unit(int unit_size) {
    return ((uint64_t)unit_size + 7u) & ~(uint64_t)7u;
}

PPSN* node_at(const PPSN_CTX* ctx, uint64_t off) {
    return (PPSN*)(ctx->fl_base + off);
}

// Takes a node offset; the unit sits just past that node's header.
void* unit_at(const PPSN_CTX* ctx, uint64_t node_off) {
    return ctx->fl_base + node_off + PPSN_NODE_HDR_SIZE;
}

// Offset of unit from the block start when it lies between the first and the
// last unit (both inclusive). Compared as integers: the pointer may belong to
// another object altogether.
bool in_block(const PPSN_CTX* ctx, const void* unit, uint32_t* off) {
    if (ctx == NULL || ctx->fl_base == NULL || unit == NULL) {
        return false;
    }
    uintptr_t base = (uintptr_t)ctx->fl_base;
    uintptr_t p = (uintptr_t)unit;
    if (p < base) {
        return false;
    }
    // low_offset and high_offset are unit offsets, so d is checked against the first and last
    // unit, not against node starts.
    uintptr_t d = p - base;
    if (d < ctx->low_offset || d > ctx->high_offset) {
        return false;
    }
    *off = (uint32_t)d;
    return true;
}

bool on_boundary(const PPSN_CTX* ctx, const void* unit, uint32_t off, const char* name) {
    // With node_size 40, a pointer at low_offset + 85 gives rem 5 and is reported as like entry 2.
    uint32_t rel = off - ctx->low_offset;
    uint32_t rem = rel % ctx->node_size;
    if (rem == 0) {
        return true;
    }
    // The format keeps 32-bit fields; only the low half of the addresses is shown.
    log_print(LOG_WARN,
              "%s, unit ptr error,pps_ctx[0x%08x],ptr[0x%08x],low_offset[0x%08x],offset[0x%08x],like entry[%u]\r\n",
              name, (unsigned)(uintptr_t)ctx, (unsigned)(uintptr_t)unit, ctx->low_offset, rem,
              rel / ctx->node_size);
    return false;
}

// Node offset of a unit that is inside the block and on a unit boundary, or
// 0. out_name names the message for a pointer outside the block (NULL: quiet).
uint32_t checked_node(const PPSN_CTX* ctx, const void* unit, const char* out_name, const char* bad_name) {
    uint32_t off = 0;
    if (!in_block(ctx, unit, &off)) {
        if (out_name != NULL) {
            log_print(LOG_ERROR, "%s, unit ptr error!!!\r\n", out_name);
        }
        return 0;
    }
    if (!on_boundary(ctx, unit, off, bad_name)) {
        return 0;
    }
    // Node offset is the unit offset minus the header. It is at least kCtxSize, so an accepted
    // unit never yields 0.
    return off - PPSN_NODE_HDR_SIZE;
}

uint32_t unit_index(const PPSN_CTX* ctx, uint32_t node_off) {
    // The third unit has node_off + header = low_offset + 2 * node_size, giving index 2.
    return (node_off + PPSN_NODE_HDR_SIZE - ctx->low_offset) / ctx->node_size;
}

uint32_t unit_count(const PPSN_CTX* ctx) {
    // high_offset is the last unit itself, hence the +1: high = low + 3 * node_size gives 4 units.
    return (ctx->high_offset - ctx->low_offset) / ctx->node_size + 1;
}

void lock(PPSN_CTX* ctx) {
    // A list made without a mutex takes no lock, so its users must serialise access themselves.
    if (ctx->ctx_mutex != NULL) {
        sys_os_lock_mutex(ctx->ctx_mutex);
    }
}

void unlock(PPSN_CTX* ctx) {
    if (ctx->ctx_mutex != NULL) {
        sys_os_unlock_mutex(ctx->ctx_mutex);
    }
}

// The link helpers run with the context locked.
void link_head(PPSN_CTX* ctx, uint32_t off, uint64_t flag) {
    PPSN* n = node_at(ctx, off);
    n->prev_node = 0;
    n->next_node = ctx->head_node;
    n->node_flag = flag;
    // An empty list gets the node as both head and tail. node_num counts each link.
    if (ctx->head_node != 0) {
        node_at(ctx, ctx->head_node)->prev_node = off;
    } else {
        ctx->tail_node = off;
    }
    ctx->head_node = off;
    ctx->node_num++;
}

void link_tail(PPSN_CTX* ctx, uint32_t off, uint64_t flag) {
    PPSN* n = node_at(ctx, off);
    n->next_node = 0;
    n->prev_node = ctx->tail_node;
    n->node_flag = flag;
    // Same as link_head, mirrored at the tail end.
    if (ctx->tail_node != 0) {
        node_at(ctx, ctx->tail_node)->next_node = off;
    } else {
        ctx->head_node = off;
    }
    ctx->tail_node = off;
    ctx->node_num++;
}

// Refuses a node whose ends do not match this list: it is in another used
// list over the same block, and unlinking it here would cut this one.
bool unlink_node(PPSN_CTX* ctx, uint32_t off) {
    PPSN* n = node_at(ctx, off);
    uint32_t prev = (uint32_t)n->prev_node;
    uint32_t next = (uint32_t)n->next_node;
    // Only the ends are checked; a node in the middle of another list over the same block passes
    // this test.
    if ((prev == 0 && ctx->head_node != off) || (next == 0 && ctx->tail_node != off)) {
        return false;
    }
    if (prev != 0) {
        node_at(ctx, prev)->next_node = next;
    } else {
        ctx->head_node = next;
    }
    if (next != 0) {
        node_at(ctx, next)->prev_node = prev;
    } else {
        ctx->tail_node = prev;
    }
    ctx->node_num--;
    // The cleared header leaves the node with no flag and no links.
    memset(n, 0, sizeof(*n));
    return true;
}

void link_all_free(PPSN_CTX* fl, uint32_t unit_num) {
    fl->head_node = 0;
    fl->tail_node = 0;
    fl->node_num = 0;
    for (uint32_t i = 0; i < unit_num; i++) {
        // Nodes are linked in address order, so a fresh pool pops units 0, 1, 2 and so on.
        link_tail(fl, kCtxSize + i * fl->node_size, PPSN_FLAG_FREE);
    }
}

// Lays out a zero-filled block of unit_num nodes behind the context at mem.
PPSN_CTX* setup_block(char* mem, uint32_t unit_num, uint32_t node_size, bool need_mutex) {
    PPSN_CTX* fl = (PPSN_CTX*)mem;
    fl->fl_base = mem;
    fl->node_size = node_size;
    // Offsets of the first and last unit, the range in_block accepts.
    fl->low_offset = kCtxSize + PPSN_NODE_HDR_SIZE;
    fl->high_offset = fl->low_offset + (unit_num - 1) * node_size;
    fl->ctx_mutex = NULL;
    if (need_mutex) {
        fl->ctx_mutex = sys_os_create_mutex();
        if (fl->ctx_mutex == NULL) {
            // The block stays with the caller: pps_ctx_fl_init frees it, and
            // pps_ctx_fl_init_assign leaves it to the owner of mem.
            return NULL;
        }
    }
    link_all_free(fl, unit_num);
    return fl;
}

// Length of the whole block for this pool shape, 0 when it is refused.
uint64_t block_len(const char* func, int unit_num, int unit_size) {
    // unit_size 0 is accepted, and each node is then just its header.
    if (unit_num <= 0 || unit_size < 0) {
        log_print(LOG_ERROR, "%s, invalid unit_num[%d],unit_size[%d]\r\n", func, unit_num, unit_size);
        return 0;
    }
    uint64_t node_size = round_unit(unit_size) + PPSN_NODE_HDR_SIZE;
    // Computed in 64 bits, so unit_num * node_size cannot wrap before it is compared with
    // kMaxBlock.
    uint64_t len = kCtxSize + (uint64_t)unit_num * node_size;
    if (len > kMaxBlock) {
        log_print(LOG_ERROR, "%s, pool too large,unit_num[%d],unit_size[%d]\r\n", func, unit_num, unit_size);
        return 0;
    }
    return len;
}

bool push_unit(PPSN_CTX* fl, void* unit, bool at_tail, const char* func) {
    if (fl == NULL) {
        return false;
    }
    // Logs under func when the pointer lies outside the block; 0 means refused.
    uint32_t off = checked_node(fl, unit, func, "pps_safe_node");
    if (off == 0) {
        return false;
    }
    lock(fl);
    uint64_t flag = node_at(fl, off)->node_flag;
    // Only a node flagged neither FREE nor USED can go back. A second push of the same unit, or a
    // unit still in a used list, is refused and logged.
    if (flag == PPSN_FLAG_FREE || flag == PPSN_FLAG_USED) {
        unlock(fl);
        if (flag == PPSN_FLAG_FREE) {
            log_print(LOG_WARN, "%s, unit node %d already in freelist !!!\r\n", func, (int)unit_index(fl, off));
        } else {
            // Linking it here would leave its used list pointing at a free unit.
            log_print(LOG_WARN, "%s, unit node %d still in used list !!!\r\n", func, (int)unit_index(fl, off));
        }
        return false;
    }
    // A head push makes the unit the next one popped; a tail push makes it the last.
    if (at_tail) {
        link_tail(fl, off, PPSN_FLAG_FREE);
    } else {
        link_head(fl, off, PPSN_FLAG_FREE);
    }
    unlock(fl);
    return true;
}

bool add_unit(PPSN_CTX* ul, void* unit, bool at_tail) {
    if (ul == NULL) {
        return false;
    }
    // Unlike the free-list calls, this one stays quiet about pointers outside the block.
    uint32_t off = checked_node(ul, unit, NULL, "pps_safe_node");
    if (off == 0) {
        return false;
    }
    lock(ul);
    // Only a DETACHED node is linked, so a free unit or one already in a used list cannot be added
    // again.
    if (node_at(ul, off)->node_flag != PPSN_FLAG_DETACHED) {
        unlock(ul);
        return false;
    }
    if (at_tail) {
        link_tail(ul, off, PPSN_FLAG_USED);
    } else {
        link_head(ul, off, PPSN_FLAG_USED);
    }
    unlock(ul);
    return true;
}

// The unit linked before or after unit in whatever list holds it; NULL at
// the end of the list. bangs completes the message for a pointer outside the
// block, which the walks and the neighbour queries word differently.
void* neighbour_unit(PPSN_CTX* ctx, void* unit, bool next, const char* func, const char* bangs) {
    uint32_t off = 0;
    if (!in_block(ctx, unit, &off)) {
        if (ctx != NULL && unit != NULL) {
            log_print(LOG_ERROR, "%s, unit ptr error%s\r\n", func, bangs);
        }
        return NULL;
    }
    // Takes no lock and does not check the unit boundary. The caller holds the list's lock, as
    // during a walk, and passes a unit linked in this list.
    PPSN* n = node_at(ctx, off - PPSN_NODE_HDR_SIZE);
    uint64_t link = next ? n->next_node : n->prev_node;
    return link != 0 ? unit_at(ctx, link) : NULL;
}

// Locks ctx for a walk and returns the offset of its first (or last) node,
// 0 when the list is empty or there is no context.
uint32_t walk_start(PPSN_CTX* ctx, bool from_tail) {
    // The lock is taken even when the list is empty or ctx has no mutex pointer check fails, so
    // each start call is paired with its end call.
    pps_wait_mutex(ctx);
    if (ctx == NULL) {
        return 0;
    }
    return from_tail ? ctx->tail_node : ctx->head_node;
}

void* walk_start_unit(PPSN_CTX* ctx, bool from_tail) {
    uint32_t off = walk_start(ctx, from_tail);
    return off != 0 ? unit_at(ctx, off) : NULL;
}

PPSN* walk_start_node(PPSN_CTX* ctx, bool from_tail) {
    uint32_t off = walk_start(ctx, from_tail);
    return off != 0 ? node_at(ctx, off) : NULL;
}

}  // namespace

PPSN_CTX* pps_ctx_fl_init(int unit_num, int unit_size, bool need_mutex) {
    uint64_t len = block_len("pps_ctx_fl_init", unit_num, unit_size);
    if (len == 0) {
        return NULL;
    }
    // calloc zero-fills the block, which setup_block relies on for clean node headers.
    char* mem = (char*)calloc(1, len);
    if (mem == NULL) {
        // The logged length leaves out the context.
        log_print(LOG_ERROR, "%s, memory malloc failed,len = %d\r\n", "pps_ctx_fl_init", (int)(len - kCtxSize));
        return NULL;
    }
    // Same node size as block_len used, e.g. unit_size 13 gives 16 plus PPSN_NODE_HDR_SIZE.
    uint32_t node_size = (uint32_t)(round_unit(unit_size) + PPSN_NODE_HDR_SIZE);
    PPSN_CTX* fl = setup_block(mem, (uint32_t)unit_num, node_size, need_mutex);
    if (fl == NULL) {
        free(mem);
    }
    return fl;
}

PPSN_CTX* pps_ctx_fl_init_assign(char* mem, int mem_len, int unit_num, int unit_size, bool need_mutex) {
    uint64_t len = block_len("pps_ctx_fl_init_assign", unit_num, unit_size);
    if (len == 0 || mem == NULL) {
        return NULL;
    }
    if (mem_len < 0 || (uint64_t)mem_len < len) {
        log_print(LOG_ERROR, "%s, assign mem len too short!!!\r\n", "pps_ctx_fl_init_assign");
        return NULL;
    }
    // The context is written at mem itself, so mem has to meet PPSN_CTX alignment.
    if ((uintptr_t)mem % alignof(PPSN_CTX) != 0) {
        log_print(LOG_ERROR, "%s, assign mem not aligned!!!\r\n", "pps_ctx_fl_init_assign");
        return NULL;
    }
    // Only len bytes are cleared; the rest of mem stays as it was.
    memset(mem, 0, len);
    uint32_t node_size = (uint32_t)(round_unit(unit_size) + PPSN_NODE_HDR_SIZE);
    return setup_block(mem, (uint32_t)unit_num, node_size, need_mutex);
}

void pps_fl_free(PPSN_CTX* fl) {
    if (fl == NULL) {
        return;
    }
    sys_os_destroy_sem(fl->ctx_mutex);
    fl->ctx_mutex = NULL;
    // The context lives inside the block, so fl is invalid after this, and so is each used list
    // over the block.
    free(fl->fl_base);
}

void pps_fl_reinit(PPSN_CTX* fl) {
    if (fl == NULL || fl->fl_base == NULL) {
        return;
    }
    lock(fl);
    uint32_t n = unit_count(fl);
    // Clears every node, unit data included, then relinks all of them as free. Used lists over
    // this block keep their own head, tail and count, which now point at free nodes.
    memset(fl->fl_base + kCtxSize, 0, (size_t)n * fl->node_size);
    link_all_free(fl, n);
    unlock(fl);
}

bool pps_ctx_ul_init_assign(PPSN_CTX* fl, PPSN_CTX* ul, bool need_mutex) {
    if (fl == NULL || ul == NULL) {
        return false;
    }
    // A new used list starts empty and shares the free list's block and geometry; only its mutex
    // is its own.
    memset(ul, 0, sizeof(*ul));
    ul->fl_base = fl->fl_base;
    ul->low_offset = fl->low_offset;
    ul->high_offset = fl->high_offset;
    ul->node_size = fl->node_size;
    if (need_mutex) {
        ul->ctx_mutex = sys_os_create_mutex();
        if (ul->ctx_mutex == NULL) {
            return false;
        }
    }
    return true;
}

bool pps_ctx_ul_init_nm(PPSN_CTX* fl, PPSN_CTX* ul) {
    return pps_ctx_ul_init_assign(fl, ul, false);
}

PPSN_CTX* pps_ctx_ul_init(PPSN_CTX* fl, bool need_mutex) {
    if (fl == NULL) {
        return NULL;
    }
    // The context is allocated apart from the block; release it with pps_ul_free.
    PPSN_CTX* ul = (PPSN_CTX*)malloc(sizeof(PPSN_CTX));
    if (ul == NULL) {
        log_print(LOG_ERROR, "%s, memory malloc failed,len = %d\r\n", "pps_ctx_ul_init", (int)sizeof(PPSN_CTX));
        return NULL;
    }
    if (!pps_ctx_ul_init_assign(fl, ul, need_mutex)) {
        free(ul);
        return NULL;
    }
    return ul;
}

void pps_ul_free(PPSN_CTX* ul) {
    if (ul == NULL) {
        return;
    }
    sys_os_destroy_sem(ul->ctx_mutex);
    free(ul);
}

void pps_ctx_ul_deinit(PPSN_CTX* ul) {
    if (ul == NULL) {
        return;
    }
    lock(ul);
    // Only the ends and the count are reset. The nodes keep their USED flag and links, so
    // push_unit still refuses them.
    ul->head_node = 0;
    ul->tail_node = 0;
    ul->node_num = 0;
    unlock(ul);
    sys_os_destroy_sem(ul->ctx_mutex);
    ul->ctx_mutex = NULL;
}

void* pps_fl_pop(PPSN_CTX* fl) {
    if (fl == NULL || fl->fl_base == NULL) {
        return NULL;
    }
    lock(fl);
    uint32_t off = fl->head_node;
    if (off == 0) {
        unlock(fl);
        return NULL;
    }
    PPSN* n = node_at(fl, off);
    // Same steps as unlink_node at the head, without its end checks, since head_node is by
    // definition this list's head.
    fl->head_node = (uint32_t)n->next_node;
    if (fl->head_node != 0) {
        node_at(fl, fl->head_node)->prev_node = 0;
    } else {
        fl->tail_node = 0;
    }
    fl->node_num--;
    // The cleared header marks the unit as neither free nor used until it is added or pushed back.
    memset(n, 0, sizeof(*n));
    unlock(fl);
    return unit_at(fl, off);
}

bool pps_fl_push(PPSN_CTX* fl, void* unit) {
    return push_unit(fl, unit, false, "pps_fl_push");
}

bool pps_fl_push_tail(PPSN_CTX* fl, void* unit) {
    return push_unit(fl, unit, true, "pps_fl_push_tail");
}

bool pps_ctx_ul_add(PPSN_CTX* ul, void* unit) {
    return add_unit(ul, unit, true);
}

bool pps_ctx_ul_add_head(PPSN_CTX* ul, void* unit) {
    return add_unit(ul, unit, false);
}

bool pps_ctx_ul_del(PPSN_CTX* ul, void* unit) {
    if (ul == NULL) {
        return false;
    }
    uint32_t off = checked_node(ul, unit, NULL, "pps_safe_node");
    if (off == 0) {
        return false;
    }
    lock(ul);
    // An empty list cannot hold the node, so the call is refused before the flag is read.
    if (ul->node_num == 0) {
        unlock(ul);
        log_print(LOG_WARN, "%s, used list is empty!!!\r\n", "pps_used_node");
        return false;
    }
    // The node needs the USED flag and matching list ends, so a node at an end of another used
    // list over the same block is not unlinked here.
    bool ok = node_at(ul, off)->node_flag == PPSN_FLAG_USED && unlink_node(ul, off);
    unlock(ul);
    return ok;
}

// Meant for deleting during a walk: it takes no lock, so the caller holds it from
// _pps_node_head_start. It returns the following node so the walk can go on.
PPSN* pps_ctx_ul_del_node_unlock(PPSN_CTX* ul, PPSN* node) {
    if (ul == NULL || node == NULL) {
        return NULL;
    }
    uint32_t off = checked_node(ul, pps_node_to_unit(node), NULL, "pps_safe_node");
    if (off == 0) {
        return NULL;
    }
    if (node->node_flag != PPSN_FLAG_USED) {
        log_print(LOG_WARN, "%s, unit not in used list!!!\r\n", "pps_ctx_ul_del_node_unlock");
        return NULL;
    }
    if (ul->node_num == 0) {
        log_print(LOG_WARN, "%s, used list is empty!!!\r\n", "pps_ctx_ul_del_node_unlock");
        return NULL;
    }
    // Read before unlinking, because unlink_node clears the header.
    uint32_t next = (uint32_t)node->next_node;
    if (!unlink_node(ul, off)) {
        log_print(LOG_WARN, "%s, unit not in used list!!!\r\n", "pps_ctx_ul_del_node_unlock");
        return NULL;
    }
    return next != 0 ? node_at(ul, next) : NULL;
}

void* pps_ctx_ul_del_unlock(PPSN_CTX* ul, void* unit) {
    // NULL maps to NULL both ways, so a NULL result means either the end of the list or a refusal.
    return pps_node_to_unit(pps_ctx_ul_del_node_unlock(ul, pps_unit_to_node(unit)));
}

// Locks ul. pps_lookup_end has to follow even when this returns NULL.
void* pps_lookup_start(PPSN_CTX* ul) {
    return walk_start_unit(ul, false);
}

// Takes no lock; valid only between pps_lookup_start and pps_lookup_end.
void* pps_lookup_next(PPSN_CTX* ul, void* unit) {
    return neighbour_unit(ul, unit, true, "pps_lookup_next", "!!!");
}

void pps_lookup_end(PPSN_CTX* ul) {
    pps_post_mutex(ul);
}

void* pps_lookback_start(PPSN_CTX* ul) {
    return walk_start_unit(ul, true);
}

void* pps_lookback_next(PPSN_CTX* ul, void* unit) {
    return neighbour_unit(ul, unit, false, "pps_lookback_next", "!!!");
}

void pps_lookback_end(PPSN_CTX* ul) {
    pps_post_mutex(ul);
}

int pps_get_index(PPSN_CTX* ctx, void* unit) {
    uint32_t off = checked_node(ctx, unit, "pps_get_index", "pps_get_index");
    if (off == 0) {
        return -1;
    }
    return (int)unit_index(ctx, off);
}

void* pps_get_node_by_index(PPSN_CTX* ctx, uint32_t index) {
    // An index of 0xffffffff (-1 as unsigned) is refused outright.
    if (ctx == NULL || ctx->fl_base == NULL || index == 0xffffffffu) {
        return NULL;
    }
    // Computed in 64 bits so a large index cannot wrap back into the block. The result is the
    // unit, e.g. index 2 is at low_offset + 2 * node_size.
    uint64_t off = ctx->low_offset + (uint64_t)index * ctx->node_size;
    if (off > ctx->high_offset) {
        log_print(LOG_ERROR, "%s, index [%u]error!!!\r\n", "pps_get_node_by_index", index);
        return NULL;
    }
    return ctx->fl_base + off;
}

bool pps_safe_node(PPSN_CTX* ctx, void* unit) {
    return checked_node(ctx, unit, NULL, "pps_safe_node") != 0;
}

bool pps_idle_node(PPSN_CTX* ctx, void* unit) {
    uint32_t off = checked_node(ctx, unit, NULL, "pps_safe_node");
    return off != 0 && node_at(ctx, off)->node_flag == PPSN_FLAG_FREE;
}

bool pps_exist_node(PPSN_CTX* ctx, void* unit) {
    uint32_t off = checked_node(ctx, unit, NULL, "pps_safe_node");
    // True for any flag but FREE, so a popped, detached unit counts as well as a used one.
    return off != 0 && node_at(ctx, off)->node_flag != PPSN_FLAG_FREE;
}

bool pps_used_node(PPSN_CTX* ctx, void* unit) {
    uint32_t off = checked_node(ctx, unit, NULL, "pps_safe_node");
    if (off == 0) {
        return false;
    }
    // Uses the node_num of whichever list ctx is; an empty one answers false with a warning.
    if (ctx->node_num == 0) {
        log_print(LOG_WARN, "%s, used list is empty!!!\r\n", "pps_used_node");
        return false;
    }
    return node_at(ctx, off)->node_flag == PPSN_FLAG_USED;
}

void pps_wait_mutex(PPSN_CTX* ctx) {
    if (ctx == NULL) {
        log_print(LOG_WARN, "%s, pps_ctx == NULL!!!\r\n", "pps_wait_mutex");
        return;
    }
    lock(ctx);
}

void pps_post_mutex(PPSN_CTX* ctx) {
    if (ctx == NULL) {
        log_print(LOG_WARN, "%s, pps_ctx == NULL!!!\r\n", "pps_post_mutex");
        return;
    }
    unlock(ctx);
}

uint32_t pps_node_count(PPSN_CTX* ctx) {
    // Read without locking, so the count may be stale while other threads use the list.
    return ctx != NULL ? ctx->node_num : 0;
}

void* pps_node_next(PPSN_CTX* ctx, void* unit) {
    return neighbour_unit(ctx, unit, true, "_pps_node_next", "!!!!!!");
}

void* pps_node_prev(PPSN_CTX* ctx, void* unit) {
    return neighbour_unit(ctx, unit, false, "_pps_node_prev", "!!!!!!");
}

PPSN* _pps_node_head_start(PPSN_CTX* ctx) {
    return walk_start_node(ctx, false);
}

PPSN* _pps_node_tail_start(PPSN_CTX* ctx) {
    return walk_start_node(ctx, true);
}

PPSN* _pps_node_next(PPSN_CTX* ctx, PPSN* node) {
    // Converts to the unit and back so the unit-based range check in neighbour_unit applies.
    return pps_unit_to_node(pps_node_next(ctx, pps_node_to_unit(node)));
}

PPSN* _pps_node_prev(PPSN_CTX* ctx, PPSN* node) {
    return pps_unit_to_node(pps_node_prev(ctx, pps_node_to_unit(node)));
}

void _pps_node_end(PPSN_CTX* ctx) {
    pps_post_mutex(ctx);
}

void* pps_node_to_unit(PPSN* node) {
    return node != NULL ? (char*)node + PPSN_NODE_HDR_SIZE : NULL;
}

PPSN* pps_unit_to_node(void* unit) {
    return unit != NULL ? (PPSN*)((char*)unit - PPSN_NODE_HDR_SIZE) : NULL;
}

uint32_t pps_get_head_offset(PPSN_CTX* ctx) {
    // Returns the unit offset (node offset plus header), or 0 for an empty list.
    return ctx != NULL && ctx->head_node != 0 ? ctx->head_node + PPSN_NODE_HDR_SIZE : 0;
}

uint32_t pps_get_tail_offset(PPSN_CTX* ctx) {
    return ctx != NULL && ctx->tail_node != 0 ? ctx->tail_node + PPSN_NODE_HDR_SIZE : 0;
}

void pps_fl_show(PPSN_CTX* fl) {
    if (fl == NULL || fl->fl_base == NULL) {
        return;
    }
    lock(fl);
    log_print(LOG_DEBUG, "PPSN_CTX[0x%p]::unit size = %d,unit num = %d,head = %d,tail = %d\r\n",
              (void*)fl->fl_base, (int)fl->node_size, (int)fl->node_num, (int)fl->head_node,
              (int)fl->tail_node);
    uint32_t count = 0;
    uint64_t off = fl->head_node;
    while (off != 0) {
        uint32_t unit_off = 0;
        // A link that leads outside the block stops the walk.
        if (!in_block(fl, unit_at(fl, off), &unit_off)) {
            break;
        }
        count++;
        // More links than node_num means a cycle or a foreign node, so the walk stops instead of
        // looping.
        if (count > fl->node_num) {
            log_print(LOG_WARN, "\r\n!!!FreeList Error,Linked item count[%u] > real item count[%u]\r\n", count,
                      fl->node_num);
            break;
        }
        PPSN* n = node_at(fl, off);
        log_print(LOG_DEBUG, "0x%p == FLAG: %d  next: 0x%08x  prev: 0x%08x\r\n", (void*)n, (int)n->node_flag,
                  (unsigned)n->next_node, (unsigned)n->prev_node);
        off = n->next_node;
    }
    unlock(fl);
    log_print(LOG_INFO, "\r\nFreeList Linked item count[%d]\r\n", (int)count);
}
