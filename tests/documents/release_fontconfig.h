// cairo (drawing PDF fixtures) and poppler (finding fonts a PDF does not embed) load
// fontconfig's configuration once per process and keep it. Including this header releases it at
// the end of the test program, so that leak checking sees only what this program allocates.
#pragma once

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

namespace zelk::testing_support {

class ReleaseFontconfig : public ::testing::Environment {
 public:
  void TearDown() override {
    cairo_debug_reset_static_data();
    FcFini();
  }
};

// One registration per test program, however many of its files include this.
inline ::testing::Environment* const kReleaseFontconfig =
    ::testing::AddGlobalTestEnvironment(new ReleaseFontconfig);

}  // namespace zelk::testing_support
