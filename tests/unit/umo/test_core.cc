// Results, memory contexts and buffers.
#include <gtest/gtest.h>

#include <umo/buffer.h>
#include <umo/mem.h>
#include <umo/result.h>

#include <cstring>

// Codes defined by the library are checked both ways: the text for some, the numeric value for
// others, so renumbering the enum or shifting the text table fails here.
TEST(Result, BindingNumbersHaveTexts) {
  struct { umo_result_t r; const char *text; } cases[] = {
      {UMO_R_SUCCESS, "success"}, {UMO_R_NOSPACE, "ran out of space"},
      {UMO_R_CANCELED, "operation canceled"}, {UMO_R_NOMORE, "no more"},
      {UMO_R_QUOTA, "quota reached"}, {UMO_R_SOFTQUOTA, "soft quota reached"},
  };
  for (auto &c : cases) EXPECT_STREQ(umo_result_totext(c.r), c.text);
  EXPECT_EQ(UMO_R_RELOAD, 16u);
  EXPECT_EQ(UMO_R_FILENOTFOUND, 38u);
  EXPECT_EQ(UMO_R_INPROGRESS, 53u);
  // A code that belongs to no known class still yields a string, with the value in decimal:
  // 0x7fff1234 is 2147422772.
  EXPECT_STREQ(umo_result_totext(0x7fff1234), "unknown result 2147422772");
}

TEST(Result, RegisteredClassTexts) {
  static const char *texts[] = {"first", "second"};
  ASSERT_EQ(umo_result_register(0x70000, 2, texts), UMO_R_SUCCESS);
  EXPECT_EQ(umo_result_register(0x70000, 2, texts), UMO_R_EXISTS);
  // The text is picked by the offset from the registered base: 0x70001 - 0x70000 is index 1,
  // "second".
  EXPECT_STREQ(umo_result_totext(0x70001), "second");
}

TEST(Mem, CountsAndQuota) {
  umo_mem_t *m = nullptr;
  ASSERT_EQ(umo_mem_create(0, 0, &m), UMO_R_SUCCESS);
  umo_mem_setname(m, "test", nullptr);
  void *p = umo_mem_get(m, 100);
  char *s = umo_mem_strdup(m, "hello");
  // 100 bytes plus 6 for "hello" and its NUL make 106. The check is a lower bound, so bookkeeping
  // in the context may add to it.
  EXPECT_GE(umo_mem_inuse(m), 106u);
  umo_mem_put(m, p, 100);
  // The put also clears the caller's variable, not just the block.
  EXPECT_EQ(p, nullptr);
  umo_mem_free(m, s);
  EXPECT_EQ(umo_mem_inuse(m), 0u);
  umo_mem_setquota(m, 64);
  // Nothing is in use at this point, so the 65 bytes alone exceed the quota of 64 and the get
  // returns null.
  EXPECT_EQ(umo_mem_get(m, 65), nullptr);
  umo_mem_destroy(&m);
  EXPECT_EQ(m, nullptr);
}

TEST(Mem, ArenaResetReusesMemory) {
  umo_mem_t *m = nullptr;
  ASSERT_EQ(umo_mem_create(0, 0, &m), UMO_R_SUCCESS);
  umo_arena_t *a = nullptr;
  ASSERT_EQ(umo_arena_create(m, 4096, &a), UMO_R_SUCCESS);
  // 100 times 100 bytes is 10000, well past the 4096 given at creation, so the arena has to grow.
  for (int i = 0; i < 100; i++) memset(umo_arena_get(a, 100), 0xaa, 100);
  umo_arena_reset(a);
  size_t after_reset = umo_mem_inuse(m);
  for (int i = 0; i < 20; i++) ASSERT_NE(umo_arena_get(a, 100), nullptr);
  // The 2000 bytes taken after the reset come from what the arena kept, so the context's count
  // stays where it was.
  EXPECT_EQ(umo_mem_inuse(m), after_reset);
  umo_arena_destroy(&a);
  EXPECT_EQ(umo_mem_inuse(m), 0u);
  umo_mem_destroy(&m);
}

TEST(Buffer, PutGetAndNoSpace) {
  unsigned char storage[8];
  umo_buffer_t b;
  umo_buffer_init(&b, storage, sizeof(storage));
  umo_buffer_putuint16(&b, 0x1234);
  umo_buffer_putuint32(&b, 0xdeadbeef);
  // 2 + 4 bytes are used, which leaves 2 of 8. The checked 4-byte put is refused and the used
  // length stays 6.
  EXPECT_EQ(umo_buffer_putuint32c(&b, 1), UMO_R_NOSPACE);
  EXPECT_EQ(umo_buffer_usedlength(&b), 6u);
  EXPECT_EQ(umo_buffer_getuint16(&b), 0x1234);
  EXPECT_EQ(umo_buffer_getuint32(&b), 0xdeadbeefu);
  EXPECT_EQ(umo_buffer_remaininglength(&b), 0u);
  // "x" and its NUL take the last two bytes.
  EXPECT_EQ(umo_buffer_putstrz(&b, "x"), UMO_R_SUCCESS);
  EXPECT_EQ(umo_buffer_putstrz(&b, "y"), UMO_R_NOSPACE);  // no room for the NUL
}

TEST(Buffer, ReallocateKeepsContent) {
  umo_mem_t *m = nullptr;
  ASSERT_EQ(umo_mem_create(0, 0, &m), UMO_R_SUCCESS);
  umo_buffer_t *b = nullptr;
  ASSERT_EQ(umo_buffer_allocate(m, &b, 4), UMO_R_SUCCESS);
  umo_buffer_putstr(b, "abcd");
  // The buffer is passed by address because growing may replace it. With 4 of 16 bytes used, 12
  // remain.
  ASSERT_EQ(umo_buffer_reallocate(&b, 16), UMO_R_SUCCESS);
  EXPECT_EQ(memcmp(umo_buffer_base(b), "abcd", 4), 0);
  EXPECT_EQ(umo_buffer_availablelength(b), 12u);
  umo_buffer_free(&b);
  umo_mem_destroy(&m);
}

TEST(Mem, PutAndDetachFromInsideTheFreedBlock) {
  // An object that holds its own context reference frees itself with it.
  struct obj { umo_mem_t *mctx; char payload[32]; };
  umo_mem_t *m = nullptr;
  ASSERT_EQ(umo_mem_create(0, 0, &m), UMO_R_SUCCESS);
  auto *o = static_cast<obj *>(umo_mem_get(m, sizeof(obj)));
  o->mctx = nullptr;
  umo_mem_attach(m, &o->mctx);
  EXPECT_EQ(umo_mem_references(m), 2u);
  // The reference being dropped lies inside the block being freed, so the call has to take the
  // pointer out of it first.
  umo_mem_putanddetach(&o->mctx, o, sizeof(obj));  // ASan flags any touch of the freed block
  EXPECT_EQ(umo_mem_references(m), 1u);
  EXPECT_EQ(umo_mem_inuse(m), 0u);
  umo_mem_destroy(&m);
}
