#include "base/linked_list.h"
