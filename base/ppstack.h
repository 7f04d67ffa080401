// Fixed-unit pools. One zero-filled block holds the free-list context followed
// by the units; every unit has a 24-byte node header in front of it. Links are
// 32-bit byte offsets from the block start (0 = none), so a block handed in by
// the caller works wherever it lies and any unit pointer handed back can be
// checked against the block before it is trusted.
#pragma once

#include <stdint.h>

struct PPSN_CTX {
    char* fl_base;         // start of the unit block
    uint32_t head_node;    // offset of the first node, 0 when empty
    uint32_t tail_node;    // offset of the last node, 0 when empty
    uint32_t node_num;     // nodes in this context's list
    uint32_t low_offset;   // offset of the first unit's data
    uint32_t high_offset;  // offset of the last unit's data
    uint32_t node_size;    // unit size plus the node header
    void* ctx_mutex;       // sys_os mutex or NULL
};

// Node header in front of every unit.
struct PPSN {
    uint64_t prev_node;  // offset, 0 = none
    uint64_t next_node;  // offset, 0 = none
    uint64_t node_flag;  // PPSN_FLAG_*
};

enum {
    PPSN_FLAG_DETACHED = 0,
    PPSN_FLAG_FREE = 1,
    PPSN_FLAG_USED = 2,
};

#define PPSN_NODE_HDR_SIZE 24

// Pool creation. Unit sizes are rounded up to a multiple of 8 so that every
// node header and unit stays 8-byte aligned.
PPSN_CTX* pps_ctx_fl_init(int unit_num, int unit_size, bool need_mutex);
// Same inside caller memory (8-byte aligned); the context is placed at mem.
PPSN_CTX* pps_ctx_fl_init_assign(char* mem, int mem_len, int unit_num, int unit_size, bool need_mutex);
// For pools from pps_ctx_fl_init only.
void pps_fl_free(PPSN_CTX* fl);
void pps_fl_reinit(PPSN_CTX* fl);

PPSN_CTX* pps_ctx_ul_init(PPSN_CTX* fl, bool need_mutex);
bool pps_ctx_ul_init_assign(PPSN_CTX* fl, PPSN_CTX* ul, bool need_mutex);
bool pps_ctx_ul_init_nm(PPSN_CTX* fl, PPSN_CTX* ul);
void pps_ul_free(PPSN_CTX* ul);
void pps_ctx_ul_deinit(PPSN_CTX* ul);

// Free list.
void* pps_fl_pop(PPSN_CTX* fl);
bool pps_fl_push(PPSN_CTX* fl, void* unit);
bool pps_fl_push_tail(PPSN_CTX* fl, void* unit);

// Used list.
bool pps_ctx_ul_add(PPSN_CTX* ul, void* unit);
bool pps_ctx_ul_add_head(PPSN_CTX* ul, void* unit);
bool pps_ctx_ul_del(PPSN_CTX* ul, void* unit);
// The caller holds the list's lock (inside a walk); both return what follows
// the removed entry, or NULL.
PPSN* pps_ctx_ul_del_node_unlock(PPSN_CTX* ul, PPSN* node);
void* pps_ctx_ul_del_unlock(PPSN_CTX* ul, void* unit);

// Walks hold the context's lock from start to end.
void* pps_lookup_start(PPSN_CTX* ul);
void* pps_lookup_next(PPSN_CTX* ul, void* unit);
void pps_lookup_end(PPSN_CTX* ul);
void* pps_lookback_start(PPSN_CTX* ul);
void* pps_lookback_next(PPSN_CTX* ul, void* unit);
void pps_lookback_end(PPSN_CTX* ul);

// Queries and helpers.
int pps_get_index(PPSN_CTX* ctx, void* unit);
void* pps_get_node_by_index(PPSN_CTX* ctx, uint32_t index);
bool pps_safe_node(PPSN_CTX* ctx, void* unit);
bool pps_idle_node(PPSN_CTX* ctx, void* unit);
bool pps_exist_node(PPSN_CTX* ctx, void* unit);
bool pps_used_node(PPSN_CTX* ctx, void* unit);
void pps_wait_mutex(PPSN_CTX* ctx);
void pps_post_mutex(PPSN_CTX* ctx);
uint32_t pps_node_count(PPSN_CTX* ctx);
void* pps_node_next(PPSN_CTX* ctx, void* unit);
void* pps_node_prev(PPSN_CTX* ctx, void* unit);

PPSN* _pps_node_head_start(PPSN_CTX* ctx);
PPSN* _pps_node_tail_start(PPSN_CTX* ctx);
PPSN* _pps_node_next(PPSN_CTX* ctx, PPSN* node);
PPSN* _pps_node_prev(PPSN_CTX* ctx, PPSN* node);
void _pps_node_end(PPSN_CTX* ctx);

void* pps_node_to_unit(PPSN* node);
PPSN* pps_unit_to_node(void* unit);
uint32_t pps_get_head_offset(PPSN_CTX* ctx);
uint32_t pps_get_tail_offset(PPSN_CTX* ctx);

void pps_fl_show(PPSN_CTX* fl);
