// The tensor type: element types, options, constructors and layouts,
// scalars, item and the refusals of bad input.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "kestrel/free_functions.h"
#include "kestrel_test_util.h"

namespace {

using namespace kt;
using spdlog::level::err;

// Drives the tensor type through its public interface and compares shapes, byte strides, stored
// values and logged errors with literals. Several tests walk a table of rows and put the row's
// name in a SCOPED_TRACE, so a failure names its row. Bad input is answered by an undefined tensor
// or a zero plus a log record, so those tests open a LogCapture before the call and read its
// records afterwards. Storage is shared between copies, which the tests observe through use counts
// and through writes made by one handle and read by another.
TEST(ScalarTypeTest, ValuesNamesAndItemSizesFollowTheTable) {
  struct Row {
    ScalarType type;
    int value;
    const char* name;
    int itemsize;
  };
  const Row rows[] = {
      {kU8, 0, "uint8", 1},   {kI8, 1, "int8", 1},       {kI16, 2, "int16", 2},  {kI32, 3, "int32", 4},
      {kI64, 4, "int64", 8},  {kF32, 5, "float32", 4},   {kF64, 6, "float64", 8}, {kBool, 7, "bool", 1},
      {kUndefined, 8, "undefined", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The number is pinned as well as the name, so reordering the enumerators fails here even when
    // names and sizes still agree.
    EXPECT_EQ(static_cast<int>(r.type), r.value);
    EXPECT_STREQ(scalarTypeName(r.type), r.name);
    EXPECT_EQ(itemSizeOf(r.type), r.itemsize);
  }
  // One byte leaves 256 possible patterns, of which the table above covers nine.
  EXPECT_EQ(sizeof(ScalarType), 1u);
  // A corrupted byte must not index past the name table.
  EXPECT_STREQ(scalarTypeName(static_cast<ScalarType>(200)), "undefined");
  EXPECT_EQ(itemSizeOf(static_cast<ScalarType>(200)), 0);
}

TEST(TensorOptionsTest, PrintsItsDtype) {
  EXPECT_EQ(toString(TensorOptions(kF32)), "TensorOptions(dtype=float32)");
  EXPECT_EQ(toString(TensorOptions(kBool)), "TensorOptions(dtype=bool)");
  // Options without a dtype print "none". That is a different state from holding kUndefined, which
  // prints as "undefined".
  EXPECT_EQ(toString(TensorOptions()), "TensorOptions(dtype=none)");
  EXPECT_FALSE(TensorOptions().dtype.has_value());
}

TEST(TensorTest, AllocatingConstructorLaysOutContiguousStrides) {
  struct Row {
    std::vector<int64_t> shape;
    ScalarType type;
    std::vector<int64_t> strides;
    int64_t numel;
  };
  // Strides are in bytes and grow from the last dimension outwards. For {2, 3} of float32 the last
  // stride is 4 and the first 3 * 4 = 12. For {2, 0, 3} they are 4, then 3 * 4 = 12, then 12 * 1 =
  // 12. The shape {} has one element, the empty product.
  const Row rows[] = {
      {{2, 3}, kF32, {12, 4}, 6},
      {{2, 0, 3}, kF32, {12, 12, 4}, 0},  // a size of 0 counts as 1
      {{}, kF64, {}, 1},
      {{4}, kI16, {2}, 4},
      {{2, 3, 4}, kI64, {96, 32, 8}, 24},
      {{1, 1}, kBool, {1, 1}, 1},
      {{0}, kU8, {1}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(shapeToString(r.shape) + scalarTypeName(r.type));
    Tensor t(r.shape, r.type);
    // ASSERT leaves the whole test on failure, because the checks below need a defined tensor.
    ASSERT_TRUE(t.defined());
    EXPECT_EQ(vec(t.sizes()), r.shape);
    EXPECT_EQ(vec(t.strides()), r.strides);
    // Comparing with the helper as well as the literal keeps contiguousStrides and the constructor
    // from drifting apart.
    EXPECT_EQ(vec(t.strides()), contiguousStrides(r.shape, itemSizeOf(r.type)));
    EXPECT_EQ(t.numel(), r.numel);
    EXPECT_EQ(t.dim(), static_cast<int64_t>(r.shape.size()));
    EXPECT_EQ(t.offset(), 0);
    EXPECT_EQ(t.dtype(), r.type);
    EXPECT_EQ(t.itemsize(), itemSizeOf(r.type));
    EXPECT_EQ(t.options(), TensorOptions(r.type));
    EXPECT_TRUE(t.is_contiguous());
    // This also runs for the rows with no elements: a defined tensor of size 0 still has a
    // non-null pointer.
    EXPECT_NE(t.data_ptr(), nullptr);
    EXPECT_EQ(t.tensorData().storage.use_count(), 1);
  }
}

// The undefined tensor reports one dimension of size 0, not zero dimensions, since a 0-dim tensor
// would have one element. Its sizes and strides therefore differ in length, and code that walks
// both must not assume a stride for each size.
TEST(TensorTest, UndefinedTensorHasShapeZeroAndNoStrides) {
  const Tensor t;
  EXPECT_FALSE(t.defined());
  EXPECT_EQ(t.dim(), 1);
  EXPECT_EQ(vec(t.sizes()), std::vector<int64_t>{0});
  EXPECT_EQ(t.numel(), 0);
  EXPECT_TRUE(t.strides().empty());
  EXPECT_EQ(t.offset(), 0);
  EXPECT_EQ(t.dtype(), kUndefined);
  EXPECT_EQ(t.itemsize(), 0);
  EXPECT_EQ(t.data_ptr(), nullptr);
  EXPECT_FALSE(t.tensorData().storage);
  EXPECT_TRUE(t.is_contiguous());
}

TEST(TensorTest, ExternalMemoryIsUsedInPlaceAndNeverOwned) {
  float buffer[6] = {1, 2, 3, 4, 5, 6};
  {
    // The block ends both tensors before the buffer goes out of scope, so the check after it sees
    // what their destructors left behind.
    Tensor t(buffer, {2, 3}, kF32);
    ASSERT_TRUE(t.defined());
    EXPECT_EQ(t.data_ptr<float>(), buffer);
    // Empty storage means there is no owner to free the block; the caller has to keep it alive
    // while a tensor points at it.
    EXPECT_FALSE(t.tensorData().storage);
    EXPECT_EQ(vec(t.strides()), (std::vector<int64_t>{12, 4}));
    assignValue(t, 9.5);
    Tensor copy = t;  // shares the same external block
    EXPECT_EQ(values<float>(copy), (std::vector<float>{9.5f, 2, 3, 4, 5, 6}));
  }
  EXPECT_EQ(buffer[0], 9.5f);  // still ours, still alive
}

TEST(TensorTest, ValueListConstructorMakesInt64Vector) {
  // The list supplies the values, not a shape: three numbers give shape {3}. 1LL << 40 does not
  // fit in 32 bits, so a narrowing step on the way would show.
  const Tensor t(std::vector<int64_t>{5, -7, 1LL << 40});
  EXPECT_EQ(t.dtype(), kI64);
  EXPECT_EQ(vec(t.sizes()), std::vector<int64_t>{3});
  EXPECT_EQ(values<int64_t>(t), (std::vector<int64_t>{5, -7, 1LL << 40}));
  // An empty list gives a defined tensor of shape {0}. It has the sizes of an undefined tensor, so
  // only defined() and the dtype tell them apart.
  const Tensor empty(std::vector<int64_t>{});
  EXPECT_TRUE(empty.defined());
  EXPECT_EQ(vec(empty.sizes()), std::vector<int64_t>{0});
}

TEST(TensorTest, CopiesShareStorageAndSeeEachOthersWrites) {
  Tensor a = f32({3}, {1, 2, 3});
  {
    Tensor b = a;
    EXPECT_EQ(a.tensorData().storage.use_count(), 2);
    EXPECT_EQ(b.data_ptr(), a.data_ptr());
    assignValue(b, 42.0);
    EXPECT_EQ(values<float>(a)[0], 42.0f);
    // Starting from an undefined tensor sends the next line through assignment instead of the copy
    // constructor; both must add an owner.
    Tensor c;
    c = b;
    EXPECT_EQ(a.tensorData().storage.use_count(), 3);
  }
  // The two copies made in the block have released their shares, leaving the first owner alone.
  EXPECT_EQ(a.tensorData().storage.use_count(), 1);
}

TEST(TensorTest, SizeAndStrideAcceptNegativeDimsAndRefuseOutOfRange) {
  // The strides are {48, 16, 4}, and valid dims run from -3 to 2. A negative dim has 3 added, so
  // stride(-3) is stride(0), 3 * 4 * 4 = 48.
  Tensor t({2, 3, 4}, kF32);
  EXPECT_EQ(t.size(0), 2);
  EXPECT_EQ(t.size(-1), 4);
  EXPECT_EQ(t.stride(-3), 48);
  EXPECT_EQ(t.stride(1), 16);
  zktest::LogCapture log;
  EXPECT_EQ(t.size(3), 0);
  EXPECT_EQ(t.stride(-4), 0);
  // An undefined tensor has a size for dim 0 but no stride, so this call logs an error while
  // size(0) below returns a genuine 0. That is why five calls leave only three messages.
  EXPECT_EQ(Tensor().stride(0), 0);
  EXPECT_EQ(Tensor().size(0), 0);
  EXPECT_EQ(errors(log), (std::vector<std::string>{"Dim (3) is out of range", "Dim (-4) is out of range",
                                                    "Dim (0) is out of range"}));
}

TEST(TensorTest, ContiguityAndGapsFollowTheStrides) {
  struct Row {
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;
    bool contiguous;
    bool gaps;
  };
  // The two answers are independent. Contiguity asks for row-major order; the gap test asks
  // whether the elements fill one block exactly once, in any order. In {4, 2, 3} with strides {4,
  // 48, 16}, sorting by stride gives 4 * 4 = 16, then 16 * 3 = 48, so the block is full although
  // it is not row-major.
  const Row rows[] = {
      {{3, 1}, {4, 100}, true, false},      // size-1 dims are not compared
      {{3, 2}, {4, 12}, false, false},      // a transposed block has no gaps
      {{3}, {8}, false, true},              // every other element
      {{3, 4}, {4, 0}, false, true},        // stride 0 overlaps
      {{2, 3}, {12, 4}, true, false},
      {{2, 0, 3}, {0, 0, 4}, true, true},   // size 0 ends the contiguity walk
      {{2, 2}, {4, 4}, false, true},        // two dims over the same bytes
      {{}, {}, true, false},
      {{4, 2, 3}, {4, 48, 16}, false, false},  // any permutation of a block
      {{3}, {-4}, false, true},
      // A view claiming more bytes than exist: the products must not overflow.
      {{1LL << 61, 2}, {8, 4}, true, false},
  };
  // Only the shape and strides of the views are examined and no element is read, so rows may
  // describe more bytes than these 256.
  Tensor base({64}, kF32);
  for (const Row& r : rows) {
    SCOPED_TRACE(shapeToString(r.shape) + shapeToString(r.strides));
    const Tensor t = base.as_strided(r.shape, r.strides);
    ASSERT_TRUE(t.defined());
    EXPECT_EQ(t.is_contiguous(), r.contiguous);
    EXPECT_EQ(hasGapsOrOverlaps(t), r.gaps);
  }
}

TEST(TensorTest, FillMinusOneDimResolvesOneEntry) {
  struct Row {
    std::vector<int64_t> shape;
    int64_t numel;
    std::vector<int64_t> expected;
    bool logs;
  };
  // The missing entry is the count divided by the product of the others: 12 / (2 * 2) = 3. With 10
  // elements and {-1, 3} it becomes 10 / 3 = 3, a shape of 9 elements, so a caller has to compare
  // the counts itself.
  const Row rows[] = {
      {{-1, 3}, 12, {4, 3}, false},
      {{2, -1, 2}, 12, {2, 3, 2}, false},
      {{-1}, 0, {0}, false},
      {{2, 3}, 7, {2, 3}, false},          // checking the count is the caller's task
      {{-1, 3}, 10, {3, 3}, false},        // truncating division
      {{}, 5, {}, false},
      {{-1, -1}, 4, {-1, -1}, true},
      {{-1, 0}, 0, {-1, 0}, false},        // nothing to infer beside a 0: no division
      {{0, -1, 5}, 0, {0, -1, 5}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(shapeToString(r.shape));
    zktest::LogCapture log;
    // The function edits its argument in place, so it works on a copy of the constant row.
    std::vector<int64_t> shape = r.shape;
    fillMinusOneDim(shape, r.numel);
    EXPECT_EQ(shape, r.expected);
    if (r.logs) {
      // Two unknowns cannot be told apart, so the shape stays as it was and the problem is only
      // logged.
      EXPECT_EQ(errors(log), std::vector<std::string>{"There are 2 or more '-1's in shape."});
    } else {
      EXPECT_TRUE(log.records().empty());
    }
  }
}

TEST(TensorTest, ShapeToStringJoinsValues) {
  EXPECT_EQ(shapeToString({}), "[]");
  EXPECT_EQ(shapeToString({7}), "[7]");
  EXPECT_EQ(shapeToString({2, -1, 0}), "[2, -1, 0]");
}

// What one stored element reads as, by dtype.
double readOne(const Tensor& t) {
  // The C++ type has to match the stored element width, hence one case per dtype.
  switch (t.dtype()) {
    case kU8: return values<uint8_t>(t)[0];
    case kI8: return values<int8_t>(t)[0];
    case kI16: return values<int16_t>(t)[0];
    case kI32: return values<int32_t>(t)[0];
    case kI64: return static_cast<double>(values<int64_t>(t)[0]);
    case kF32: return values<float>(t)[0];
    case kF64: return values<double>(t)[0];
    // Bools are read as raw bytes, so a stored 7 shows as 7 and is not folded to 1.
    case kBool: return values<uint8_t>(t)[0];
    // No table expects this value, so a tensor of an unlisted dtype fails the comparison.
    default: return -12345;
  }
}

TEST(ScalarTest, ScalarTensorsConvertByTheStoreTable) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct FromDouble {
    double value;
    ScalarType type;
    double expected;
  };
  // Fractions are cut towards zero and narrow integers keep the low bits: 300.7 becomes 300, then
  // 300 - 256 = 44. Values outside the int32 range, infinities and NaN give the smallest int32,
  // whose low bits are zero, so 3e9 as uint8 is 0. For int64 the limit is 2^63, so 3e9 survives
  // and 1e19 does not. NaN counts as true for a bool.
  const FromDouble fromDouble[] = {
      {300.7, kU8, 44},  {-1.5, kI8, -1},   {-1.0, kU8, 255},      {70000.9, kI16, 4464},
      {-2.9, kI32, -2},  {3e9, kI32, -2147483648.0},               {3e9, kU8, 0},
      {3e9, kI64, 3e9},  {1e19, kI64, -9223372036854775808.0},     {kNaN, kI64, -9223372036854775808.0},
      {kNaN, kI32, -2147483648.0}, {kInf, kI16, 0},                {-kInf, kU8, 0},
      {kNaN, kBool, 1},  {-0.0, kBool, 0},  {0.25, kBool, 1},      {0.1, kF32, static_cast<double>(0.1f)},
      {0.1, kF64, 0.1},  {1e40, kF32, kInf},
  };
  for (const FromDouble& r : fromDouble) {
    SCOPED_TRACE(std::to_string(r.value) + " as " + scalarTypeName(r.type));
    const Tensor t = scalarTensor(r.value, r.type);
    ASSERT_TRUE(t.defined());
    EXPECT_EQ(t.dim(), 0);
    EXPECT_EQ(t.numel(), 1);
    EXPECT_EQ(readOne(t), r.expected);
  }
  struct FromInt {
    int value;
    ScalarType type;
    double expected;
  };
  // 16777217 is 2^24 + 1, which float32 cannot hold, so it rounds to 16777216. An int stored as
  // bool is normalized: 2 becomes 1.
  const FromInt fromInt[] = {
      {-1, kI64, -1}, {-1, kU8, 255}, {300, kI8, 44}, {70000, kI16, 4464}, {2, kBool, 1}, {0, kBool, 0},
      {16777217, kF32, 16777216}, {-5, kF64, -5},
  };
  for (const FromInt& r : fromInt) {
    SCOPED_TRACE(std::to_string(r.value) + " as " + scalarTypeName(r.type));
    EXPECT_EQ(readOne(scalarTensor(r.value, r.type)), r.expected);
  }
  struct FromByte {
    uint8_t value;
    ScalarType type;
    double expected;
  };
  // A byte stored as bool is kept as it is, so 7 stays 7, unlike the int 2 above. Widening treats
  // the byte as unsigned, while int8 reinterprets 255 as -1.
  const FromByte fromByte[] = {
      {255, kI16, 255}, {255, kI8, -1}, {200, kI64, 200}, {7, kBool, 7}, {200, kF32, 200}, {1, kF64, 1},
  };
  for (const FromByte& r : fromByte) {
    SCOPED_TRACE(std::to_string(r.value) + " as " + scalarTypeName(r.type));
    EXPECT_EQ(readOne(scalarTensor(r.value, r.type)), r.expected);
  }
}

TEST(ScalarTest, DtypesWithoutElementsAreRefused) {
  zktest::LogCapture log;
  EXPECT_FALSE(scalarTensor(1.0, kUndefined).defined());
  EXPECT_FALSE(scalarTensor(1, TensorOptions()).defined());
  EXPECT_FALSE(scalarTensor(uint8_t{1}, kUndefined).defined());
  EXPECT_EQ(errors(log), std::vector<std::string>(3, "Invalid dtype"));
  // Clearing makes the next comparison count only the messages of the calls that follow.
  log.clear();
  // The double and int overloads are checked separately. An undefined tensor has no elements
  // either, yet it gets the dtype message, so the dtype is examined first.
  assignValue(Tensor(), 1.0);
  assignValue(Tensor(), 1);
  EXPECT_EQ(errors(log), std::vector<std::string>(2, "Invalid dtype"));
  log.clear();
  // No byte to write into an empty tensor.
  Tensor empty({0, 3}, kF32);
  assignValue(empty, 1.0);
  EXPECT_EQ(errors(log), std::vector<std::string>{"assignValue: The tensor has no elements."});
}

TEST(ScalarTest, AssignValueWritesTheFirstElementOfAView) {
  Tensor base = i32({2, 3}, {1, 2, 3, 4, 5, 6});
  const Tensor tr = base.transpose(0, 1);
  // The view begins at the same element as its base, so only the 1 changes, to 2.9 cut to 2. A
  // const handle does not protect the elements it shares.
  assignValue(tr, 2.9);
  EXPECT_EQ(values<int32_t>(base), (std::vector<int32_t>{2, 2, 3, 4, 5, 6}));
}

TEST(ItemTest, ReadsTheFirstElementConverted) {
  const Tensor f = scalarTensor(-2.7, kF32);
  // Conversion cuts towards zero: -2.7 gives -2, where rounding down would give -3.
  EXPECT_EQ(f.item<int>(), -2);
  EXPECT_EQ(f.item<int64_t>(), -2);
  EXPECT_FLOAT_EQ(f.item<float>(), -2.7f);
  const Tensor big = scalarTensor(3e9, kF32);
  EXPECT_EQ(big.item<int64_t>(), 3000000000LL);
  // 3e9 is above the largest int, 2147483647, and gives the smallest int, as NaN does for int64
  // below.
  EXPECT_EQ(big.item<int>(), std::numeric_limits<int>::min());
  const Tensor nan = scalarTensor(std::nan(""), kF32);
  EXPECT_EQ(nan.item<int64_t>(), std::numeric_limits<int64_t>::min());
  const Tensor b = scalarTensor(uint8_t{1}, kBool);
  EXPECT_EQ(b.item<int>(), 1);
  EXPECT_EQ(b.item<float>(), 1.0f);
  // 4294967297 is 2^32 + 1, so its low half is 1.
  const Tensor l = i64({2}, {4294967297LL, 0});
  EXPECT_EQ(l.item<int64_t>(), 4294967297LL);
  EXPECT_EQ(l.item<int>(), 1);  // low 32 bits
  EXPECT_EQ(i64({1}, {(1LL << 24) + 1}).item<float>(), 16777216.0f);
  // The first element in index order of a reversed view is the last stored.
  Tensor v = i64({3}, {7, 8, 9});
  EXPECT_EQ(v.as_strided({1}, {-8}).item<int64_t>(), 7);
}

// Two different refusals both return zero, and only the log tells them from a stored zero. The
// undefined tensor gets the dtype message although it is also empty, so the dtype decides first.
TEST(ItemTest, OtherDtypesAndEmptyTensorsGiveZero) {
  zktest::LogCapture log;
  EXPECT_EQ(i32({1}, {5}).item<int>(), 0);
  EXPECT_EQ(scalarTensor(1.0, kF64).item<float>(), 0.0f);
  EXPECT_EQ(Tensor().item<int64_t>(), 0);
  EXPECT_EQ(errors(log), std::vector<std::string>(3, "Not yet implemented."));
  log.clear();
  EXPECT_EQ(Tensor({0}, kF32).item<float>(), 0.0f);
  EXPECT_EQ(Tensor({2, 0}, kI64).item<int64_t>(), 0);
  EXPECT_EQ(errors(log), std::vector<std::string>(2, "item: The tensor has no elements."));
}

TEST(TensorRefusalTest, BadDtypesAndShapesGiveTheUndefinedTensor) {
  // The external rows need an address that is not null; it outlives the table, whose lambdas hold
  // it by reference.
  int64_t dummy = 0;
  struct Row {
    const char* what;
    // Construction is deferred in a function so that it runs inside the row's LogCapture; tensors
    // built in the table would log before the capture exists.
    std::function<Tensor()> make;
    std::string message;
  };
  // Two limits are covered: 2^32 * 2^32 = 2^64 overflows the element count, while 2^61 int64
  // elements are countable but need 2^61 * 8 = 2^64 bytes.
  const Row rows[] = {
      {"undefined dtype", [] { return Tensor({2}, kUndefined); }, "Invalid dtype"},
      {"no dtype", [] { return Tensor({2}, TensorOptions()); }, "Invalid dtype"},
      {"external, no dtype", [&] { return Tensor(&dummy, {1}, TensorOptions()); }, "Invalid dtype"},
      {"negative size", [] { return Tensor({2, -3}, kF32); }, "Invalid shape [2, -3] for a tensor of float32"},
      {"count overflow", [] { return Tensor({1LL << 32, 1LL << 32}, kU8); },
       "Invalid shape [4294967296, 4294967296] for a tensor of uint8"},
      {"byte overflow", [] { return Tensor({1LL << 61}, kI64); },
       "Invalid shape [2305843009213693952] for a tensor of int64"},
      {"external, negative", [&] { return Tensor(&dummy, {-1}, kI64); }, "Invalid shape [-1] for a tensor of int64"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    zktest::LogCapture log;
    const Tensor t = r.make();
    EXPECT_FALSE(t.defined());
    EXPECT_EQ(t.data_ptr(), nullptr);
    EXPECT_EQ(errors(log), std::vector<std::string>{r.message});
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].function, "Tensor");
  }
}

TEST(TensorRefusalTest, FailedAllocationGivesTheUndefinedTensor) {
  zktest::LogCapture log;
  // 2^62 bytes: representable, but more than any machine has.
  const Tensor t({1LL << 59}, kI64);
  EXPECT_FALSE(t.defined());
  EXPECT_EQ(t.data_ptr(), nullptr);
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].message, "Failed to allocate memory of bytesize: 4611686018427387904");
  // A failed allocation is reported from "TensorData", while a refused shape is reported from
  // "Tensor", so the shape passed the constructor's checks first.
  EXPECT_EQ(log.records()[0].function, "TensorData");
  // Writes into it are refused instead of going through a null pointer.
  log.clear();
  Tensor copy = t;
  copy.fill_(1.0);
  EXPECT_EQ(log.count(err), 1u);
}

}  // namespace
