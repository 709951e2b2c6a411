// The text form of a tensor.

#include <gtest/gtest.h>

#include <limits>

#include "kestrel/free_functions.h"
#include "kestrel_test_util.h"

namespace {

using namespace kt;

// Compares the printed form of tensors with exact strings, including brackets, line breaks and
// indentation. The first test walks a table of shapes and dtypes, the second adds the optional
// header line, and the third prints floats at the edges of their range. Expected texts are in
// index order, so a view prints by its own shape and strides and not by the order in memory.
TEST(TextTest, PrintsNestedRows) {
  Tensor b({3}, kBool);
  // A bool element is one byte, so the test writes raw bytes, including one other than 0 and 1.
  b.data_ptr<uint8_t>()[0] = 1;
  b.data_ptr<uint8_t>()[1] = 0;
  b.data_ptr<uint8_t>()[2] = 5;  // any non-zero byte is true
  struct Row {
    const char* name;
    Tensor t;
    std::string text;
  };
  // A continued line is indented by the 7 characters of "tensor(" plus one for each bracket still
  // open: 8 spaces for a 2-D row, 9 for an inner 3-D row. Floats show four decimals. A float64
  // passes through float32, so 16777217 prints as 16777216.0000.
  const Row rows[] = {
      {"2 x 3 float32", f32({2, 3}, {1, 2, 3, 4, 5, 6}),
       "tensor([[1.0000, 2.0000, 3.0000],\n        [4.0000, 5.0000, 6.0000]])"},
      {"2 x 2 x 2 int64", i64({2, 2, 2}, {0, 1, 2, 3, 4, 5, 6, 7}),
       "tensor([[[0, 1],\n         [2, 3]],\n        [[4, 5],\n         [6, 7]]])"},
      {"0-dim", scalarTensor(2.5, kF32), "tensor(2.5000)"},
      {"bool", b, "tensor([true, false, true])"},
      {"[0, 3]", Tensor({0, 3}, kF32), "tensor([])"},
      {"undefined", Tensor(), "tensor(undefined)"},
      {"transposed view in index order", i32({2, 3}, {1, 2, 3, 4, 5, 6}).transpose(0, 1),
       "tensor([[1, 4],\n        [2, 5],\n        [3, 6]])"},
      {"float64 rounded to float32 first", makeTensor<double>({2}, kF64, std::vector<double>{0.1, 16777217.0}),
       "tensor([0.1000, 16777216.0000])"},
      {"uint8 200", makeTensor<uint8_t>({1}, kU8, std::vector<int>{200}), "tensor([200])"},
      {"int8 of the same byte", makeTensor<int8_t>({1}, kI8, std::vector<int>{-56}), "tensor([-56])"},
      {"int16 and int32", makeTensor<int16_t>({2}, kI16, std::vector<int>{-32768, 7}), "tensor([-32768, 7])"},
      {"int64 extremes", i64({2}, {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}),
       "tensor([-9223372036854775808, 9223372036854775807])"},
      {"negative floats", f32({1, 2}, {-0.5f, -1234.56789f}), "tensor([[-0.5000, -1234.5679]])"},
      {"broadcast view", f32({2, 1}, {1, 2}).expand({2, 2}), "tensor([[1.0000, 1.0000],\n        [2.0000, 2.0000]])"},
      {"column", i32({3, 1}, {1, 2, 3}), "tensor([[1],\n        [2],\n        [3]])"},
      {"one element in 3-D", i32({1, 1, 1}, {9}), "tensor([[[9]]])"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    zktest::LogCapture log;
    EXPECT_EQ(r.t.toString(), r.text);
    // Printing must log nothing, even for the empty and undefined rows.
    EXPECT_TRUE(log.records().empty());
  }
}

TEST(TextTest, HeaderLineShowsShapeStridesAndOptions) {
  EXPECT_EQ(f32({2, 3}, {1, 2, 3, 4, 5, 6}).toString(true),
            "shape (2, 3), strides (12, 4), TensorOptions(dtype=float32)\n"
            "tensor([[1.0000, 2.0000, 3.0000],\n        [4.0000, 5.0000, 6.0000]])");
  // The header shows dtype=undefined, not none: the tensor's options hold a dtype, and its value
  // is kUndefined.
  EXPECT_EQ(Tensor().toString(true), "shape (0), strides (), TensorOptions(dtype=undefined)\ntensor(undefined)");
  EXPECT_EQ(scalarTensor(int{3}, kI64).toString(true), "shape (), strides (), TensorOptions(dtype=int64)\ntensor(3)");
  // The first 34 characters end just inside the options text, enough to show the swapped strides.
  EXPECT_EQ(i32({2, 3}, {1, 2, 3, 4, 5, 6}).transpose(0, 1).toString(true).substr(0, 34),
            "shape (3, 2), strides (4, 12), Ten");
}

TEST(TextTest, LargeFloatsPrintInFull) {
  // The widest "%.4f" of a float takes 46 characters.
  const float big = std::numeric_limits<float>::max();
  const std::string text = f32({2}, {-big, 1e30f}).toString();
  // 1e30f is the float nearest to 10^30, and its exact value is printed, hence the digits after
  // the leading zeros.
  EXPECT_EQ(text,
            "tensor([-340282346638528859811704183484516925440.0000, "
            "1000000015047466219876688855040.0000])");
  const std::string inf = f32({2}, {std::numeric_limits<float>::infinity(), std::nanf("")}).toString();
  EXPECT_EQ(inf, "tensor([inf, nan])");
  // A float64 beyond the float range prints as the rounded infinity.
  EXPECT_EQ(makeTensor<double>({1}, kF64, std::vector<double>{1e300}).toString(), "tensor([inf])");
}

}  // namespace
