// Pins the built registry row by row: lookup order, since bounds, compile
// shape safety, and which rows share a claim or a classifier.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "registry/registry.h"

using namespace korvane_ep;

namespace {

// "domain|op|min|max|safety|claim#k": k is the first row holding the same
// claim; a classifier prints as "by#k" with k the first row using it.
std::vector<std::string> render_rows(const std::vector<RegisteredOp>& rows) {
  // One map serves both claims and classifiers. The function addresses are only keys here and are
  // never called, and the value is the index of the first row that used the address. The map lives
  // for one call, so numbering starts afresh for each list rendered.
  std::map<const void*, size_t> first;
  // emplace leaves an existing entry alone and returns it, so the answer is the earlier index when
  // the address is known and i when it is new. Add at row 0 stores its claim as 0, Mul at row 1
  // has the same claim and also gets 0, and Sub at row 2 brings a new address and gets 2.
  auto group = [&](const void* fn, size_t i) { return first.emplace(fn, i).first->second; };
  std::vector<std::string> out;
  // Rows must be visited in ascending order, because emplace keeps whichever index arrives first.
  // Walking them in another order would make k some later row of the group. The index counts
  // positions in the list passed in, so a row added or dropped in the middle renumbers the groups
  // that start after it.
  for (size_t i = 0; i < rows.size(); ++i) {
    const RegisteredOp& r = rows[i];
    // The fixed verdict is looked at only when the row has no classifier. For a row with a
    // classifier it never reaches the output, so a change to it there would not show up in this
    // test.
    const ShapeSafety& s = r.shape_safety.fixed;
    // A classifier wins over the fixed verdict. Otherwise the kind picks the prefix: Safe prints
    // without its reason, ShapeSpecialisedOnly and whatever is left print theirs word for word.
    // Rewording a reason in the registry therefore breaks the matching row in kRows. The last
    // branch is a catch-all, so a further kind added to the enum would also print as "never:"
    // until it gets a branch of its own.
    std::string safety =
        r.shape_safety.classifier != nullptr
            ? "by#" +
                  std::to_string(group(reinterpret_cast<const void*>(r.shape_safety.classifier), i))
        : s.kind == ShapeSafety::Kind::Safe                 ? std::string("safe")
        : s.kind == ShapeSafety::Kind::ShapeSpecialisedOnly ? std::string("special:") + s.reason
                                                            : std::string("never:") + s.reason;
    // Building a std::string from the domain first makes each following + a string concatenation.
    // An empty domain leaves the row starting with "|", and a bound of -1 is printed as it is.
    // Claims and classifiers are numbered separately within a row: GatherElements is
    // "by#92|claim#91" because it takes its classifier from GatherND at row 92 and its claim from
    // Gather at row 91. When both addresses are new they get the same i, so it makes no difference
    // which is entered first.
    out.push_back(std::string(r.domain) + "|" + r.op_type + "|" + std::to_string(r.since_min) +
                  "|" + std::to_string(r.since_max) + "|" + safety + "|claim#" +
                  std::to_string(group(reinterpret_cast<const void*>(r.claim), i)));
  }
  return out;
}

// Every row but the ImageDecoder one, which the builder pushes right after
// the elementwise rows.
const char* const kRows[] = {
    "|Add|-1|-1|safe|claim#0",
    "|Mul|-1|-1|safe|claim#0",
    "|Sub|-1|-1|safe|claim#2",
    "|Sigmoid|-1|-1|safe|claim#3",
    "|Softmax|-1|-1|safe|claim#4",
    "|Cast|-1|-1|safe|claim#5",
    "|CastLike|15|-1|safe|claim#6",
    "|BitCast|26|-1|special:emits MLX View, which lacks Primitive::output_shapes in MLX "
    "0.32.2|claim#7",
    "|LogSoftmax|1|-1|safe|claim#8",
    "com.microsoft|Sigmoid|-1|-1|safe|claim#3",
    "|Max|-1|-1|safe|claim#10",
    "|Min|-1|-1|safe|claim#10",
    "|Sum|-1|-1|safe|claim#12",
    "|Mean|-1|-1|safe|claim#12",
    "|Equal|-1|-1|safe|claim#14",
    "|Greater|-1|-1|safe|claim#15",
    "|Less|-1|-1|safe|claim#15",
    "|GreaterOrEqual|-1|-1|safe|claim#15",
    "|LessOrEqual|-1|-1|safe|claim#15",
    "|And|-1|-1|safe|claim#19",
    "|Or|-1|-1|safe|claim#19",
    "|Xor|-1|-1|safe|claim#19",
    "|Not|-1|-1|safe|claim#22",
    "|BitwiseAnd|18|-1|safe|claim#23",
    "|BitwiseOr|18|-1|safe|claim#23",
    "|BitwiseXor|18|-1|safe|claim#23",
    "|BitwiseNot|18|-1|safe|claim#26",
    "|IsInf|10|-1|safe|claim#27",
    "|IsNaN|9|-1|safe|claim#28",
    "|Mod|10|-1|safe|claim#29",
    "|BitShift|11|-1|safe|claim#30",
    "|Div|-1|-1|safe|claim#31",
    "|Pow|-1|-1|safe|claim#32",
    "|Relu|-1|-1|safe|claim#33",
    "|Tanh|-1|-1|safe|claim#33",
    "|Exp|-1|-1|safe|claim#35",
    "|Log|-1|-1|safe|claim#33",
    "|Sqrt|-1|-1|safe|claim#33",
    "|Neg|-1|-1|safe|claim#38",
    "|Abs|-1|-1|safe|claim#38",
    "|Sign|-1|-1|safe|claim#38",
    "|Reciprocal|-1|-1|safe|claim#33",
    "|Ceil|-1|-1|safe|claim#33",
    "|Floor|-1|-1|safe|claim#33",
    "|Round|-1|-1|safe|claim#33",
    "|Erf|-1|-1|safe|claim#35",
    "|Sin|-1|-1|safe|claim#35",
    "|Cos|-1|-1|safe|claim#35",
    "|Tan|-1|-1|safe|claim#35",
    "|Sinh|-1|-1|safe|claim#35",
    "|Cosh|-1|-1|safe|claim#35",
    "|Asin|-1|-1|safe|claim#35",
    "|Acos|-1|-1|safe|claim#35",
    "|Atan|-1|-1|safe|claim#35",
    "|Asinh|9|-1|safe|claim#35",
    "|Acosh|9|-1|safe|claim#35",
    "|Atanh|9|-1|safe|claim#35",
    "|LeakyRelu|-1|-1|safe|claim#33",
    "|Elu|-1|-1|safe|claim#33",
    "|Selu|-1|-1|safe|claim#33",
    "|Celu|12|-1|safe|claim#33",
    "|HardSigmoid|-1|-1|safe|claim#33",
    "|HardSwish|14|-1|safe|claim#33",
    "|Mish|18|-1|safe|claim#35",
    "|PRelu|1|-1|safe|claim#64",
    "|Shrink|9|-1|safe|claim#65",
    "|Swish|24|-1|safe|claim#35",
    "|SwiGLU|28|-1|safe|claim#67",
    "|ThresholdedRelu|-1|-1|safe|claim#33",
    "|Softplus|-1|-1|safe|claim#35",
    "|Softsign|-1|-1|safe|claim#35",
    "|Gelu|-1|-1|safe|claim#35",
    "com.microsoft|Gelu|-1|-1|safe|claim#35",
    "com.microsoft|BiasGelu|-1|-1|safe|claim#73",
    "|Clip|-1|-1|safe|claim#74",
    "|ReduceSum|-1|-1|safe|claim#75",
    "|ReduceMax|-1|-1|safe|claim#75",
    "|ReduceMean|-1|-1|safe|claim#77",
    "|ReduceMin|-1|-1|safe|claim#75",
    "|ReduceProd|-1|-1|safe|claim#75",
    "|ReduceSumSquare|-1|-1|safe|claim#75",
    "|ReduceL1|-1|-1|safe|claim#75",
    "|ReduceL2|-1|-1|safe|claim#77",
    "|ReduceLogSum|-1|-1|safe|claim#77",
    "|ReduceLogSumExp|-1|-1|safe|claim#77",
    "|ArgMax|-1|-1|safe|claim#85",
    "|ArgMin|-1|-1|safe|claim#85",
    "|CumSum|11|-1|special:emits MLX Scan, which lacks Primitive::output_shapes in MLX "
    "0.32.2|claim#87",
    "|CumProd|26|-1|special:emits MLX Scan, which lacks Primitive::output_shapes in MLX "
    "0.32.2|claim#88",
    "|Hardmax|-1|-1|safe|claim#89",
    "|TopK|10|-1|safe|claim#90",
    "|Gather|-1|-1|by#91|claim#91",
    "|GatherND|-1|-1|by#92|claim#92",
    "|GatherElements|-1|-1|by#92|claim#91",
    "|ScatterElements|-1|-1|special:emits MLX Scatter, which lacks Primitive::output_shapes in MLX "
    "0.32.2|claim#94",
    "|CenterCropPad|-1|-1|special:emits MLX Slice and Pad, which lack Primitive::output_shapes in "
    "MLX 0.32.2|claim#95",
    "|Compress|-1|-1|safe|claim#96",
    "|DepthToSpace|-1|-1|safe|claim#97",
    "|EyeLike|-1|-1|safe|claim#98",
    "|ReverseSequence|-1|-1|safe|claim#99",
    "|ScatterND|-1|-1|special:emits MLX Scatter, which lacks Primitive::output_shapes in MLX "
    "0.32.2|claim#100",
    "|SpaceToDepth|-1|-1|safe|claim#101",
    "|Concat|-1|-1|safe|claim#102",
    "|Reshape|-1|-1|safe|claim#103",
    "|Transpose|-1|-1|safe|claim#104",
    "|Unsqueeze|-1|-1|safe|claim#105",
    "|Squeeze|-1|-1|safe|claim#106",
    "|Flatten|-1|-1|safe|claim#107",
    "|Expand|-1|-1|safe|claim#108",
    "|Slice|-1|-1|special:emits MLX Slice, which lacks Primitive::output_shapes in MLX "
    "0.32.2|claim#109",
    "|Split|-1|-1|special:emits MLX Split, which lacks Primitive::output_shapes in MLX "
    "0.32.2|claim#110",
    "|SplitToSequence|24|-1|safe|claim#111",
    "|Tile|-1|-1|safe|claim#112",
    "|Pad|-1|-1|special:emits MLX Pad, which lacks Primitive::output_shapes in MLX "
    "0.32.2|claim#113",
    "|Identity|-1|-1|safe|claim#114",
    "|Range|-1|-1|safe|claim#115",
    "|Shape|-1|-1|safe|claim#116",
    "|Size|-1|-1|safe|claim#117",
    "|ConstantOfShape|-1|-1|safe|claim#118",
    "|Where|-1|-1|safe|claim#119",
    "|Resize|-1|-1|safe|claim#120",
    "|Upsample|9|9|safe|claim#121",
    "|MatMul|-1|-1|safe|claim#122",
    "|Gemm|-1|-1|safe|claim#123",
    "|DFT|17|-1|special:emits MLX FFT and may emit Slice; neither implements "
    "Primitive::output_shapes in MLX 0.32.2|claim#124",
    "|STFT|17|-1|special:emits MLX AsStrided and FFT, which lack Primitive::output_shapes in MLX "
    "0.32.2|claim#125",
    "|HannWindow|17|-1|safe|claim#126",
    "|HammingWindow|17|-1|safe|claim#126",
    "|BlackmanWindow|17|-1|safe|claim#126",
    "|MelWeightMatrix|17|-1|safe|claim#129",
    "|RandomNormal|1|-1|special:emits MLX RandomBits, which lacks Primitive::output_shapes in MLX "
    "0.32.2|claim#130",
    "|RandomNormalLike|1|-1|special:emits MLX RandomBits, which lacks Primitive::output_shapes in "
    "MLX 0.32.2|claim#131",
    "|RandomUniform|1|-1|special:emits MLX RandomBits, which lacks Primitive::output_shapes in MLX "
    "0.32.2|claim#132",
    "|RandomUniformLike|1|-1|special:emits MLX RandomBits, which lacks Primitive::output_shapes in "
    "MLX 0.32.2|claim#133",
    "|Bernoulli|15|-1|special:emits MLX RandomBits, which lacks Primitive::output_shapes in MLX "
    "0.32.2|claim#134",
    "|Multinomial|7|-1|special:emits MLX RandomBits, which lacks Primitive::output_shapes in MLX "
    "0.32.2|claim#135",
    "|Einsum|12|-1|safe|claim#136",
    "|RNN|-1|-1|special:emits MLX Slice, which lacks Primitive::output_shapes in MLX "
    "0.32.2|claim#137",
    "|GRU|-1|-1|special:emits MLX Slice, which lacks Primitive::output_shapes in MLX "
    "0.32.2|claim#138",
    "|LSTM|-1|-1|special:emits MLX Slice, which lacks Primitive::output_shapes in MLX "
    "0.32.2|claim#139",
    "|TensorScatter|24|-1|special:clamps its write index against the cache extent of the trace; a "
    "shapeless replay on another extent would write past the cache|claim#140",
    "com.microsoft|CausalConvWithState|-1|-1|special:emits MLX Slice, which lacks "
    "Primitive::output_shapes in MLX 0.32.2|claim#141",
    "|CausalConvWithState|27|-1|special:emits MLX Slice, which lacks Primitive::output_shapes in "
    "MLX 0.32.2|claim#141",
    "com.microsoft|LinearAttention|-1|-1|special:emits MLX Slice, Pad, and Scan, which lack "
    "Primitive::output_shapes in MLX 0.32.2|claim#143",
    "|LinearAttention|27|-1|special:emits MLX Slice, Pad, and Scan, which lack "
    "Primitive::output_shapes in MLX 0.32.2|claim#144",
    "com.microsoft|GatedAdd|-1|-1|safe|claim#145",
    "com.microsoft|LinearAttentionGate|-1|-1|safe|claim#146",
    "com.microsoft|GatedRMSNorm|-1|-1|safe|claim#147",
    "|Constant|-1|-1|safe|claim#148",
    "|TfIdfVectorizer|9|-1|safe|claim#149",
    "|OneHot|9|-1|safe|claim#150",
    "|Trilu|14|-1|safe|claim#151",
    "|Scatter|9|10|special:emits MLX Scatter, which lacks Primitive::output_shapes in MLX "
    "0.32.2|claim#152",
    "|Det|-1|-1|safe|claim#153",
    "|NonZero|-1|-1|safe|claim#154",
    "|Unique|-1|-1|safe|claim#155",
    "|Optional|15|-1|safe|claim#156",
    "|OptionalHasElement|-1|-1|never:reads optional presence from the ORT kernel context at "
    "execution time|claim#157",
    "|OptionalGetElement|-1|-1|safe|claim#158",
    "|NegativeLogLikelihoodLoss|-1|-1|safe|claim#159",
    "|SoftmaxCrossEntropyLoss|-1|-1|safe|claim#160",
    "|If|-1|-1|safe|claim#161",
    "|Scan|9|-1|special:emits MLX Slice and, for fused selective scans, CustomKernel; neither "
    "implements Primitive::output_shapes in MLX 0.32.2|claim#162",
    "|Loop|-1|-1|safe|claim#163",
    "|InstanceNormalization|6|-1|safe|claim#164",
    "|RMSNormalization|23|-1|safe|claim#165",
    "|LayerNormalization|17|-1|safe|claim#166",
    "|GroupNormalization|-1|-1|safe|claim#167",
    "|LpNormalization|-1|-1|safe|claim#168",
    "|BatchNormalization|-1|-1|safe|claim#169",
    "|LRN|-1|-1|special:emits MLX Pad and Slice, which lack Primitive::output_shapes in MLX "
    "0.32.2|claim#170",
    "com.microsoft|SimplifiedLayerNormalization|-1|-1|safe|claim#171",
    "|SimplifiedLayerNormalization|-1|-1|safe|claim#171",
    "com.microsoft|SkipLayerNormalization|-1|-1|safe|claim#173",
    "com.microsoft|SkipSimplifiedLayerNormalization|-1|-1|safe|claim#174",
    "ai.onnx.ml|LinearClassifier|1|-1|safe|claim#175",
    "ai.onnx.ml|LinearRegressor|1|-1|safe|claim#176",
    "ai.onnx.ml|SVMRegressor|1|-1|safe|claim#177",
    "ai.onnx.ml|SVMClassifier|1|-1|special:emits MLX Slice, which lacks Primitive::output_shapes "
    "in MLX 0.32.2|claim#178",
    "ai.onnx.ml|ArrayFeatureExtractor|-1|-1|safe|claim#179",
    "ai.onnx.ml|Binarizer|-1|-1|safe|claim#180",
    "ai.onnx.ml|Imputer|-1|-1|safe|claim#181",
    "ai.onnx.ml|Normalizer|-1|-1|safe|claim#182",
    "ai.onnx.ml|OneHotEncoder|-1|-1|safe|claim#183",
    "ai.onnx.ml|Scaler|-1|-1|safe|claim#184",
    "ai.onnx.ml|FeatureVectorizer|-1|-1|special:emits MLX Slice, which lacks "
    "Primitive::output_shapes in MLX 0.32.2|claim#185",
    "ai.onnx.ml|LabelEncoder|2|-1|safe|claim#186",
    "com.microsoft|PagedAttention|-1|-1|special:emits MLX Slice and Scatter, which lack "
    "Primitive::output_shapes in MLX 0.32.2|claim#187",
    "com.microsoft|GroupQueryAttention|-1|-1|by#188|claim#188",
    "|Attention|23|-1|by#189|claim#189",
    "com.microsoft|Attention|-1|-1|special:emits MLX Slice, which lacks Primitive::output_shapes "
    "in MLX 0.32.2|claim#190",
    "com.microsoft|MultiHeadAttention|-1|-1|safe|claim#191",
    "com.microsoft|PackedMultiHeadAttention|-1|-1|special:emits MLX Slice, which lacks "
    "Primitive::output_shapes in MLX 0.32.2|claim#192",
    "|RotaryEmbedding|23|-1|special:emits MLX Slice, which lacks Primitive::output_shapes in MLX "
    "0.32.2|claim#193",
    "com.microsoft|RotaryEmbedding|-1|-1|special:emits MLX Slice, which lacks "
    "Primitive::output_shapes in MLX 0.32.2|claim#193",
    "com.microsoft|MRotaryEmbedding|-1|-1|special:emits MLX Slice, which lacks "
    "Primitive::output_shapes in MLX 0.32.2|claim#195",
    "|Conv|-1|-1|safe|claim#196",
    "|DeformConv|22|-1|special:emits MLX Slice, which lacks Primitive::output_shapes in MLX "
    "0.32.2|claim#197",
    "|ConvTranspose|-1|-1|safe|claim#198",
    "|AveragePool|-1|-1|special:emits MLX AsStrided and may emit Pad; neither implements "
    "Primitive::output_shapes in MLX 0.32.2|claim#199",
    "|MaxPool|-1|-1|special:emits MLX AsStrided and may emit Pad; neither implements "
    "Primitive::output_shapes in MLX 0.32.2|claim#200",
    "|GlobalAveragePool|-1|-1|safe|claim#201",
    "|GlobalMaxPool|-1|-1|safe|claim#201",
    "|LpPool|-1|-1|special:emits MLX AsStrided and may emit Pad; neither implements "
    "Primitive::output_shapes in MLX 0.32.2|claim#203",
    "|GlobalLpPool|-1|-1|safe|claim#204",
    "|GridSample|-1|-1|special:emits MLX Slice, which lacks Primitive::output_shapes in MLX "
    "0.32.2|claim#205",
    "|AffineGrid|-1|-1|safe|claim#206",
    "|Col2Im|-1|-1|special:emits MLX Scatter, which lacks Primitive::output_shapes in MLX "
    "0.32.2|claim#207",
    "|RoiAlign|-1|-1|special:emits MLX Slice, which lacks Primitive::output_shapes in MLX "
    "0.32.2|claim#208",
    "|MaxRoiPool|-1|-1|special:emits MLX Slice, which lacks Primitive::output_shapes in MLX "
    "0.32.2|claim#209",
    "|MaxUnpool|-1|-1|special:emits MLX Scatter, which lacks Primitive::output_shapes in MLX "
    "0.32.2|claim#210",
    "|NonMaxSuppression|-1|-1|safe|claim#211",
    "com.microsoft|MatMulBlockQuantizedFp4Weight|-1|-1|by#212|claim#212",
    "com.microsoft|MatMulBlockQuantizedFp8Weight|-1|-1|by#213|claim#213",
    "com.microsoft|MatMulNBits|-1|-1|by#214|claim#214",
    "com.microsoft|QMoE|-1|-1|special:emits MLX Slice, which lacks Primitive::output_shapes in MLX "
    "0.32.2|claim#215",
    "com.microsoft|GatherBlockQuantized|-1|-1|by#216|claim#216",
    "|QuantizeLinear|-1|-1|by#217|claim#217",
    "|DequantizeLinear|-1|-1|by#218|claim#218",
    "|DynamicQuantizeLinear|-1|-1|safe|claim#219",
    "|MatMulInteger|-1|-1|safe|claim#220",
    "|ConvInteger|-1|-1|safe|claim#221",
    "|QLinearMatMul|-1|-1|safe|claim#222",
    "|QLinearConv|-1|-1|safe|claim#223",
    "|Dropout|-1|-1|safe|claim#224",
    "|MeanVarianceNormalization|-1|-1|safe|claim#225",
};

// Zero-based position of the ImageDecoder row in the built registry, which equals the number of
// rows ahead of it: Add at 0 through BitShift at 30. A new elementwise row means raising this
// number, adding the row to kRows with the later group numbers moved up, and extending the name
// list in registry_test.cpp.
constexpr size_t kElementwiseRows = 31;

// The built rows are copied, the ImageDecoder row is checked and taken out, and the rest is
// compared with kRows as text. When there is no such row, the search ends without a check and the
// list is compared as it stands, so one table fits a registry with or without it.
TEST(RegistryOrder, RowsKeepTheirOrderBoundsSafetyAndSharedClaims) {
  // This has to be a copy, not a reference. The row is erased from it below, while registry()
  // hands the same object to every caller in the process, other tests included.
  std::vector<RegisteredOp> rows = registry().rows();
  for (size_t i = 0; i < rows.size(); ++i) {
    // Going through std::string compares the characters of the name, not a pointer. The domain is
    // not looked at, so the first row with this name is taken whichever domain it belongs to.
    if (std::string(rows[i].op_type) != "ImageDecoder") continue;
    // The position has to be checked before the erase, while i still counts rows of the built
    // list. A mismatch is recorded without ending the test, so the row is still removed and the
    // comparison below does not fail a second time merely because an extra row is present.
    EXPECT_EQ(i, kElementwiseRows) << "ImageDecoder row";
    // The cast is there because iterator offsets are signed while i is not. Erasing moves each
    // later row down by one: Div, built at 32 behind ImageDecoder, lands on 31, which is why kRows
    // expects claim#31 for it.
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(i));
    // After the erase, index i already holds the next row, so carrying on with ++i would skip it.
    // Stopping also means that only one row is ever removed; a second ImageDecoder row would stay
    // in the list and make the size check fail.
    break;
  }
  // Rendering comes after the removal because the group numbers are row indexes. Done earlier,
  // every group that starts behind ImageDecoder would carry a number one too high.
  std::vector<std::string> got = render_rows(rows);
  // This must stop the test on a mismatch, since the loop below uses indexes of got to read kRows
  // and would run past the array if the registry had more rows. The table holds 226 rows, the last
  // being 225. Adjacent literals without a comma between them join into one entry, so a missing
  // comma also shows up here as a wrong count.
  ASSERT_EQ(got.size(), std::size(kRows));
  // Each differing row is reported instead of only the first. A row that was moved or inserted
  // shifts what follows, so the lowest reported index is the place to start. That index counts
  // without ImageDecoder: when that row is built, reported row 31 and later sit one higher in the
  // registry itself.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], kRows[i]) << "row " << i;
}

}  // namespace
