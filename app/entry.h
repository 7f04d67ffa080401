// The daemon's entry point: command line, detaching, instance lock, signals.
#pragma once

int tavrix_main(int argc, char** argv);
