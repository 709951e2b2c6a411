// Element-type conversion: the full conversion table, its agreement with
// scalar stores, every layout of source and the refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "kestrel/free_functions.h"
#include "kestrel_test_util.h"

namespace {

using namespace kt;

// Runs Tensor::to over pairs of dtypes and checks the results by value, by bytes and by layout.
// Table cases go through one path: make1 writes the source bytes, to() converts them and read1
// turns the result back into a Num that is compared with the expected one. Other tests hold the
// conversion against a scalar stored directly in the target dtype, feed it transposed, expanded,
// reversed, 0-dim and empty sources, and check when the storage is shared. The last one captures
// the log to check the messages of refused conversions.
constexpr ScalarType kAll[] = {kU8, kI8, kI16, kI32, kI64, kF32, kF64, kBool};

// A number either integral or floating, as a source value or an expected one.
struct Num {
  // Selects the member that counts; the other one is zero. Integers are kept apart from d because
  // a double can't hold values such as 2^53 + 1, which the table needs exactly.
  bool isFloat;
  int64_t i;
  double d;
};
Num I(int64_t v) { return {false, v, 0}; }
Num F(double v) { return {true, 0, v}; }

bool isFloatType(ScalarType t) { return t == kF32 || t == kF64; }

// A one-element tensor of dtype t whose stored value is v.
Tensor make1(ScalarType t, Num v) {
  // The kind of v must suit t: a floating dtype reads v.d and the others v.i, so a mismatch would
  // quietly store 0. A bool is written as a raw byte, which lets the table store 2 in one.
  Tensor out({1}, t);
  char* p = out.data_ptr<char>();
  // Copies as many bytes as the argument's type has, so the cast in each case below must have the
  // width of the dtype's element.
  auto put = [p](auto x) { std::memcpy(p, &x, sizeof x); };
  switch (t) {
    case kU8: case kBool: put(static_cast<uint8_t>(v.i)); break;
    case kI8: put(static_cast<int8_t>(v.i)); break;
    case kI16: put(static_cast<int16_t>(v.i)); break;
    case kI32: put(static_cast<int32_t>(v.i)); break;
    case kI64: put(v.i); break;
    case kF32: put(static_cast<float>(v.d)); break;
    case kF64: put(v.d); break;
    default: break;
  }
  return out;
}

Num read1(const Tensor& t) {
  // Only element 0 is read. A dtype without a case yields the integral -999, which no row of the
  // table expects.
  switch (t.dtype()) {
    case kU8: case kBool: return I(values<uint8_t>(t)[0]);
    case kI8: return I(values<int8_t>(t)[0]);
    case kI16: return I(values<int16_t>(t)[0]);
    case kI32: return I(values<int32_t>(t)[0]);
    case kI64: return I(values<int64_t>(t)[0]);
    case kF32: return F(values<float>(t)[0]);
    case kF64: return F(values<double>(t)[0]);
    default: return I(-999);
  }
}

std::string describe(Num v) { return v.isFloat ? std::to_string(v.d) : std::to_string(v.i); }

TEST(ConvertTest, FollowsTheConversionTable) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The expected result of a 32-bit truncation for NaN and for values out of range. Its low 8 and
  // 16 bits are zero, which is why NaN to uint8 and -infinity to int16 are expected to give 0.
  constexpr int64_t kI32Min = std::numeric_limits<int32_t>::min();
  constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
  struct Row {
    ScalarType from;
    Num value;
    ScalarType to;
    Num expected;
  };
  // For example, 300.5 truncates to 300 = 256 + 44 and leaves 44 in uint8, and -200.9 becomes
  // -200, whose low byte is 56. The range is judged after truncation: 2147483647.9 still fits
  // int32, 2147483648.0 does not. Of the ties, 2^24 + 1 goes down to 16777216 and 2^24 + 3 up to
  // 16777220, the neighbours with an even mantissa.
  const Row rows[] = {
      // truncated via 32 bits, then low bits
      {kF32, F(2.7), kI32, I(2)},
      {kF32, F(-2.7), kI32, I(-2)},
      {kF32, F(300.5), kU8, I(44)},
      {kF32, F(-1.0), kU8, I(255)},
      {kF32, F(3.0e9), kU8, I(0)},
      {kF32, F(kNaN), kI32, I(kI32Min)},
      {kF32, F(kNaN), kU8, I(0)},
      {kF32, F(kInf), kI8, I(0)},
      {kF32, F(-200.9), kI8, I(56)},
      {kF64, F(65535.5), kI16, I(-1)},
      {kF64, F(2147483647.9), kI32, I(2147483647)},
      {kF64, F(-2147483648.9), kI32, I(kI32Min)},
      {kF64, F(2147483648.0), kI32, I(kI32Min)},
      {kF64, F(-2147483649.0), kI32, I(kI32Min)},
      {kF64, F(-kInf), kI32, I(kI32Min)},
      {kF64, F(-kInf), kI16, I(0)},
      // truncated via 64 bits
      {kF32, F(3.0e9), kI64, I(3000000000LL)},
      {kF32, F(kNaN), kI64, I(kI64Min)},
      {kF64, F(9.3e18), kI64, I(kI64Min)},
      {kF64, F(-9223372036854775808.0), kI64, I(kI64Min)},
      {kF64, F(9223372036854774784.0), kI64, I(9223372036854774784LL)},
      {kF64, F(kInf), kI64, I(kI64Min)},
      {kF64, F(-1.5), kI64, I(-1)},
      // rounded
      {kI32, I((1 << 24) + 1), kF32, F(16777216.0)},
      {kI32, I((1 << 24) + 3), kF32, F(16777220.0)},  // tie to even
      {kI64, I((1LL << 53) + 1), kF64, F(9007199254740992.0)},
      {kI64, I((1LL << 62) + 1), kF32, F(4611686018427387904.0)},
      {kF64, F(1e40), kF32, F(kInf)},
      {kF64, F(-1e40), kF32, F(-kInf)},
      {kF64, F(0.1), kF32, F(static_cast<double>(0.1f))},
      {kF64, F(1e-40), kF32, F(static_cast<double>(static_cast<float>(1e-40)))},  // subnormal
      {kF64, F(-1e-50), kF32, F(-0.0)},
      {kF64, F(3.40282356e38), kF32, F(static_cast<double>(std::numeric_limits<float>::max()))},
      {kF64, F(3.4028235677973366e38), kF32, F(kInf)},  // the midpoint rounds to even: overflow
      {kF64, F(kNaN), kF32, F(kNaN)},
      // exact
      {kF32, F(0.1), kF64, F(static_cast<double>(0.1f))},
      {kU8, I(255), kF32, F(255)},
      {kI16, I(-32768), kF64, F(-32768)},
      {kI32, I(-2147483647), kF64, F(-2147483647)},
      // low bits, extension
      {kU8, I(200), kI8, I(-56)},
      {kI8, I(-1), kU8, I(255)},
      {kI8, I(-1), kI32, I(-1)},
      {kI8, I(-5), kI16, I(-5)},
      {kU8, I(200), kI16, I(200)},
      {kU8, I(200), kI64, I(200)},
      {kI16, I(-1), kU8, I(255)},
      {kI16, I(-300), kI8, I(-44)},
      {kI32, I(70000), kI16, I(4464)},
      {kI64, I(4294967297LL), kI32, I(1)},
      {kI64, I(-1), kU8, I(255)},
      {kI64, I((1LL << 40) + 3), kI16, I(3)},
      // non-zero
      {kI32, I(2), kBool, I(1)},
      {kI64, I(1LL << 40), kBool, I(1)},
      {kU8, I(0), kBool, I(0)},
      {kF32, F(kNaN), kBool, I(1)},
      {kF32, F(-0.0), kBool, I(0)},
      {kF64, F(1e-300), kBool, I(1)},
      // byte
      {kBool, I(1), kF64, F(1.0)},
      {kBool, I(0), kF32, F(0.0)},
      {kBool, I(1), kI8, I(1)},
      {kBool, I(2), kI32, I(2)},
      {kBool, I(1), kI64, I(1)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(scalarTypeName(r.from)) + " " + describe(r.value) + " to " + scalarTypeName(r.to));
    const Tensor out = make1(r.from, r.value).to(r.to);
    // A fatal check, since read1 below needs a defined tensor; it ends the whole test, so the
    // later rows are not tried.
    ASSERT_TRUE(out.defined());
    ASSERT_EQ(out.dtype(), r.to);
    const Num got = read1(out);
    // Must hold before the values are compared, as the member for the other kind is just zero.
    ASSERT_EQ(got.isFloat, r.expected.isFloat);
    if (!got.isFloat) {
      EXPECT_EQ(got.i, r.expected.i);
    } else if (std::isnan(r.expected.d)) {
      // NaN is unequal to itself, so equality can't be used here.
      EXPECT_TRUE(std::isnan(got.d));
    } else {
      EXPECT_EQ(got.d, r.expected.d);
      // Equality takes -0.0 and 0.0 as the same; the sign bit tells them apart, as the row for
      // -1e-50 needs.
      EXPECT_EQ(std::signbit(got.d), std::signbit(r.expected.d));
    }
  }
}

