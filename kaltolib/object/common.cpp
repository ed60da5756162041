#include "kaltolib/object/common.h"
