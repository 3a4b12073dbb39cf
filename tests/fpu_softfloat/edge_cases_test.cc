#include <gtest/gtest.h>

#include "fpu/softfloat.h"