TEST(ConvertTest, EveryPairKeepsSmallValues) {
  // 0, 1, 2 and 5 exist in every dtype; bool keeps only whether non-zero.
  const std::vector<int64_t> small{0, 1, 2, 5};
  for (ScalarType from : kAll) {
    Tensor src({4}, from);
    for (size_t i = 0; i < small.size(); ++i) {
      // A bool source holds only 0 and 1, so 5 is stored as 1 and is expected back as 1 in every
      // target.
      const int64_t v = from == kBool ? small[i] != 0 : small[i];
      const Tensor one = make1(from, isFloatType(from) ? F(static_cast<double>(v)) : I(v));
      std::memcpy(src.data_ptr<char>() + i * src.itemsize(), one.data_ptr(), src.itemsize());
    }
    for (ScalarType to : kAll) {
      // The same dtype gives a tensor that shares storage, which would fail the check below.
      if (from == to) continue;
      SCOPED_TRACE(std::string(scalarTypeName(from)) + " to " + scalarTypeName(to));
      const Tensor out = src.to(to);
      ASSERT_TRUE(out.defined());
      EXPECT_FALSE(sharesStorage(out, src));
      EXPECT_TRUE(out.is_contiguous());
      for (size_t i = 0; i < small.size(); ++i) {
        const int64_t want = (to == kBool || from == kBool) ? (small[i] != 0) : small[i];
        // Wraps the bytes of element i as a one-element tensor for read1. The offset is right only
        // because the result is contiguous.
        const Num got = read1(Tensor(out.data_ptr<char>() + i * out.itemsize(), {1}, to));
        EXPECT_EQ(got.isFloat ? static_cast<int64_t>(got.d) : got.i, want) << "element " << i;
      }
    }
  }
}

