// Process-wide pools of message buffers shared by every receive thread: the
// net_buf pool holds the raw text of one received message, the hdrv_buf pool
// one parsed header or body line of it.
#pragma once

#include "base/ppstack.h"

#define NET_BUF_SIZE 2048
#define HDRV_PER_NET_BUF 8

// One parsed header line (or SDP/body line). value_string points into the
// message text held in a net_buf, so it is valid only as long as that buffer.
struct HDRV {
    char header[32];
    char* value_string;
};

// Creates num net_bufs of NET_BUF_SIZE and num * HDRV_PER_NET_BUF HDRVs; a pool
// that already exists is kept.
bool sys_buf_init(int num);
void sys_buf_deinit();

bool net_buf_init(int num, int size);
void net_buf_deinit();
char* net_buf_get_idle();
// Pool units go back to the pool; any other pointer is a larger buffer that
// came from the heap and is released with free().
void net_buf_free(char* buf);
int net_buf_get_size();
int net_buf_idle_num();

bool hdrv_buf_init(int num);
void hdrv_buf_deinit();
HDRV* hdrv_buf_get_idle();
void hdrv_buf_free(HDRV* h);
int hdrv_buf_idle_num();

// A message record's list of HDRVs: no lock, one thread at a time.
bool hdrv_ctx_ul_init(PPSN_CTX* ul);
// Gives every HDRV of the list back to the pool.
void hdrv_ctx_free(PPSN_CTX* ul);

// Splits one header or description line "name<separator> value" (text_len
// characters, NUL-terminated) into a pooled HDRV appended to list. The value
// points into line, without the blanks around it (RFC 7230 §3.2); a blank
// before the separator makes the line malformed. who names
// the caller in the log line of a failure.
bool hdrv_add_line(PPSN_CTX* list, char* line, int text_len, char separator, const char* who);
