// Headers precompiled once for every test object that uses Qt. QTest stays
// out: Qt's test library defines the test's own folder for each target, and a
// header built with another target's folder would not be used.
#pragma once

#include "Qt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