TEST(ConvertTest, AgreesWithScalarStores) {
  // Includes values beyond int32, int64 and float32, a float32 subnormal, and 16777217, which
  // float32 must round.
  const double probes[] = {0.0,   -0.0,  0.1,   -2.5,   300.7,   -1.0,   127.5,  255.9,   65535.5, 70000.9,
                           3e9,   -3e9,  1e19,  -1e19,  1e40,    -1e-45, 16777217.0,
                           std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()};
  for (double v : probes) {
    for (ScalarType to : kAll) {
      // A float64 source to float64 would convert nothing.
      if (to == kF64) continue;
      SCOPED_TRACE(std::to_string(v) + " to " + scalarTypeName(to));
      const Tensor stored = scalarTensor(v, to);
      const Tensor converted = scalarTensor(v, kF64).to(to);
      ASSERT_TRUE(converted.defined());
      EXPECT_EQ(converted.dim(), 0);
      // Compares bits, so that NaN matches itself and the two zeros differ.
      EXPECT_EQ(std::memcmp(stored.data_ptr(), converted.data_ptr(), stored.itemsize()), 0);
    }
  }
}

TEST(ConvertTest, SameOrNoDtypeGivesAShallowCopy) {
  Tensor t = f32({2, 3}, {1, 2, 3, 4, 5, 6});
  const Tensor tr = t.transpose(0, 1);
  for (const TensorOptions& o : {TensorOptions(kF32), TensorOptions()}) {
    Tensor same = tr.to(o);
    EXPECT_TRUE(sharesStorage(same, t));
    // Strides are in bytes: the base has {12, 4}, and the transpose swaps them.
    EXPECT_EQ(vec(same.strides()), (std::vector<int64_t>{4, 12}));  // not made contiguous
    same.fill_(9);
    EXPECT_EQ(values<float>(t), std::vector<float>(6, 9));
    // Clears the nines, so that the second pass can't succeed on what the first one wrote.
    t.fill_(1);
  }
  // Between two undefined dtypes as well.
  EXPECT_FALSE(Tensor().to(kUndefined).defined());
}

