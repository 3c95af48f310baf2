/*
 * Checks Value's type tests and ownership. A record matches only its exact type. A service
 * interface matches when the dynamic type implements it. An owned object is deleted once, and
 * borrows delete nothing.
 */
#include "lib/rpc/value.h"

#include <gtest/gtest.h>

namespace rpc {
namespace {

struct Record {
  int field = 0;
};
struct OtherRecord {
  int field = 0;
};

// Virtual inheritance gives Both a single ServiceInterface base, so converting it to that root is
// unambiguous.
class Greeter : public virtual ServiceInterface {
 public:
  virtual int Greet() = 0;
};
class Farewell : public virtual ServiceInterface {
 public:
  virtual int Leave() = 0;
};
class Both final : public Greeter, public Farewell {
 public:
  int Greet() override { return 1; }
  int Leave() override { return 2; }
};
class Unrelated final : public ServiceInterface {};

TEST(ValueTest, RecordsMustMatchExactly) {
  Record r;
  const Value v = Value::Ref(&r);
  EXPECT_EQ(v.As<Record>(), &r);
  EXPECT_EQ(v.As<OtherRecord>(), std::nullopt);
  // Record is not built on ServiceInterface, so it has no as_service and no interface can match
  // it.
  EXPECT_EQ(v.As<Greeter>(), std::nullopt);

  // A null reference keeps its type.
  const Value typed_null = Value::Ref<Record>(nullptr);
  EXPECT_FALSE(typed_null.empty());
  ASSERT_TRUE(typed_null.As<Record>().has_value());
  EXPECT_EQ(*typed_null.As<Record>(), nullptr);
  EXPECT_EQ(typed_null.As<OtherRecord>(), std::nullopt);

  const Value empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.As<Record>(), std::nullopt);
  EXPECT_EQ(empty.TypeName(), "<nil>");
}

TEST(ValueTest, InterfacesAreTestedAgainstTheDynamicType) {
  Both both;
  // Held as one interface, the object still implements the other.
  const Value v = Value::Ref<Greeter>(&both);
  ASSERT_TRUE(v.As<Farewell>().has_value());
  EXPECT_EQ((*v.As<Farewell>())->Leave(), 2);
  EXPECT_EQ((*v.As<Greeter>())->Greet(), 1);
  // Both is not the stored Greeter type, so this match comes from dynamic_cast on the service
  // root.
  EXPECT_EQ(v.As<Both>(), &both);
  EXPECT_EQ(v.TypeName(), "rpc::(anonymous namespace)::Both*");

  Unrelated other;
  EXPECT_EQ(Value::Ref(&other).As<Greeter>(), std::nullopt);
  // A typed null reference has no object to cast, so it fits only its own type.
  EXPECT_EQ(Value::Ref<Unrelated>(nullptr).As<Greeter>(), std::nullopt);
}

struct Counted {
  explicit Counted(int* deaths) : deaths(deaths) {}
  ~Counted() { ++*deaths; }
  int* deaths;
};

TEST(ValueTest, OwnedObjectsAreDeletedOnceAndBorrowsNever) {
  int deaths = 0;
  {
    Value owner = Value::Own(std::make_unique<Counted>(&deaths));
    {
      const Value borrowed = owner.Borrow();
      EXPECT_EQ(borrowed.get(), owner.get());
    }
    EXPECT_EQ(deaths, 0);
    Value moved = std::move(owner);
    EXPECT_TRUE(owner.empty());  // NOLINT: checking the moved-from state
    EXPECT_EQ(deaths, 0);
    // Move-assignment releases the first Counted before taking ownership of the new one.
    moved = Value::Own(std::make_unique<Counted>(&deaths));  // replaces: the first goes
    EXPECT_EQ(deaths, 1);
  }
  EXPECT_EQ(deaths, 2);
  // An owned null is still typed, and Release skips destroy because there is no object.
  Value owned_null = Value::Own(std::unique_ptr<Counted>());
  EXPECT_EQ(owned_null.As<Counted>(), std::optional<Counted*>(nullptr));
}

}  // namespace
}  // namespace rpc
