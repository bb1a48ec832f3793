#include "tool/contentstat.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace vune::tool {
namespace {

TEST(TableOrder, GroupThenPinThenSize) {
  const ObjectInfo dir_pinned_small{{}, "unixfs-Directory", 10, true};
  const ObjectInfo file_unpinned_large{{}, "unixfs-File", 1000, false};
  const ObjectInfo file_unpinned_small{{}, "unixfs-File", 5, false};
  const ObjectInfo unknown_pinned_huge{{}, "unknown", 1u << 30, true};
  const ObjectInfo unknown_unpinned{{}, "unknown", 1, false};
  const ObjectInfo huge{{}, "unixfs-Raw", UINT64_MAX, false};

  // A recursively pinned small root goes before an unpinned large one, in
  // whichever order the two are compared.
  EXPECT_TRUE(Less(dir_pinned_small, file_unpinned_large));
  EXPECT_FALSE(Less(file_unpinned_large, dir_pinned_small));
  // Classified before unknown, even a pinned unknown.
  EXPECT_TRUE(Less(file_unpinned_small, unknown_pinned_huge));
  EXPECT_FALSE(Less(unknown_pinned_huge, file_unpinned_small));
  // Within a group and pin flag: larger first, compared unsigned.
  EXPECT_TRUE(Less(huge, file_unpinned_large));
  EXPECT_TRUE(Less(file_unpinned_large, file_unpinned_small));
  EXPECT_TRUE(Less(unknown_pinned_huge, unknown_unpinned));
  // Equal rows are not ordered either way.
  EXPECT_FALSE(Less(file_unpinned_small, file_unpinned_small));
  // "unknown" is the exact text: another type of that prefix is classified.
  const ObjectInfo unknownish{{}, "unknown2", 0, false};
  EXPECT_TRUE(Less(unknownish, unknown_unpinned));

  std::vector<ObjectInfo> rows{unknown_unpinned, file_unpinned_small, unknown_pinned_huge,
                               huge, dir_pinned_small, file_unpinned_large};
  std::sort(rows.begin(), rows.end(), Less);
  std::vector<uint64_t> sizes;
  for (const ObjectInfo& r : rows) sizes.push_back(r.TotalSize);
  EXPECT_EQ(sizes, (std::vector<uint64_t>{10, UINT64_MAX, 1000, 5, 1u << 30, 1}));
}

}  // namespace
}  // namespace vune::tool