TEST(ConvertTest, ReadsEveryLayoutInIndexOrder) {
  const Tensor base = i32({2, 3}, {1, 2, 3, 4, 5, 6});
  const Tensor tr = base.transpose(0, 1).to(kF32);
  EXPECT_EQ(vec(tr.sizes()), (std::vector<int64_t>{3, 2}));
  EXPECT_TRUE(tr.is_contiguous());
  EXPECT_EQ(values<float>(tr), (std::vector<float>{1, 4, 2, 5, 3, 6}));

  const Tensor expanded = i32({3, 1}, {1, 2, 3}).expand({3, 4}).to(kI64);
  // The four columns of a row are written out in full, 4 * 8 = 32 bytes, although the source
  // repeats one element.
  EXPECT_EQ(vec(expanded.strides()), (std::vector<int64_t>{32, 8}));
  EXPECT_EQ(values<int64_t>(expanded), (std::vector<int64_t>{1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}));

  // Starts at the last element and steps back by 12 and 4 bytes. Index [1, 2] lands on element 5 -
  // 3 - 2 = 0, so the view stays inside base.
  const Tensor reversed = Tensor(base.data_ptr<int32_t>() + 5, {1}, kI32).as_strided({2, 3}, {-12, -4}).to(kF64);
  EXPECT_EQ(values<double>(reversed), (std::vector<double>{6, 5, 4, 3, 2, 1}));

  // Truncation goes toward zero, so -7.9 gives -7 and not -8.
  const Tensor zeroDim = scalarTensor(-7.9, kF64).to(kI64);
  EXPECT_EQ(zeroDim.dim(), 0);
  EXPECT_EQ(values<int64_t>(zeroDim), std::vector<int64_t>{-7});

  // Having no elements is no refusal: the result is defined and has the new dtype and the old
  // sizes.
  const Tensor empty = Tensor({0, 3}, kF32).to(kU8);
  ASSERT_TRUE(empty.defined());
  EXPECT_EQ(empty.dtype(), kU8);
  EXPECT_EQ(vec(empty.sizes()), (std::vector<int64_t>{0, 3}));
}

TEST(ConvertTest, UndefinedOnEitherSideIsRefused) {
  zktest::LogCapture log;
  EXPECT_FALSE(Tensor().to(kF32).defined());
  EXPECT_FALSE(f32({1}, {1}).to(kUndefined).defined());
  // The messages are compared in the order of the two calls above.
  EXPECT_EQ(errors(log), (std::vector<std::string>{"to: Cannot convert from undefined to float32.",
                                                    "to: Cannot convert from float32 to undefined."}));
}

}  // namespace
