#ifndef TAVIK_BACKEND_OVERFLOW_H
#define TAVIK_BACKEND_OVERFLOW_H

namespace tavik {

// What a queue does with a record when it has no room for it.
enum class Overflow {
  Block,  // wait until the background thread has made room
  // Return at once; the record is dropped, counted and announced. A record
  // takes one unbroken stretch of the ring, so one over half its size may
  // be dropped while the ring is partly used.
  DropNewest,
};

}  // namespace tavik

#endif  // TAVIK_BACKEND_OVERFLOW_H
