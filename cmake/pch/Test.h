// Headers precompiled once for every test object that does not use Qt.
#pragma once

#include "Engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
