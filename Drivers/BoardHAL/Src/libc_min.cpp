/* The C library routines the compiler calls for structure copies and
 * clearing. The firmware only copies and clears small records, mostly at
 * set-up, so byte loops serve, at a fraction of newlib's unrolled versions'
 * flash. */
#include <stddef.h>
#include <stdint.h>

/* Keep the compiler from turning the loops back into calls to themselves. */
#define BHAL_PLAIN_LOOP __attribute__((optimize("no-tree-loop-distribute-patterns")))

extern "C" BHAL_PLAIN_LOOP void *memcpy(void *dst, const void *src, size_t n)
{
  uint8_t *d = static_cast<uint8_t *>(dst);
  const uint8_t *s = static_cast<const uint8_t *>(src);
  while (n-- != 0U) {
    *d++ = *s++;
  }
  return dst;
}

extern "C" BHAL_PLAIN_LOOP void *memmove(void *dst, const void *src, size_t n)
{
  uint8_t *d = static_cast<uint8_t *>(dst);
  const uint8_t *s = static_cast<const uint8_t *>(src);
  if (d < s) {
    while (n-- != 0U) {
      *d++ = *s++;
    }
  } else {
    while (n-- != 0U) {
      d[n] = s[n];
    }
  }
  return dst;
}

extern "C" BHAL_PLAIN_LOOP void *memset(void *dst, int c, size_t n)
{
  uint8_t *d = static_cast<uint8_t *>(dst);
  const uint8_t v = static_cast<uint8_t>(c);
  while (n-- != 0U) {
    *d++ = v;
  }
  return dst;
}
