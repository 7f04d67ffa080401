#include "base/sys_os.h"
