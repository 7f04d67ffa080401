// The ALSA capture devices as audiodevice<index> and audiodevice=NAME
// number them: first the kernel's sound cards (hw:N, named by their card
// name), then the ALSA PCMs that can capture (the sound servers' and the
// asound.conf ones: "default", "pulse", ...), which are what machines
// without a sound card, or with a sound server that holds the card, record
// through.
#pragma once

#define CAPTURE_MAX_AUDIO 16

struct ALSA_DEVICE {
    char pcm[128];   // what snd_pcm_open takes
    char name[128];  // what the listing shows and a name selects
    bool card;       // a kernel sound card (hw:N)
};

// Fills out (at most max entries) in index order and returns the count.
// why (size bytes), when not NULL, gets a remark for the user when there
// is no sound card.
int alsa_list_devices(ALSA_DEVICE* out, int max, char* why, int size);
