#include "base/sys_buf.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "base/tokenizer.h"

namespace {

PPSN_CTX* g_net_buf_fl = NULL;
PPSN_CTX* g_hdrv_buf_fl = NULL;

// True for any address inside the unit block, on a unit boundary or not.
bool inside_pool(const PPSN_CTX* fl, const void* p) {
    uintptr_t base = (uintptr_t)fl->fl_base;
    uintptr_t end = base + fl->high_offset + (fl->node_size - PPSN_NODE_HDR_SIZE);
    uintptr_t u = (uintptr_t)p;
    return u >= base && u < end;
}

// Creates the pool at *fl unless it exists; name is the init function the
// log line names.
bool pool_init(PPSN_CTX** fl, int num, int unit_size, const char* name) {
    if (*fl != NULL) {
        return true;
    }
    *fl = pps_ctx_fl_init(num, unit_size, true);
    if (*fl == NULL) {
        return false;
    }
    log_print(LOG_INFO, "%s, num = %lu\r\n", name, (unsigned long)num);
    return true;
}

void pool_deinit(PPSN_CTX** fl) {
    pps_fl_free(*fl);
    *fl = NULL;
}

}  // namespace

bool net_buf_init(int num, int size) {
    return pool_init(&g_net_buf_fl, num, size, "net_buf_init");
}

void net_buf_deinit() {
    pool_deinit(&g_net_buf_fl);
}

char* net_buf_get_idle() {
    return (char*)pps_fl_pop(g_net_buf_fl);
}

void net_buf_free(char* buf) {
    if (buf == NULL) {
        return;
    }
    if (g_net_buf_fl != NULL && inside_pool(g_net_buf_fl, buf)) {
        // A pointer into the middle of a unit is refused (pps_safe_node logs
        // it): handing it to free() would corrupt the heap.
        if (pps_safe_node(g_net_buf_fl, buf)) {
            pps_fl_push_tail(g_net_buf_fl, buf);
        }
        return;
    }
    free(buf);
}

int net_buf_get_size() {
    if (g_net_buf_fl == NULL) {
        return 0;
    }
    return (int)(g_net_buf_fl->node_size - PPSN_NODE_HDR_SIZE);
}

int net_buf_idle_num() {
    return (int)pps_node_count(g_net_buf_fl);
}

bool hdrv_buf_init(int num) {
    return pool_init(&g_hdrv_buf_fl, num, (int)sizeof(HDRV), "hdrv_buf_init");
}

void hdrv_buf_deinit() {
    pool_deinit(&g_hdrv_buf_fl);
}

HDRV* hdrv_buf_get_idle() {
    return (HDRV*)pps_fl_pop(g_hdrv_buf_fl);
}

void hdrv_buf_free(HDRV* h) {
    if (h == NULL) {
        return;
    }
    h->header[0] = '\0';
    h->value_string = NULL;
    pps_fl_push(g_hdrv_buf_fl, h);
}

int hdrv_buf_idle_num() {
    return (int)pps_node_count(g_hdrv_buf_fl);
}

bool sys_buf_init(int num) {
    if (!net_buf_init(num, NET_BUF_SIZE)) {
        log_print(LOG_ERROR, "%s, net_buf_init failed!!!\r\n", "sys_buf_init");
        return false;
    }
    // An absurd count must fail here rather than wrap into a small pool.
    int hdrv_num = (num > 0 && num <= INT_MAX / HDRV_PER_NET_BUF) ? num * HDRV_PER_NET_BUF : -1;
    if (!hdrv_buf_init(hdrv_num)) {
        log_print(LOG_ERROR, "%s, hdrv_buf_init failed!!!\r\n", "sys_buf_init");
        return false;
    }
    return true;
}

void sys_buf_deinit() {
    net_buf_deinit();
    hdrv_buf_deinit();
}

bool hdrv_ctx_ul_init(PPSN_CTX* ul) {
    return pps_ctx_ul_init_nm(g_hdrv_buf_fl, ul);
}

void hdrv_ctx_free(PPSN_CTX* ul) {
    if (ul == NULL) {
        return;
    }
    // The list has no lock, so deleting inside the walk is safe; the next
    // entry is fetched first because deleting clears the links.
    HDRV* h = (HDRV*)pps_lookup_start(ul);
    while (h != NULL) {
        HDRV* next = (HDRV*)pps_lookup_next(ul, h);
        if (pps_ctx_ul_del(ul, h)) {
            h->header[0] = '\0';
            h->value_string = NULL;
            pps_fl_push(g_hdrv_buf_fl, h);
        }
        h = next;
    }
    pps_lookup_end(ul);
}

static bool hdrv_is_blank(char c)
{
    return c == ' ' || c == '\t';
}

bool hdrv_add_line(PPSN_CTX* list, char* line, int text_len, char separator, const char* who)
{
    char word[256];
    int next = 0;
    get_line_word(line, 0, text_len, word, sizeof(word), &next, LINE_WORD_TEXT);
    int p = next;
    // The word splitter returns a leading delimiter as a word of its own: a
    // line that starts with one has no name. No blank may stand between name
    // and separator (RFC 7230 §3.2.4).
    bool named = word[0] != '\0' && strchr(" \t\r\n,:{}()'\"?<>=;", word[0]) == NULL;
    if (!named || p >= text_len || line[p] != separator) {
        log_print(LOG_ERROR, "%s, format error!!!\r\n", who);
        return false;
    }
    p++;
    while (p < text_len && hdrv_is_blank(line[p])) {
        p++;
    }
    int end = text_len;
    while (end > p && hdrv_is_blank(line[end - 1])) {
        line[--end] = '\0';
    }

    HDRV* h = hdrv_buf_get_idle();
    if (h == NULL) {
        log_print(LOG_ERROR, "%s, hdrv_buf_get_idle return NULL!!!\r\n", who);
        return false;
    }
    strncpy(h->header, word, sizeof(h->header) - 1);
    h->header[sizeof(h->header) - 1] = '\0';
    h->value_string = line + p;
    pps_ctx_ul_add(list, h);
    return true;
}
