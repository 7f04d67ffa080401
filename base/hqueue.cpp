#include "base/hqueue.h"
