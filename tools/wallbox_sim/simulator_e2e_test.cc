#include <gtest/gtest.h>
TEST(WallboxPageInBrowser, Pending) {}
