// copy_bytes must copy exactly len bytes, whatever the length and the alignment, and
// touch nothing outside them: the source and the destination are blocks of their own,
// so that the sanitizer build sees any read or write past either end.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kiv.h"

TEST(CopyBytes, CopiesExactlyLenBytesAtEveryLengthAndOffset) {
  for (size_t len = 0; len <= 40; ++len) {
    for (size_t offset = 0; offset < 8; ++offset) {
      std::unique_ptr<char[]> from(new char[len ? len : 1]);
      for (size_t i = 0; i < len; ++i) from[i] = static_cast<char>('a' + (i * 7 + offset) % 26);
      // The destination: `offset` guard bytes, the len bytes, and guard bytes after.
      std::vector<char> to(offset + len + 8, '#');
      copy_bytes(to.data() + offset, from.get(), len);
      for (size_t i = 0; i < offset; ++i) ASSERT_EQ(to[i], '#') << len << " " << offset;
      for (size_t i = 0; i < len; ++i) ASSERT_EQ(to[offset + i], from[i]) << len << " " << i;
      for (size_t i = offset + len; i < to.size(); ++i) ASSERT_EQ(to[i], '#') << len;
    }
  }
}
