// The -l listing of capture devices and application windows.
#pragma once

// Prints the list named by what ("device", "videodevice", "audiodevice" or
// "window", any case); false for any other word.
bool media_list_devices(const char* what);
