#include <gtest/gtest.h>

#include "csv/CSVField.h"

using namespace tavrin::csv;

TEST(CSVFieldTest, Placeholder) { EXPECT_EQ(CSVField::split(asBytes("a,b\r\n"), ',').size(), 2u); }
