/*
 * Checks how a layer descriptor run on the host CPU chooses its operation from its type string,
 * gathers its operands and reports what it cannot run. The dispatch tests build an OpDesc with
 * hostOp, set attributes or constants where needed and pass it to run with the input tensors, then
 * check the output, the status or the log. The remaining tests mainly call prepareInputs2 and
 * prepareInputs3 directly, the collectors that merge inputs with constants for operators such as
 * And, Where and Range. Where an operand must be handed on as it is, data pointers are compared,
 * so a copy with equal values would fail.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "cpu_ops_fixture.h"
#include "log_capture.h"

namespace {

using namespace cpuops_test;
using spdlog::level::err;

// One row of the table below: setup is applied to a descriptor of the given type, which then runs
// on inputs. Expected values are listed flat with the last axis fastest, and shape says how they
// are arranged.
struct SingleCall {
  std::string type;
  std::function<void(OpDesc&)> setup;
  std::vector<Tensor> inputs;
  // Doubles whatever the output type is: booleans are listed as 0 and 1, ArgMax indices as whole
  // numbers.
  std::vector<double> expected;
  std::vector<int64_t> shape;
  // Checked on its own, since the doubles in expected cannot tell an index or a boolean from a
  // float of the same value.
  kestrel::ScalarType dtype;
};

// For rows that need no attributes. The loop calls setup unconditionally, and calling an empty
// std::function would throw std::bad_function_call.
void none(OpDesc&) {}

// Entries that are one call on the tensor library, each with one input set
// that shows it picks the right call, operand order and attribute.
TEST(CpuDispatch, SingleCallEntriesComputeTheirOperation) {
  // The operands share the value 2 in the middle, so comparisons meet equal and unequal elements:
  // Less gives 1, 0, 1 and Equal gives 0, 1, 0. No element of a exceeds its partner in b, so
  // Greater gives zeros here and the rows with a constant 2 supply its non-zero results.
  const Tensor a = f32({-1, 2, 3}, {3});
  const Tensor b = f32({2, 2, 4}, {3});
  // Values are picked so that a wrong order or attribute changes the result. DivConstant with 8
  // gives 8 / 2 = 4 when the constant comes first and 2 / 8 = 0.25 when it does not. Mod of -7 by
  // 3 gives -1 with fmod 1, the dividend's sign, and 2 with fmod 0, the divisor's sign. ArgMax of
  // the rows (1, 5, 2) and (7, 0, 3) gives 1, 0 along axis 1 and 1, 0, 1 along axis 0.
  const std::vector<SingleCall> cases = {
      {"Relu", none, {a}, {0, 2, 3}, {3}, kestrel::kF32},
      {"input", none, {a}, {-1, 2, 3}, {3}, kestrel::kF32},
      {"Output", none, {a}, {-1, 2, 3}, {3}, kestrel::kF32},
      {"Erf", none, {f32({0, 1})}, {0, std::erf(1.0)}, {2}, kestrel::kF32},
      {"HardSwish", none, {f32({-4, 0, 1, 4})}, {0, 0, 2.0 / 3.0, 4}, {4}, kestrel::kF32},
      {"Sigmoid", none, {f32({0})}, {0.5}, {1}, kestrel::kF32},
      {"Tanh", none, {f32({0, 100})}, {0, 1}, {2}, kestrel::kF32},
      {"Softplus", none, {f32({0})}, {std::log(2.0)}, {1}, kestrel::kF32},
      {"Pow", [](OpDesc& op) { op.pow = f32({2}); }, {b}, {4, 4, 16}, {3}, kestrel::kF32},
      {"Concatenate", [](OpDesc& op) { op.axis = -1; }, {f32({1, 2}, {1, 2}), f32({3}, {1, 1})}, {1, 2, 3}, {1, 3},
       kestrel::kF32},
      {"AddingConstant", [](OpDesc& op) { op.constant = f32({10}); }, {a}, {9, 12, 13}, {3}, kestrel::kF32},
      {"MultiplyConstant", [](OpDesc& op) { op.constant = f32({2}); }, {a}, {-2, 4, 6}, {3}, kestrel::kF32},
      {"DivConstant", [](OpDesc& op) { op.constant = f32({8}); op.is_const_first = true; }, {f32({2, 4})}, {4, 2},
       {2}, kestrel::kF32},
      {"DivConstant", [](OpDesc& op) { op.constant = f32({8}); }, {f32({2, 4})}, {0.25, 0.5}, {2}, kestrel::kF32},
      {"SubConstant", [](OpDesc& op) { op.constant = f32({1}); op.is_const_first = true; }, {a}, {2, -1, -2}, {3},
       kestrel::kF32},
      {"SubConstant", [](OpDesc& op) { op.constant = f32({1}); }, {a}, {-2, 1, 2}, {3}, kestrel::kF32},
      {"InputConstant", [](OpDesc& op) { op.constant = f32({5, 6}); }, {}, {5, 6}, {2}, kestrel::kF32},
      {"inputConstant", [](OpDesc& op) { op.constant = f32({5, 6}); }, {}, {5, 6}, {2}, kestrel::kF32},
      {"Softmax", [](OpDesc& op) { op.axis = -1; }, {f32({0, std::log(3.0f)})}, {0.25, 0.75}, {2}, kestrel::kF32},
      {"ArgMax", [](OpDesc& op) { op.axis = 1; op.keepdims = true; }, {f32({1, 5, 2, 7, 0, 3}, {2, 3})}, {1, 0},
       {2, 1}, kestrel::kI64},
      {"ArgMax", [](OpDesc& op) { op.axis = 0; }, {f32({1, 5, 2, 7, 0, 3}, {2, 3})}, {1, 0, 1}, {3}, kestrel::kI64},
      {"Sqrt", none, {f32({4, 9})}, {2, 3}, {2}, kestrel::kF32},
      // The two-input arithmetic broadcasts from the right.
      {"Div", none, {f32({1, 2}, {2, 1}), b}, {0.5, 0.5, 0.25, 1, 1, 0.5}, {2, 3}, kestrel::kF32},
      {"Adding", none, {f32({1, 2}, {2, 1}), b}, {3, 3, 5, 4, 4, 6}, {2, 3}, kestrel::kF32},
      {"Sub", none, {a, b}, {-3, 0, -1}, {3}, kestrel::kF32},
      {"Multiply", none, {a, b}, {-2, 4, 12}, {3}, kestrel::kF32},
      {"MatMul", none, {f32({1, 2, 3, 4}, {2, 2}), f32({1, 1}, {2})}, {3, 7}, {2}, kestrel::kF32},
      {"Exp", none, {f32({0, 1})}, {1, std::exp(1.0)}, {2}, kestrel::kF32},
      {"Log", none, {f32({1, std::exp(2.0f)})}, {0, 2}, {2}, kestrel::kF32},
      {"And", none, {boolean({1, 1, 0}, {3}), boolean({1, 0, 0}, {3})}, {1, 0, 0}, {3}, kestrel::kBool},
      {"Or", none, {boolean({1, 1, 0}, {3}), boolean({1, 0, 0}, {3})}, {1, 1, 0}, {3}, kestrel::kBool},
      {"Xor", none, {boolean({1, 1, 0}, {3}), boolean({1, 0, 0}, {3})}, {0, 1, 0}, {3}, kestrel::kBool},
      {"Less", none, {a, b}, {1, 0, 1}, {3}, kestrel::kBool},
      {"Equal", none, {a, b}, {0, 1, 0}, {3}, kestrel::kBool},
      {"Greater", none, {a, b}, {0, 0, 0}, {3}, kestrel::kBool},
      // With one input the constant takes the second place, or the first.
      {"Greater", [](OpDesc& op) { op.constant = f32({2}); }, {a}, {0, 0, 1}, {3}, kestrel::kBool},
      {"Greater", [](OpDesc& op) { op.constant = f32({2}); op.is_const_first = true; }, {a}, {1, 0, 0}, {3},
       kestrel::kBool},
      {"Mod", [](OpDesc& op) { op.fmod = 1; }, {f32({-7}), f32({3})}, {-1}, {1}, kestrel::kF32},
      {"Mod", [](OpDesc& op) { op.fmod = 0; }, {f32({-7}), f32({3})}, {2}, {1}, kestrel::kF32},
      {"Abs", none, {a}, {1, 2, 3}, {3}, kestrel::kF32},
      {"Not", none, {boolean({1, 0}, {2})}, {0, 1}, {2}, kestrel::kBool},
      {"Cast", [](OpDesc& op) { op.data_type = kestrel::kI32; }, {f32({1.9f, -2.5f})}, {1, -2}, {2}, kestrel::kI32},
      {"Cast", [](OpDesc& op) { op.data_type = kestrel::kBool; }, {f32({0, 3})}, {0, 1}, {2}, kestrel::kBool},
      {"Where", none, {boolean({1, 0, 1}, {3}), a, b}, {-1, 2, 3}, {3}, kestrel::kF32},
      {"Clip", [](OpDesc& op) { op.clip_min_value = 0; op.clip_max_value = 6; }, {f32({-1, 3, 7})}, {0, 3, 6}, {3},
       kestrel::kF32},
      // The initial bounds are the whole float range.
      {"Clip", none, {f32({-1e30f, 1e30f})}, {-1e30f, 1e30f}, {2}, kestrel::kF32},
  };
  for (const SingleCall& c : cases) {
    SCOPED_TRACE(c.type);
    // A new descriptor per row keeps attributes such as axis or is_const_first from carrying over
    // to the next row.
    OpDesc op = hostOp(c.type);
    c.setup(op);
    const Tensor out = run(op, c.inputs);
    EXPECT_EQ(out.dtype(), c.dtype);
    // Values alone would not show a dropped axis: ArgMax with keepdims must give shape 2 x 1, not
    // 2 with the same two indices.
    EXPECT_EQ(shapeOf(out), c.shape);
    // The tolerance leaves room for float32 rounding, as with the 2/3 expected of HardSwish at 1.
    expectNear(out, c.expected, 1e-6);
  }
}

TEST(CpuDispatch, InputAndConstantsAreHandedOnWithoutACopy) {
  const Tensor x = f32({1, 2, 3});
  const Tensor out = run(hostOp("Input"), {x});
  EXPECT_EQ(out.data_ptr(), x.data_ptr());

  // A named descriptor, because its constant is read again after the run to compare the pointers.
  OpDesc op = hostOp("InputConstant");
  op.constant = f32({4});
  EXPECT_EQ(run(op, {}).data_ptr(), op.constant.data_ptr());
}

// A constant condition is stored as float32 like every constant; it selects
// by being non-zero.
TEST(CpuDispatch, WhereTakesAConstantConditionAsNonZero) {
  OpDesc op = hostOp("Where");
  // The 2 separates a test for non-zero from a test for one: elements 0 and 2 come from the first
  // input and element 1 from the second, giving 1, -2, 3.
  op.constant = f32({1, 0, 2});
  // Puts the constant in the condition's place; the two inputs then fill the second and third
  // places in order.
  op.is_const_first = true;
  const Tensor out = run(op, {f32({1, 2, 3}), f32({-1, -2, -3})});
  expectNear(out, {1, -2, 3});
  // The descriptor's own constant stays what it was.
  EXPECT_EQ(op.constant.dtype(), kestrel::kF32);
}

// Layer types are matched exactly here, while the descriptor reads them in
// any letter case: a type that differs in case, or one the descriptor
// reads but the host does not run, is not implemented.
TEST(CpuDispatch, UnknownOrMiscasedTypesAreNotImplemented) {
  // Spellings are accepted one by one: input and Input both run, as do InputConstant and
  // inputConstant, while output, inputconstant and Input with a trailing space are refused.
  for (const char* type : {"inputconstant", "softmax", "SOFTMAX", "GridSample", "gridsample", "nms", "NMS",
                           "NonMaxSuppression", "GemmConstant", "output", "Input ", ""}) {
    SCOPED_TRACE(type);
    // One capture per type, so a message logged for an earlier type cannot satisfy the check.
    zktest::LogCapture logs;
    const Tensor out = run(hostOp(type), {f32({1})}, StatusCode::NotImplemented);
    EXPECT_FALSE(out.defined());
    EXPECT_TRUE(logs.contains(err, fmt::format("Predict Layer {} is not yet implemented for CPU offload.", type)));
  }
}

// An operator never reads an input that is not there: too few inputs, or a
// constant operand that the layer lacks, refuse the layer.
TEST(CpuDispatch, MissingOperandsAreRefused) {
  struct Case {
    std::string type;
    // Number of inputs passed, copies of one small tensor, as the refusal depends on how many
    // there are.
    size_t given;
    std::string message;
  };
  // AddingConstant gets the input it needs, so only its constant is lacking, while InputConstant
  // reads no input and gets none. Collector rows go past both ends of the accepted counts: 0 for
  // Gather and 3 for Mod, 0 for Range and 4 for ScatterND. Where with 2 inputs is within range
  // but, without a constant, falls short of the total of 3.
  const std::vector<Case> cases = {
      {"Relu", 0, "Layer L of type Relu reads 1 input(s), but 0 were given."},
      {"Concatenate", 0, "Layer L of type Concatenate reads 1 input(s), but 0 were given."},
      {"Div", 1, "Layer L of type Div reads 2 input(s), but 1 were given."},
      {"MatMul", 1, "Layer L of type MatMul reads 2 input(s), but 1 were given."},
      {"GatherElements", 1, "Layer L of type GatherElements reads 2 input(s), but 1 were given."},
      {"MeloTTSPiecewiseRationalQuadraticTransform", 1,
       "Layer L of type MeloTTSPiecewiseRationalQuadraticTransform reads 2 input(s), but 1 were given."},
      {"Reshape", 0, "Layer L of type Reshape reads 1 input(s), but 0 were given."},
      {"Pooling", 0, "Layer L of type Pooling reads 1 input(s), but 0 were given."},
      {"AddingConstant", 1, "Layer L of type AddingConstant needs a constant operand, but it has none."},
      {"InputConstant", 0, "Layer L of type InputConstant needs a constant operand, but it has none."},
      {"GatherConstant", 1, "Layer L of type GatherConstant needs a constant operand, but it has none."},
      // Operators that may take a constant: the collector says why.
      {"And", 1,
       "Layer L of type And is expected to have two inputs, but only one input is provided from the previous layer. "
       "A constant value is required, but it cannot be found."},
      {"Mod", 3, "The size of inputTensors is not 1 or 2, but 3"},
      {"Gather", 0, "The size of inputTensors is not 1 or 2, but 0"},
      {"TopKValues", 1,
       "Layer L of type TopKValues is expected to have two inputs, but only one input is provided from the previous "
       "layer. A constant value is required, but it cannot be found."},
      {"Where", 2, "Total number of constant and nonconstant inputs is expected to be 3, but it is 2."},
      {"Range", 0, "inputTensor is expected to have 1, 2, or 3 elements, but it has 0 elements."},
      {"ScatterND", 4, "inputTensor is expected to have 1, 2, or 3 elements, but it has 4 elements."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    zktest::LogCapture logs;
    const std::vector<Tensor> inputs(c.given, f32({1, 2}));
    // Model_PredictError sets a known type with missing operands apart from an unknown type, which
    // gives NotImplemented.
    const Tensor out = run(hostOp(c.type), inputs, StatusCode::Model_PredictError);
    EXPECT_FALSE(out.defined());
    EXPECT_TRUE(logs.contains(err, c.message)) << fmt::format("{}", fmt::join(logs.messages(err), "\n"));
  }
}

TEST(CpuDispatch, RefusalsAreLoggedUnderTheirFunction) {
  // One capture spans the four runs, so the order of their records is checked too.
  zktest::LogCapture logs;
  run(hostOp("Div"), {f32({1})}, StatusCode::Model_PredictError);
  run(hostOp("Nope"), {}, StatusCode::NotImplemented);
  run(hostOp("And"), {}, StatusCode::Model_PredictError);
  run(hostOp("Where"), {}, StatusCode::Model_PredictError);
  std::vector<std::string> functions;
  for (const zktest::LogRecord& r : logs.records()) functions.push_back(r.function);
  // Four runs leave five records: the collector for Where logs twice on an empty input list. When
  // a collector has logged the reason, runCPU adds no record of its own.
  EXPECT_EQ(functions, (std::vector<std::string>{"runCPU", "runCPU", "prepareInputs2", "prepareInputs3",
                                                 "prepareInputs3"}));
}

// Errors inside the tensor library stay the library's: logged there, the
// undefined tensor as the layer's output, and the layer's status OK.
TEST(CpuDispatch, LibraryFailuresLeaveTheStatusOk) {
  zktest::LogCapture logs;
  // Lengths 2 and 3 cannot be broadcast together, so the addition itself fails although the
  // operand count is right.
  const Tensor out = run(hostOp("Adding"), {f32({1, 2}), f32({1, 2, 3})});
  EXPECT_FALSE(out.defined());
  EXPECT_GE(logs.count(err), 1u);
}

TEST(PrepareInputs2, PlacesTheConstantByItsFlag) {
  const Tensor x = f32({1});
  const Tensor y = f32({2});
  OpDesc op = hostOp("And");
  op.constant = f32({9});

  // With the flag unset the constant is the right-hand operand, so Greater with a constant 2 asks
  // whether the input exceeds 2; setting the flag swaps the sides.
  auto [a, b] = op.prepareInputs2({x});
  EXPECT_EQ(a.data_ptr(), x.data_ptr());
  EXPECT_EQ(b.data_ptr(), op.constant.data_ptr());

  op.is_const_first = true;
  std::tie(a, b) = op.prepareInputs2({x});
  EXPECT_EQ(a.data_ptr(), op.constant.data_ptr());
  EXPECT_EQ(b.data_ptr(), x.data_ptr());

  // Two inputs: the constant and its flag are not consulted.
  std::tie(a, b) = op.prepareInputs2({x, y});
  // The flag is still set from the step above, so the unswapped order shows that it has no effect
  // here.
  EXPECT_EQ(a.data_ptr(), x.data_ptr());
  EXPECT_EQ(b.data_ptr(), y.data_ptr());

  zktest::LogCapture logs;
  // Both results are overwritten with undefined tensors, so nothing of the previous call's
  // operands remains in a or b.
  std::tie(a, b) = op.prepareInputs2({x, y, x});
  EXPECT_FALSE(a.defined());
  EXPECT_FALSE(b.defined());
  EXPECT_TRUE(logs.contains(err, "The size of inputTensors is not 1 or 2, but 3"));
}

TEST(PrepareInputs3, FillsPositionsFromConstantsAndInputsInOrder) {
  const Tensor p = f32({1});
  const Tensor q = f32({2});
  OpDesc op = hostOp("Where");
  op.constant = f32({7});
  op.constant2 = f32({8});

  op.is_const_second = true;
  // A defined constant2 would count towards the total; without it, one constant and two inputs
  // make exactly 3.
  op.constant2 = Tensor();
  std::array<Tensor, 3> o = op.prepareInputs3({p, q});
  EXPECT_EQ(o[0].data_ptr(), p.data_ptr());
  EXPECT_EQ(o[1].data_ptr(), op.constant.data_ptr());
  EXPECT_EQ(o[2].data_ptr(), q.data_ptr());

  op.constant2 = f32({8});
  op.is_const_second = false;
  op.is_const_first = true;
  op.is_const_third = true;
  // The constants go to the flagged positions in order: constant to the first flagged one,
  // constant2 to the next. Here these are positions 0 and 2, which leaves 1 for the input; above,
  // constant went to position 1.
  o = op.prepareInputs3({p});
  EXPECT_EQ(o[0].data_ptr(), op.constant.data_ptr());
  EXPECT_EQ(o[1].data_ptr(), p.data_ptr());
  EXPECT_EQ(o[2].data_ptr(), op.constant2.data_ptr());
}

TEST(PrepareInputs3, CountMismatchesAreLoggedAndUnfilledPositionsStayUndefined) {
  const Tensor p = f32({1});
  OpDesc op = hostOp("Range");
  op.constant = f32({7});
  op.is_const_first = true;
  op.is_const_second = true;  // two flags, one constant

  zktest::LogCapture logs;
  // One constant and one input make 2, not 3, and two flags do not match one constant. Position 0
  // takes the constant, position 1 is reserved by its flag but has no constant2 to take, and the
  // input goes to position 2 instead of sliding into the gap.
  const std::array<Tensor, 3> o = op.prepareInputs3({p});
  EXPECT_EQ(o[0].data_ptr(), op.constant.data_ptr());
  EXPECT_FALSE(o[1].defined());
  EXPECT_EQ(o[2].data_ptr(), p.data_ptr());
  // Both mismatches are logged, the total first, as the collector carries on after the first one.
  EXPECT_EQ(logs.messages(err),
            (std::vector<std::string>{"Total number of constant and nonconstant inputs is expected to be 3, but it is 2.",
                                      "Number of constant inputs is expected to be 1, but it is 2."}));

  // The operator refuses what the collector could not fill.
  run(op, {p}, StatusCode::Model_PredictError);
}

}  // namespace
