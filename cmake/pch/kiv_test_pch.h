// The precompiled header of the test programs: the library header plus GoogleTest.
#pragma once

#include "kiv_pch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
