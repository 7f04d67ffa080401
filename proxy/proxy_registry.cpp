/*
 * Keeps one map from key to proxy behind a single mutex that is made on the first call. Lookup,
 * creation, start and reference counting all run under that mutex, so two callers with one key
 * never both create a proxy. Each successful get_media_proxy is matched by one free_media_proxy
 * with the same key.
 */
#include "proxy/proxy_registry.h"

#include <map>
#include <new>
#include <string>

#include "base/log.h"
#include "base/sys_os.h"

namespace {

struct REGISTRY {
    void* lock;
    std::map<std::string, CMediaProxy*> proxies;
};

REGISTRY& registry()
{
    // Made on first use, once, whichever thread comes first.
    static REGISTRY r = {sys_os_create_mutex(), {}};
    return r;
}

}  // namespace

CMediaProxy* get_media_proxy(const char* key, const MEDIA_PROXY_CFG* cfg)
{
    REGISTRY& r = registry();
    sys_os_lock_mutex(r.lock);
    CMediaProxy* proxy = NULL;
    auto it = r.proxies.find(key);
    // On a hit, cfg is not used, and a shared proxy keeps the settings it was created with.
    if (it != r.proxies.end()) {
        proxy = it->second;
        // This is changed under the registry lock, as it is in free_media_proxy.
        proxy->m_nRefCount++;
        log_print(LOG_INFO, "%s, %s: shared by %d\r\n", "get_media_proxy", proxy->shownUrl(), proxy->m_nRefCount);
    } else {
        proxy = new (std::nothrow) CMediaProxy(cfg);
        if (proxy == NULL) {
            log_print(LOG_ERROR, "%s, malloc media proxy failed\r\n", "get_media_proxy");
        } else if (!proxy->start()) {
            proxy->release();
            proxy = NULL;
        } else {
            proxy->m_nRefCount = 1;
            r.proxies[key] = proxy;
        }
    }
    sys_os_unlock_mutex(r.lock);
    return proxy;
}

void free_media_proxy(const char* key)
{
    REGISTRY& r = registry();
    sys_os_lock_mutex(r.lock);
    auto it = r.proxies.find(key);
    if (it != r.proxies.end()) {
        CMediaProxy* proxy = it->second;
        // The entry is erased before release, so no lookup finds a proxy that is ending. For
        // example, a count going from 2 to 1 keeps the proxy, and one going from 1 to 0 ends it.
        if (--proxy->m_nRefCount <= 0) {
            r.proxies.erase(it);
            proxy->release();
        }
    }
    sys_os_unlock_mutex(r.lock);
}

int media_proxy_count()
{
    REGISTRY& r = registry();
    sys_os_lock_mutex(r.lock);
    int n = (int)r.proxies.size();
    sys_os_unlock_mutex(r.lock);
    return n;
}
