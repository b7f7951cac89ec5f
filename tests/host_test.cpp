#include "seaslab.h"
#include <gtest/gtest.h>
TEST(Placeholder, Builds) {}
