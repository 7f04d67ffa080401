/*
 * Builds the numbered list of ALSA capture devices. add_cards fills the first slots with each
 * kernel sound card that answers a control query. add_pcms then appends "default" and the
 * configured capture PCMs not already listed. Both write into the caller's array and pass the
 * running count along, so cards come before PCMs and max caps the total.
 */
#include "capture/alsa_devices.h"

#include <alsa/asoundlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// snprintf truncates src to fit and terminates dst for the field sizes used here. A NULL src, such
// as a card without a name, gives an empty string.
static void copy(char* dst, size_t size, const char* src)
{
    snprintf(dst, size, "%s", src ? src : "");
}

// Linear, case-sensitive search of the first n entries by PCM string, so add_pcms never lists the
// same PCM twice.
static bool listed(const ALSA_DEVICE* out, int n, const char* pcm)
{
    for (int i = 0; i < n; i++) {
        if (strcmp(out[i].pcm, pcm) == 0) {
            return true;
        }
    }
    return false;
}

static int add_cards(ALSA_DEVICE* out, int n, int max)
{
    // snd_card_next moves from -1 to the first card and sets card to -1 after the last, which ends
    // the loop along with a full array.
    int card = -1;
    while (n < max && snd_card_next(&card) == 0 && card >= 0) {
        char hw[16];
        snprintf(hw, sizeof(hw), "hw:%d", card);
        snd_ctl_t* ctl = NULL;
        // A card whose control device cannot be opened takes no slot, so every later card moves
        // down one index.
        if (snd_ctl_open(&ctl, hw, 0) < 0) {
            continue;
        }
        snd_ctl_card_info_t* info = NULL;
        snd_ctl_card_info_alloca(&info);
        if (snd_ctl_card_info(ctl, info) == 0) {
            copy(out[n].pcm, sizeof(out[n].pcm), hw);
            copy(out[n].name, sizeof(out[n].name), snd_ctl_card_info_get_name(info));
            out[n].card = true;
            n++;
        }
        snd_ctl_close(ctl);
    }
    return n;
}

// The PCMs the configuration describes (snd_device_name_hint) that can
// capture. Those bound to one card (CARD=) are that card again and "null"
// records nothing at no pace at all: both are left out. "default" always
// exists in the configuration, hinted or not.
static int add_pcms(ALSA_DEVICE* out, int n, int max)
{
    if (n < max && !listed(out, n, "default")) {
        copy(out[n].pcm, sizeof(out[n].pcm), "default");
        copy(out[n].name, sizeof(out[n].name), "default");
        out[n].card = false;
        n++;
    }
    void** hints = NULL;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0) {
        return n;
    }
    for (void** h = hints; *h != NULL && n < max; h++) {
        char* name = snd_device_name_get_hint(*h, "NAME");
        char* io = snd_device_name_get_hint(*h, "IOID");
        // A hint without IOID serves both directions and counts as capture; only "Input" or no
        // IOID passes.
        bool capture = io == NULL || strcmp(io, "Input") == 0;
        if (name != NULL && capture && strcmp(name, "null") != 0 && strstr(name, "CARD=") == NULL &&
            !listed(out, n, name)) {
            copy(out[n].pcm, sizeof(out[n].pcm), name);
            copy(out[n].name, sizeof(out[n].name), name);
            out[n].card = false;
            n++;
        }
        // Both hint strings are freed on every iteration, whether or not the entry was taken.
        free(name);
        free(io);
    }
    snd_device_name_free_hint(hints);
    return n;
}

int alsa_list_devices(ALSA_DEVICE* out, int max, char* why, int size)
{
    int n = add_cards(out, 0, max);
    // The remark is written only when no card answered at all.
    if (n == 0 && why != NULL) {
        snprintf(why, size, "no ALSA sound card (no /dev/snd): only the ALSA PCMs of the configuration follow");
    }
    return add_pcms(out, n, max);
}
