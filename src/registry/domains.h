// The node domains registry rows serve, as ONNX Runtime spells them.
#pragma once

namespace korvane_ep::domains {

// The default ONNX domain; "ai.onnx" is its other spelling.
inline constexpr const char kDefault[] = "";
inline constexpr const char kAiOnnx[] = "ai.onnx";
inline constexpr const char kMicrosoft[] = "com.microsoft";
inline constexpr const char kMl[] = "ai.onnx.ml";

}  // namespace korvane_ep::domains
