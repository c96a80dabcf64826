#include <gtest/gtest.h>

#include "catalog/catalog.h"

namespace kv {
namespace {

TEST(Catalog, EveryRuleHolds) {
    const catalog_fault f = check_catalog();
    EXPECT_EQ(f.rule, nullptr) << "board " << f.board << " sound " << f.sound << ": " << (f.rule ? f.rule : "");
}

} // namespace
} // namespace kv
