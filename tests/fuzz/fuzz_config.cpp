// The configuration file: XML as people write it by hand (comments,
// CDATA, entities and character references, attributes, a DOCTYPE,
// nesting, truncation) and the values it holds (URLs, credentials,
// numbers out of range, unknown codecs, too many pushers), read as the
// daemon reads it at start, the findings kept and what was understood
// printed as "tavrix -t" prints it.
//
// Input: the file's text.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "app/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // What the configuration prints goes nowhere.
    static FILE* out = freopen("/dev/null", "w", stdout);
    (void)out;
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    memset(&g_media_cfg, 0, sizeof(g_media_cfg));
    media_parse_config(text.data(), (int)size);
    for (int i = 0; i < media_config_diag_count(); i++) {
        const CFG_DIAG* d = media_config_diag(i);
        if (d == NULL || memchr(d->text, '\0', sizeof(d->text)) == NULL) {
            __builtin_trap();
        }
    }
    media_print_config(&g_media_cfg);
    media_free_pushers(&g_media_cfg.pushers);
    return 0;
}
