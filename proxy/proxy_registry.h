// The media proxies of the daemon: shared, reference-counted, looked up by
// their key (media_proxy_make_key). The first holder creates a proxy, which
// starts pulling its source at once; the last one to let go ends it.
#pragma once

#include "proxy/media_proxy.h"

// The proxy of key, shared (one more holder) or new (built from cfg and
// started); NULL (logged) when a new one cannot be made.
CMediaProxy* get_media_proxy(const char* key, const MEDIA_PROXY_CFG* cfg);
// One holder less; the last one ends the proxy (its event thread stops the
// client and frees it soon after). An unknown key does nothing.
void free_media_proxy(const char* key);
// Proxies in the registry (tests).
int media_proxy_count();
