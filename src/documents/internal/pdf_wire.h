// The messages between the program and its PDF reader process (zelk-pdf-reader), which does all
// of poppler's work so that a hostile file can be stopped by killing it. One stream socket;
// fixed-size fields in the machine's own byte order (both ends are this build).
//
// Program to reader: the document's size (u64) and bytes, then requests of one op byte, the page
// (i32) and the scale (f64). Reader to program: after the document, isPdf (u8), locked (u8) and
// the page count (i32); after each request, ok (u8) and, when ok, the op's result: layout: size
// (u64) and UTF-8 bytes; crop box: width and height (f64); draw: width, height, dpi (i32) and
// width x 3 bytes per row.
#pragma once

#include <cstdint>

namespace zelk::documents::wire {

inline constexpr char kLayout = 'L';
inline constexpr char kCropBox = 'C';
inline constexpr char kDraw = 'D';
inline constexpr char kBlank = 'B';   // answer: one colour (u8)
inline constexpr char kMemory = 'M';  // the scale field holds the new budget in bytes

// The reader's exit status when an allocation failed (its memory budget is spent).
inline constexpr int kOutOfMemory = 3;

}  // namespace zelk::documents::wire
