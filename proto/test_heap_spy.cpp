// The global allocation functions of every test binary that links this
// object. They only count and inspect while a HeapSpy is alive on the calling
// thread; otherwise they are plain malloc and free.
#include "proto/test_heap_spy.h"

#include <cassert>
#include <cstdlib>
#include <new>

namespace quorvel::proto::testing {
namespace {
// Each thread has its own pointer, so a spy sees only what its own thread allocates and frees;
// while it is nullptr the replaced operators only call malloc and free.
thread_local HeapSpy* active_spy = nullptr;
}

HeapSpy::HeapSpy() {
  // Only one spy may be alive per thread; a second one trips this assert in debug builds instead
  // of silently replacing the first.
  assert(active_spy == nullptr);
  active_spy = this;
}

HeapSpy::~HeapSpy() { active_spy = nullptr; }

void HeapSpy::watch(const void* block, std::size_t len) {
  // The capacity of MAX_WATCHED (16) is checked by this assert only.
  assert(watched_count_ < MAX_WATCHED);
  watched_[watched_count_++] = {block, len};
}

// `len` is the size the caller asked for, not the rounded-up size. With watch_new_blocks(32), a
// 32-byte new is watched and a 33-byte one is not. A len of 0 turns this off, and once the list is
// full new blocks are quietly skipped.
void HeapSpy::on_allocate(void* block, std::size_t len) {
  ++allocations_;
  if (watch_new_len_ != 0 && len == watch_new_len_ && watched_count_ < MAX_WATCHED) {
    watched_[watched_count_++] = {block, len};
  }
}

// spied_free calls this before std::free, so the bytes are still readable. Blocks that are not
// watched are ignored, and a watched block of length 0 counts as wiped because the byte loop never
// runs.
void HeapSpy::on_free(const void* block) {
  for (std::size_t i = 0; i < watched_count_; ++i) {
    if (watched_[i].block != block) continue;
    const auto* bytes = static_cast<const unsigned char*>(block);
    bool zero = true;
    for (std::size_t j = 0; j < watched_[i].len; ++j) zero = zero && bytes[j] == 0;
    ++watched_freed_;
    if (!zero) ++freed_unwiped_;
    // The address may be handed out again; it is no longer the watched block.
    watched_[i] = watched_[--watched_count_];
    return;
  }
}

}  // namespace quorvel::proto::testing

namespace {

void* spied_allocate(std::size_t size) {
  // Asking malloc for at least one byte gives size-0 requests a real pointer, so operator new does
  // not throw for them; the spy still sees size 0.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block != nullptr && quorvel::proto::testing::active_spy != nullptr) {
    quorvel::proto::testing::active_spy->on_allocate(block, size);
  }
  return block;
}

void* spied_allocate_aligned(std::size_t size, std::align_val_t align) {
  const auto alignment = static_cast<std::size_t>(align);
  // aligned_alloc needs a size that is a multiple of the alignment, so the size is rounded up:
  // size 40 with alignment 32 becomes 64. The spy still sees 40.
  void* block = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (block != nullptr && quorvel::proto::testing::active_spy != nullptr) {
    quorvel::proto::testing::active_spy->on_allocate(block, size);
  }
  return block;
}

void spied_free(void* block) {
  // The spy is told before the block is freed, because on_free reads its bytes.
  if (block != nullptr && quorvel::proto::testing::active_spy != nullptr) {
    quorvel::proto::testing::active_spy->on_free(block);
  }
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
  // The throwing forms turn a null result into std::bad_alloc; the nothrow forms below return null
  // instead.
  if (void* block = spied_allocate(size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return spied_allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return spied_allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  if (void* block = spied_allocate_aligned(size, align)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return ::operator new(size, align); }
void operator delete(void* block) noexcept { spied_free(block); }
void operator delete[](void* block) noexcept { spied_free(block); }
// Sized and aligned deletes ignore their extra arguments, and every delete ends in std::free,
// which releases blocks from both malloc and aligned_alloc.
void operator delete(void* block, std::size_t) noexcept { spied_free(block); }
void operator delete[](void* block, std::size_t) noexcept { spied_free(block); }
void operator delete(void* block, std::align_val_t) noexcept { spied_free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { spied_free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { spied_free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { spied_free(block); }

