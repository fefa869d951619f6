"""Which ONNX backend node tests run on the provider.

OPERATORS maps an operator type to what its cases need:
- "constant_inputs": input positions whose claim needs a constant; the runner
  turns those graph inputs into initializers holding the case's data.
- "declined": case name -> the claim's reason; such cases are asserted to
  stay on ONNX Runtime's CPU provider (and still to compute the right values).
- "skip": case name -> why the case cannot run at all (for example ONNX
  Runtime's CPU provider has no kernel for a declined type).

A case is selected when its graph holds a node of a listed operator type;
cases holding "_expanded" (function bodies of other operators) are left out.
Adding an operator is one more entry here.
"""

_BINARY_DTYPE = ("dtype {} not supported here (float fp32/fp16/bf16/fp64 or the admitted "
                 "integer types only)")

_CAST = ("Cast {}->{} is not claimed: only float<->float (fp32/fp16/bf16), int32<->int64, "
         "int32/int64<->fp32/fp16, and bool<->int32/int64 are verified bit-identical to CPU")
_NOT_U64 = "inputs/output must share an integer dtype other than uint64"
_CASTLIKE = "CastLike {}->{} is outside the verified Cast conversion set"
# A declined CastLike has no CPU kernel: ONNX Runtime replaces it by its
# function body, so no CastLike node is left to place.
_INLINED = "replaced by its function body on the CPU provider; declined: "
_TRAINING = ("training_mode must be absent or a constant false (or ratio a constant 0) — "
             "training Dropout stays on CPU")
_RANDOM = ("declined (" + _TRAINING + "); the CPU provider's random mask cannot match the "
           "expected outputs")
_NO_NUMPY = ("NumPy has no float8, 4-bit or 2-bit types, so ONNX Runtime's Python API cannot "
             "feed or return them; declined: ")
_NO_KERNEL = "the CPU provider of this ONNX Runtime has no kernel for it; declined: "
_BF16 = ("NumPy has no bfloat16, so ONNX Runtime's Python API cannot feed or return it; "
         "tests/host/test_elementwise_more.py checks bf16 casts through a round trip")

OPERATORS = {
    "Add": {
        "declined": {
            "test_add_int8": _BINARY_DTYPE.format("int8"),
            "test_add_int16": _BINARY_DTYPE.format("int16"),
            "test_add_uint8": _BINARY_DTYPE.format("uint8"),
            "test_add_uint16": _BINARY_DTYPE.format("other"),
            "test_add_uint32": _BINARY_DTYPE.format("other"),
            "test_add_uint64": _BINARY_DTYPE.format("other"),
        },
    },
    "Sub": {
        "declined": {
            "test_sub_uint8": _BINARY_DTYPE.format("uint8"),
            "test_sub_uint16": _BINARY_DTYPE.format("other"),
            "test_sub_uint32": _BINARY_DTYPE.format("other"),
            "test_sub_uint64": _BINARY_DTYPE.format("other"),
        },
    },
    "Mul": {
        "declined": {
            "test_mul_int8": _BINARY_DTYPE.format("int8"),
            "test_mul_int16": _BINARY_DTYPE.format("int16"),
            "test_mul_uint8": _BINARY_DTYPE.format("uint8"),
            "test_mul_uint16": _BINARY_DTYPE.format("other"),
            "test_mul_uint32": _BINARY_DTYPE.format("other"),
            "test_mul_uint64": _BINARY_DTYPE.format("other"),
        },
    },
    "Max": {},
    "Min": {},
    "Sum": {},
    "Mean": {},
    # Comparison, logical, bitwise, cast, softmax-family, predicate and Mod rows.
    "Sigmoid": {},
    "Softmax": {},
    "Cast": {
        "declined": {
            "test_cast_DOUBLE_to_FLOAT": _CAST.format("fp64", "fp32"),
            "test_cast_DOUBLE_to_FLOAT16": _CAST.format("fp64", "fp16"),
            "test_cast_FLOAT16_to_DOUBLE": _CAST.format("fp16", "fp64"),
            "test_cast_FLOAT_to_DOUBLE": _CAST.format("fp32", "fp64"),
        },
        "skip": {
            "test_cast_BFLOAT16_to_FLOAT": _BF16,
            "test_cast_FLOAT16_to_FLOAT4E2M1":
                _NO_KERNEL + _CAST.format("fp16", "other"),
            "test_cast_FLOAT16_to_FLOAT8E4M3FN": _NO_NUMPY + _CAST.format("fp16", "other"),
            "test_cast_FLOAT16_to_FLOAT8E4M3FNUZ": _NO_NUMPY + _CAST.format("fp16", "other"),
            "test_cast_FLOAT16_to_FLOAT8E5M2": _NO_NUMPY + _CAST.format("fp16", "other"),
            "test_cast_FLOAT16_to_FLOAT8E5M2FNUZ": _NO_NUMPY + _CAST.format("fp16", "other"),
            "test_cast_FLOAT16_to_INT2": _NO_NUMPY + _CAST.format("fp16", "other"),
            "test_cast_FLOAT16_to_INT4": _NO_NUMPY + _CAST.format("fp16", "other"),
            "test_cast_FLOAT16_to_UINT2": _NO_NUMPY + _CAST.format("fp16", "other"),
            "test_cast_FLOAT16_to_UINT4": _NO_NUMPY + _CAST.format("fp16", "other"),
            "test_cast_FLOAT4E2M1_to_FLOAT":
                _NO_KERNEL + _CAST.format("other", "fp32"),
            "test_cast_FLOAT4E2M1_to_FLOAT16":
                _NO_KERNEL + _CAST.format("other", "fp16"),
            "test_cast_FLOAT8E4M3FNUZ_to_FLOAT": _NO_NUMPY + _CAST.format("other", "fp32"),
            "test_cast_FLOAT8E4M3FNUZ_to_FLOAT16": _NO_NUMPY + _CAST.format("other", "fp16"),
            "test_cast_FLOAT8E4M3FN_to_FLOAT": _NO_NUMPY + _CAST.format("other", "fp32"),
            "test_cast_FLOAT8E4M3FN_to_FLOAT16": _NO_NUMPY + _CAST.format("other", "fp16"),
            "test_cast_FLOAT8E5M2FNUZ_to_FLOAT": _NO_NUMPY + _CAST.format("other", "fp32"),
            "test_cast_FLOAT8E5M2FNUZ_to_FLOAT16": _NO_NUMPY + _CAST.format("other", "fp16"),
            "test_cast_FLOAT8E5M2_to_FLOAT": _NO_NUMPY + _CAST.format("other", "fp32"),
            "test_cast_FLOAT8E5M2_to_FLOAT16": _NO_NUMPY + _CAST.format("other", "fp16"),
            "test_cast_FLOAT_to_BFLOAT16": _BF16,
            "test_cast_FLOAT_to_FLOAT4E2M1":
                _NO_KERNEL + _CAST.format("fp32", "other"),
            "test_cast_FLOAT_to_FLOAT8E4M3FN": _NO_NUMPY + _CAST.format("fp32", "other"),
            "test_cast_FLOAT_to_FLOAT8E4M3FNUZ": _NO_NUMPY + _CAST.format("fp32", "other"),
            "test_cast_FLOAT_to_FLOAT8E5M2": _NO_NUMPY + _CAST.format("fp32", "other"),
            "test_cast_FLOAT_to_FLOAT8E5M2FNUZ": _NO_NUMPY + _CAST.format("fp32", "other"),
            "test_cast_FLOAT_to_INT2": _NO_NUMPY + _CAST.format("fp32", "other"),
            "test_cast_FLOAT_to_INT4": _NO_NUMPY + _CAST.format("fp32", "other"),
            "test_cast_FLOAT_to_UINT2": _NO_NUMPY + _CAST.format("fp32", "other"),
            "test_cast_FLOAT_to_UINT4": _NO_NUMPY + _CAST.format("fp32", "other"),
            "test_cast_INT2_to_FLOAT": _NO_NUMPY + _CAST.format("other", "fp32"),
            "test_cast_INT2_to_FLOAT16": _NO_NUMPY + _CAST.format("other", "fp16"),
            "test_cast_INT2_to_INT8": _NO_NUMPY + _CAST.format("other", "int8"),
            "test_cast_INT4_to_FLOAT": _NO_NUMPY + _CAST.format("other", "fp32"),
            "test_cast_INT4_to_FLOAT16": _NO_NUMPY + _CAST.format("other", "fp16"),
            "test_cast_INT4_to_INT8": _NO_NUMPY + _CAST.format("other", "int8"),
            "test_cast_UINT2_to_FLOAT": _NO_NUMPY + _CAST.format("other", "fp32"),
            "test_cast_UINT2_to_FLOAT16": _NO_NUMPY + _CAST.format("other", "fp16"),
            "test_cast_UINT2_to_UINT8": _NO_NUMPY + _CAST.format("other", "uint8"),
            "test_cast_UINT4_to_FLOAT": _NO_NUMPY + _CAST.format("other", "fp32"),
            "test_cast_UINT4_to_FLOAT16": _NO_NUMPY + _CAST.format("other", "fp16"),
            "test_cast_UINT4_to_UINT8": _NO_NUMPY + _CAST.format("other", "uint8"),
            "test_cast_e8m0_FLOAT16_to_FLOAT8E8M0": _NO_NUMPY + _CAST.format("fp16", "other"),
            "test_cast_e8m0_FLOAT8E8M0_to_FLOAT": _NO_NUMPY + _CAST.format("other", "fp32"),
            "test_cast_e8m0_FLOAT8E8M0_to_FLOAT16": _NO_NUMPY + _CAST.format("other", "fp16"),
            "test_cast_e8m0_FLOAT_to_FLOAT8E8M0": _NO_NUMPY + _CAST.format("fp32", "other"),
            "test_cast_no_saturate_FLOAT16_to_FLOAT8E4M3FN":
                _NO_NUMPY + _CAST.format("fp16", "other"),
            "test_cast_no_saturate_FLOAT16_to_FLOAT8E4M3FNUZ":
                _NO_NUMPY + _CAST.format("fp16", "other"),
            "test_cast_no_saturate_FLOAT16_to_FLOAT8E5M2":
                _NO_NUMPY + _CAST.format("fp16", "other"),
            "test_cast_no_saturate_FLOAT16_to_FLOAT8E5M2FNUZ":
                _NO_NUMPY + _CAST.format("fp16", "other"),
            "test_cast_no_saturate_FLOAT_to_FLOAT8E4M3FN":
                _NO_NUMPY + _CAST.format("fp32", "other"),
            "test_cast_no_saturate_FLOAT_to_FLOAT8E4M3FNUZ":
                _NO_NUMPY + _CAST.format("fp32", "other"),
            "test_cast_no_saturate_FLOAT_to_FLOAT8E5M2": _NO_NUMPY + _CAST.format("fp32", "other"),
            "test_cast_no_saturate_FLOAT_to_FLOAT8E5M2FNUZ":
                _NO_NUMPY + _CAST.format("fp32", "other"),
        },
    },
    "CastLike": {
        "skip": {
            "test_castlike_BFLOAT16_to_FLOAT": _BF16,
            "test_castlike_DOUBLE_to_FLOAT": _INLINED + _CASTLIKE.format("fp64", "fp32"),
            "test_castlike_DOUBLE_to_FLOAT16": _INLINED + _CASTLIKE.format("fp64", "fp16"),
            "test_castlike_FLOAT16_to_DOUBLE": _INLINED + _CASTLIKE.format("fp16", "fp64"),
            "test_castlike_FLOAT16_to_FLOAT4E2M1":
                _NO_KERNEL + _CASTLIKE.format("fp16", "other"),
            "test_castlike_FLOAT16_to_FLOAT8E4M3FN": _INLINED + _CASTLIKE.format("fp16", "other"),
            "test_castlike_FLOAT16_to_FLOAT8E4M3FNUZ":
                _INLINED + _CASTLIKE.format("fp16", "other"),
            "test_castlike_FLOAT16_to_FLOAT8E5M2": _INLINED + _CASTLIKE.format("fp16", "other"),
            "test_castlike_FLOAT16_to_FLOAT8E5M2FNUZ":
                _INLINED + _CASTLIKE.format("fp16", "other"),
            "test_castlike_FLOAT16_to_INT2": _INLINED + _CASTLIKE.format("fp16", "other"),
            "test_castlike_FLOAT16_to_INT4": _INLINED + _CASTLIKE.format("fp16", "other"),
            "test_castlike_FLOAT16_to_UINT2": _INLINED + _CASTLIKE.format("fp16", "other"),
            "test_castlike_FLOAT16_to_UINT4": _INLINED + _CASTLIKE.format("fp16", "other"),
            "test_castlike_FLOAT4E2M1_to_FLOAT":
                _NO_KERNEL + _CASTLIKE.format("other", "fp32"),
            "test_castlike_FLOAT4E2M1_to_FLOAT16":
                _NO_KERNEL + _CASTLIKE.format("other", "fp16"),
            "test_castlike_FLOAT8E4M3FNUZ_to_FLOAT": _INLINED + _CASTLIKE.format("other", "fp32"),
            "test_castlike_FLOAT8E4M3FNUZ_to_FLOAT16":
                _INLINED + _CASTLIKE.format("other", "fp16"),
            "test_castlike_FLOAT8E4M3FN_to_FLOAT": _INLINED + _CASTLIKE.format("other", "fp32"),
            "test_castlike_FLOAT8E4M3FN_to_FLOAT16": _INLINED + _CASTLIKE.format("other", "fp16"),
            "test_castlike_FLOAT8E5M2FNUZ_to_FLOAT": _INLINED + _CASTLIKE.format("other", "fp32"),
            "test_castlike_FLOAT8E5M2FNUZ_to_FLOAT16":
                _INLINED + _CASTLIKE.format("other", "fp16"),
            "test_castlike_FLOAT8E5M2_to_FLOAT": _INLINED + _CASTLIKE.format("other", "fp32"),
            "test_castlike_FLOAT8E5M2_to_FLOAT16": _INLINED + _CASTLIKE.format("other", "fp16"),
            "test_castlike_FLOAT_to_BFLOAT16": _BF16,
            "test_castlike_FLOAT_to_DOUBLE": _INLINED + _CASTLIKE.format("fp32", "fp64"),
            "test_castlike_FLOAT_to_FLOAT4E2M1":
                _NO_KERNEL + _CASTLIKE.format("fp32", "other"),
            "test_castlike_FLOAT_to_FLOAT8E4M3FN": _INLINED + _CASTLIKE.format("fp32", "other"),
            "test_castlike_FLOAT_to_FLOAT8E4M3FNUZ": _INLINED + _CASTLIKE.format("fp32", "other"),
            "test_castlike_FLOAT_to_FLOAT8E5M2": _INLINED + _CASTLIKE.format("fp32", "other"),
            "test_castlike_FLOAT_to_FLOAT8E5M2FNUZ": _INLINED + _CASTLIKE.format("fp32", "other"),
            "test_castlike_FLOAT_to_INT2": _INLINED + _CASTLIKE.format("fp32", "other"),
            "test_castlike_FLOAT_to_INT4": _INLINED + _CASTLIKE.format("fp32", "other"),
            "test_castlike_FLOAT_to_UINT2": _INLINED + _CASTLIKE.format("fp32", "other"),
            "test_castlike_FLOAT_to_UINT4": _INLINED + _CASTLIKE.format("fp32", "other"),
            "test_castlike_INT2_to_FLOAT": _INLINED + _CASTLIKE.format("other", "fp32"),
            "test_castlike_INT2_to_FLOAT16": _INLINED + _CASTLIKE.format("other", "fp16"),
            "test_castlike_INT2_to_INT8": _INLINED + _CASTLIKE.format("other", "int8"),
            "test_castlike_INT4_to_FLOAT": _INLINED + _CASTLIKE.format("other", "fp32"),
            "test_castlike_INT4_to_FLOAT16": _INLINED + _CASTLIKE.format("other", "fp16"),
            "test_castlike_INT4_to_INT8": _INLINED + _CASTLIKE.format("other", "int8"),
            "test_castlike_UINT2_to_FLOAT": _INLINED + _CASTLIKE.format("other", "fp32"),
            "test_castlike_UINT2_to_FLOAT16": _INLINED + _CASTLIKE.format("other", "fp16"),
            "test_castlike_UINT2_to_UINT8": _INLINED + _CASTLIKE.format("other", "uint8"),
            "test_castlike_UINT4_to_FLOAT": _INLINED + _CASTLIKE.format("other", "fp32"),
            "test_castlike_UINT4_to_FLOAT16": _INLINED + _CASTLIKE.format("other", "fp16"),
            "test_castlike_UINT4_to_UINT8": _INLINED + _CASTLIKE.format("other", "uint8"),
            "test_castlike_no_saturate_FLOAT16_to_FLOAT8E4M3FN":
                _INLINED + _CASTLIKE.format("fp16", "other"),
            "test_castlike_no_saturate_FLOAT16_to_FLOAT8E4M3FNUZ":
                _INLINED + _CASTLIKE.format("fp16", "other"),
            "test_castlike_no_saturate_FLOAT16_to_FLOAT8E5M2":
                _INLINED + _CASTLIKE.format("fp16", "other"),
            "test_castlike_no_saturate_FLOAT16_to_FLOAT8E5M2FNUZ":
                _INLINED + _CASTLIKE.format("fp16", "other"),
            "test_castlike_no_saturate_FLOAT_to_FLOAT8E4M3FN":
                _INLINED + _CASTLIKE.format("fp32", "other"),
            "test_castlike_no_saturate_FLOAT_to_FLOAT8E4M3FNUZ":
                _INLINED + _CASTLIKE.format("fp32", "other"),
            "test_castlike_no_saturate_FLOAT_to_FLOAT8E5M2":
                _INLINED + _CASTLIKE.format("fp32", "other"),
            "test_castlike_no_saturate_FLOAT_to_FLOAT8E5M2FNUZ":
                _INLINED + _CASTLIKE.format("fp32", "other"),
        },
    },
    "BitCast": {},
    "LogSoftmax": {},
    "Equal": {
        "declined": {
            "test_equal_string": "input dtype other not supported (numeric or bool)",
            "test_equal_string_broadcast": "input dtype other not supported (numeric or bool)",
        },
    },
    "Greater": {},
    "Less": {},
    "GreaterOrEqual": {},
    "LessOrEqual": {},
    "And": {},
    "Or": {},
    "Xor": {},
    "Not": {},
    "BitwiseAnd": {
        "declined": {
            "test_bitwise_and_ui64_bcast_3v1d": _NOT_U64,
        },
    },
    "BitwiseOr": {
        "declined": {
            "test_bitwise_or_ui64_bcast_3v1d": _NOT_U64,
        },
    },
    "BitwiseXor": {
        "declined": {
            "test_bitwise_xor_ui64_bcast_3v1d": _NOT_U64,
        },
    },
    "BitwiseNot": {},
    "IsInf": {},
    "IsNaN": {},
    "Mod": {
        "declined": {
            "test_mod_int64_fmod":
                "fmod=1 (C fmod) is float-only; integer dtype int64 stays on CPU",
        },
    },
    "BitShift": {},
}

# Operator families, one table each.

STRAGGLERS = {
    "Dropout": {
        "constant_inputs": (1, 2),
        "skip": {
            "test_training_dropout": _RANDOM,
            "test_training_dropout_default": _RANDOM,
            "test_training_dropout_default_mask": _RANDOM,
            "test_training_dropout_mask": _RANDOM,
        },
    },
    "MeanVarianceNormalization": {},
}

_DIV_DTYPE = "dtype {} not supported (float fp32/fp16/bf16/fp64 only)"
_POW_BASE = "base dtype {} not supported (float fp32/fp16/bf16/fp64 only)"
_POW_WIDE = ("exponent dtype {} is wider than the base dtype {}; casting it down to the base "
             "would change the result (a tiny positive exponent rounds to 0, turning `0 ** tiny` "
             "into `0 ** 0`), so this combination is left to ORT CPU")

MATH = {
    "Div": {
        "declined": {
            "test_div_int8": _DIV_DTYPE.format("int8"),
            "test_div_int16": _DIV_DTYPE.format("int16"),
            "test_div_uint8": _DIV_DTYPE.format("uint8"),
            "test_div_uint16": _DIV_DTYPE.format("other"),
            "test_div_uint32": _DIV_DTYPE.format("other"),
            "test_div_uint64": _DIV_DTYPE.format("other"),
        },
    },
    "Pow": {
        "declined": {
            "test_pow_types_float32_int64": _POW_WIDE.format("int64", "fp32"),
            "test_pow_types_int32_float32": _POW_BASE.format("int32"),
            "test_pow_types_int32_int32": _POW_BASE.format("int32"),
            "test_pow_types_int64_float32": _POW_BASE.format("int64"),
            "test_pow_types_int64_int64": _POW_BASE.format("int64"),
        },
        "skip": {
            "test_pow_types_float32_uint64": _NO_KERNEL + _POW_WIDE.format("other", "fp32"),
        },
    },
    "Relu": {},
    "Tanh": {},
    "Exp": {},
    "Log": {},
    "Sqrt": {},
    "Neg": {},
    "Abs": {},
    "Sign": {},
    "Reciprocal": {},
    "Ceil": {},
    "Floor": {},
    "Round": {},
    "Erf": {},
    "Sin": {},
    "Cos": {},
    "Tan": {},
    "Sinh": {},
    "Cosh": {},
    "Asin": {},
    "Acos": {},
    "Atan": {},
    "Asinh": {},
    "Acosh": {},
    "Atanh": {},
    "LeakyRelu": {},
    "Elu": {},
    "Selu": {},
    "Celu": {},
    "HardSigmoid": {},
    "HardSwish": {},
    "Mish": {},
    "PRelu": {},
    "Shrink": {},
    "Swish": {},
    "SwiGLU": {},
    "ThresholdedRelu": {},
    "Softplus": {},
    "Softsign": {},
    "Gelu": {},
    "Clip": {},
}


_LSE_F64 = "ReduceLogSumExp is only float32-accurate on MLX for float64 input"
_CUMSUM_F64 = "input/output must share an MLX numeric dtype, got fp64 -> fp64"
_TOPK_TYPE = ("X/values must share fp32/fp16/bf16/fp64 or a signed integer dtype; unsigned, "
              "float8, and sub-byte TopK forms stay on CPU because ORT 1.29 has no kernel "
              "registration for their output path, got {} -> {}")

REDUCTION = {
    "ReduceSum": {},
    "ReduceMax": {
        "declined": {
            "test_reduce_max_bool_inputs": "dtype must be an MLX-supported numeric type, got bool",
        },
    },
    "ReduceMean": {},
    "ReduceMin": {
        "declined": {
            "test_reduce_min_bool_inputs": "dtype must be an MLX-supported numeric type, got bool",
        },
    },
    "ReduceProd": {},
    "ReduceSumSquare": {},
    "ReduceL1": {},
    "ReduceL2": {},
    "ReduceLogSum": {},
    "ReduceLogSumExp": {
        "declined": {
            "test_reduce_log_sum_exp_keepdims_random": _LSE_F64,
            "test_reduce_log_sum_exp_do_not_keepdims_example": _LSE_F64,
            "test_reduce_log_sum_exp_do_not_keepdims_random": _LSE_F64,
            "test_reduce_log_sum_exp_negative_axes_keepdims_random": _LSE_F64,
            "test_reduce_log_sum_exp_default_axes_keepdims_example": _LSE_F64,
            "test_reduce_log_sum_exp_keepdims_example": _LSE_F64,
            "test_reduce_log_sum_exp_negative_axes_keepdims_example": _LSE_F64,
            "test_reduce_log_sum_exp_default_axes_keepdims_random": _LSE_F64,
        },
    },
    "ArgMax": {},
    "ArgMin": {},
    "CumSum": {
        "declined": {
            "test_cumsum_1d": _CUMSUM_F64,
            "test_cumsum_1d_exclusive": _CUMSUM_F64,
            "test_cumsum_1d_reverse": _CUMSUM_F64,
            "test_cumsum_1d_reverse_exclusive": _CUMSUM_F64,
            "test_cumsum_2d_axis_0": _CUMSUM_F64,
            "test_cumsum_2d_axis_1": _CUMSUM_F64,
            "test_cumsum_2d_negative_axis": _CUMSUM_F64,
        },
    },
    "CumProd": {},
    "Hardmax": {},
    "TopK": {
        "constant_inputs": (1,),
        "skip": {
            "test_top_k_uint64": _NO_KERNEL + _TOPK_TYPE.format("other", "other"),
        },
    },
}


_LN_THREE_OUT = "expects 2-3 inputs and 1 output, got 3in/3out"
_RMS_AXIS = "only axis=-1 is supported (got {})"
_BN_TRAINING = "inference form expects 5 inputs and 1 output, got 5in/3out"

NORM = {
    "InstanceNormalization": {},
    "RMSNormalization": {
        "declined": {
            "test_rms_normalization_2d_axis0": _RMS_AXIS.format(0),
            "test_rms_normalization_2d_axis1": _RMS_AXIS.format(1),
            "test_rms_normalization_2d_axis_negative_2": _RMS_AXIS.format(-2),
            "test_rms_normalization_3d_axis0_epsilon": _RMS_AXIS.format(0),
            "test_rms_normalization_3d_axis1_epsilon": _RMS_AXIS.format(1),
            "test_rms_normalization_3d_axis2_epsilon": _RMS_AXIS.format(2),
            "test_rms_normalization_3d_axis_negative_2_epsilon": _RMS_AXIS.format(-2),
            "test_rms_normalization_3d_axis_negative_3_epsilon": _RMS_AXIS.format(-3),
            "test_rms_normalization_4d_axis0": _RMS_AXIS.format(0),
            "test_rms_normalization_4d_axis1": _RMS_AXIS.format(1),
            "test_rms_normalization_4d_axis2": _RMS_AXIS.format(2),
            "test_rms_normalization_4d_axis3": _RMS_AXIS.format(3),
            "test_rms_normalization_4d_axis_negative_2": _RMS_AXIS.format(-2),
            "test_rms_normalization_4d_axis_negative_3": _RMS_AXIS.format(-3),
            "test_rms_normalization_4d_axis_negative_4": _RMS_AXIS.format(-4),
        },
    },
    "LayerNormalization": {
        # Mean and InvStdDev outputs; tests/host/test_norm.py covers the
        # one-output form.
        "declined": {
            "test_layer_normalization_2d_axis0": _LN_THREE_OUT,
            "test_layer_normalization_2d_axis1": _LN_THREE_OUT,
            "test_layer_normalization_2d_axis_negative_1": _LN_THREE_OUT,
            "test_layer_normalization_2d_axis_negative_2": _LN_THREE_OUT,
            "test_layer_normalization_3d_axis0_epsilon": _LN_THREE_OUT,
            "test_layer_normalization_3d_axis1_epsilon": _LN_THREE_OUT,
            "test_layer_normalization_3d_axis2_epsilon": _LN_THREE_OUT,
            "test_layer_normalization_3d_axis_negative_1_epsilon": _LN_THREE_OUT,
            "test_layer_normalization_3d_axis_negative_2_epsilon": _LN_THREE_OUT,
            "test_layer_normalization_3d_axis_negative_3_epsilon": _LN_THREE_OUT,
            "test_layer_normalization_4d_axis0": _LN_THREE_OUT,
            "test_layer_normalization_4d_axis1": _LN_THREE_OUT,
            "test_layer_normalization_4d_axis2": _LN_THREE_OUT,
            "test_layer_normalization_4d_axis3": _LN_THREE_OUT,
            "test_layer_normalization_4d_axis_negative_1": _LN_THREE_OUT,
            "test_layer_normalization_4d_axis_negative_2": _LN_THREE_OUT,
            "test_layer_normalization_4d_axis_negative_3": _LN_THREE_OUT,
            "test_layer_normalization_4d_axis_negative_4": _LN_THREE_OUT,
            "test_layer_normalization_default_axis": _LN_THREE_OUT,
        },
    },
    "GroupNormalization": {},
    "LpNormalization": {
        "skip": {
            "test_l2normalization_axis_0":
                "the expected output holds NaN (0/0) where a norm is 0; ONNX Runtime's CPU "
                "provider gives 0 there, and so does this provider",
        },
    },
    "BatchNormalization": {
        "declined": {
            "test_batchnorm_epsilon_training_mode": _BN_TRAINING,
            "test_batchnorm_example_training_mode": _BN_TRAINING,
        },
    },
    "LRN": {},
}


_NOT_TENSOR_DATA = ("the runner reads test data as tensors only; its sequence/optional inputs "
                    "cannot be fed; declined: ")
_IDENTITY_BOUNDARY = ("Identity: {} -> {} crosses the ORT 1.29 plugin EP boundary; "
                      "sequence/optional outputs cannot be bound by KernelContext_GetOutput")

SHAPE_LAYOUT = {
    "Reshape": {
        "declined": {
            "test_reshape_allowzero_reordered":
                "Reshape: allowzero=1 is unsupported (only the default copy-input-dim-on-zero "
                "behavior is claimed)",
        },
    },
    "Flatten": {},
    "Squeeze": {"constant_inputs": (1,)},
    "Unsqueeze": {"constant_inputs": (1,)},
    "Transpose": {},
    "Concat": {},
    "Expand": {},
    "Tile": {"constant_inputs": (1,)},
    "Identity": {
        "skip": {
            "test_identity_opt":
                _NOT_TENSOR_DATA + _IDENTITY_BOUNDARY.format("optional", "optional"),
            "test_identity_sequence":
                _NOT_TENSOR_DATA + _IDENTITY_BOUNDARY.format("sequence", "sequence"),
        },
    },
    "Shape": {},
    "Size": {},
    "ConstantOfShape": {},
    "EyeLike": {
        "declined": {
            "test_eyelike_with_dtype":
                "EyeLike: input/output dtypes must be MLX-compatible numeric types",
        },
    },
    "DepthToSpace": {},
    "SpaceToDepth": {},
    "Range": {"constant_inputs": (0, 1, 2)},
}


_SCATTER_REDUCTION = ("ScatterElements: only reduction=none is claimed (add/mul/min/max "
                      "reductions stay on CPU)")

SHAPE_INDEX = {
    "Gather": {},
    "GatherElements": {},
    "GatherND": {
        "declined": {
            "test_gathernd_example_int32_batch_dim1": "GatherND: only batch_dims=0 is supported",
        },
    },
    "ScatterElements": {
        "declined": {
            "test_scatter_elements_with_duplicate_indices": _SCATTER_REDUCTION,
            "test_scatter_elements_with_reduction_max": _SCATTER_REDUCTION,
            "test_scatter_elements_with_reduction_min": _SCATTER_REDUCTION,
        },
    },
    "ScatterND": {
        "declined": {
            "test_scatternd_add": "ScatterND: only reduction=none is supported",
            "test_scatternd_max": "ScatterND: only reduction=none is supported",
            "test_scatternd_min": "ScatterND: only reduction=none is supported",
            "test_scatternd_multiply": "ScatterND: only reduction=none is supported",
        },
    },
    # The kept positions are read from the condition when the node is lowered.
    "Compress": {"constant_inputs": [1]},
    "ReverseSequence": {},
    "Where": {},
}


SHAPE_SLICE = {
    "Slice": {"constant_inputs": (1, 2, 3, 4)},
    "Split": {
        "constant_inputs": (1,),
        "declined": {
            "test_split_1d_uneven_split_opset18":
                "Split: equal split requires axis extent 7 to divide evenly by output count 4",
            "test_split_2d_uneven_split_opset18":
                "Split: equal split requires axis extent 8 to divide evenly by output count 3",
        },
    },
    "SplitToSequence": {
        "declined": {
            name: ("SplitToSequence-24: sequence(tensor) output cannot cross the ORT 1.29 plugin "
                   "EP boundary; KernelContext_GetOutput only allocates tensors")
            for name in ("test_split_to_sequence_1", "test_split_to_sequence_2",
                         "test_split_to_sequence_nokeepdims")
        },
    },
    "Pad": {"constant_inputs": (1, 2, 3)},
    "CenterCropPad": {"constant_inputs": (1,)},
}


_CUBIC = "Resize: only mode=nearest|linear are claimed (got mode=cubic; cubic stays on CPU)"
_RESIZE_AXES = ("Resize: the `axes` attribute is unsupported (full-rank scales/sizes only) — "
                "stays on CPU")
_ANTIALIAS = "Resize: antialias=1 is unsupported — stays on CPU"
_COORD = ("Resize: coordinate_transformation_mode={} is unsupported (only "
          "half_pixel|asymmetric|align_corners|pytorch_half_pixel are claimed)")

SHAPE_RESIZE = {
    "Resize": {
        "constant_inputs": (1, 2, 3),
        "declined": {
            "test_resize_downsample_scales_cubic": _CUBIC,
            "test_resize_downsample_scales_cubic_A_n0p5_exclude_outside": _CUBIC,
            "test_resize_downsample_scales_cubic_antialias": _CUBIC,
            "test_resize_downsample_scales_linear_antialias": _ANTIALIAS,
            "test_resize_downsample_scales_linear_half_pixel_symmetric": _COORD.format("half_pixel_symmetric"),
            "test_resize_downsample_sizes_cubic": _CUBIC,
            "test_resize_downsample_sizes_cubic_antialias": _CUBIC,
            "test_resize_downsample_sizes_linear_antialias": _ANTIALIAS,
            "test_resize_downsample_sizes_nearest_not_larger": _RESIZE_AXES,
            "test_resize_downsample_sizes_nearest_not_smaller": _RESIZE_AXES,
            "test_resize_tf_crop_and_resize": _COORD.format("tf_crop_and_resize"),
            "test_resize_tf_crop_and_resize_axes_2_3": _COORD.format("tf_crop_and_resize"),
            "test_resize_tf_crop_and_resize_axes_3_2": _COORD.format("tf_crop_and_resize"),
            "test_resize_tf_crop_and_resize_extrapolation_value": _COORD.format("tf_crop_and_resize"),
            "test_resize_upsample_scales_cubic": _CUBIC,
            "test_resize_upsample_scales_cubic_A_n0p5_exclude_outside": _CUBIC,
            "test_resize_upsample_scales_cubic_align_corners": _CUBIC,
            "test_resize_upsample_scales_cubic_asymmetric": _CUBIC,
            "test_resize_upsample_scales_linear_half_pixel_symmetric": _COORD.format("half_pixel_symmetric"),
            "test_resize_upsample_scales_nearest_axes_2_3": _RESIZE_AXES,
            "test_resize_upsample_scales_nearest_axes_3_2": _RESIZE_AXES,
            "test_resize_upsample_sizes_cubic": _CUBIC,
            "test_resize_upsample_sizes_nearest_axes_2_3": _RESIZE_AXES,
            "test_resize_upsample_sizes_nearest_axes_3_2": _RESIZE_AXES,
            "test_resize_upsample_sizes_nearest_not_larger": _RESIZE_AXES,
            "test_resize_upsample_sizes_nearest_not_smaller": _RESIZE_AXES,
        },
        "skip": {
            "test_resize_downsample_scales_cubic_align_corners":
                "declined (" + _CUBIC + "); ONNX Runtime's CPU provider itself differs from the "
                "expected output here (align_corners over the integer output length)",
            "test_resize_downsample_scales_linear_align_corners":
                "the expected output takes align_corners over the unrounded output length "
                "(scale * input); ONNX Runtime's CPU provider gives [1, 4] from the integer "
                "length, as the provider does (tests/host/test_resize.py)",
        },
    },
    "Upsample": {"constant_inputs": (1,)},
}


_BOUNDARY = "{}: {} {}[{}] cannot cross the ORT 1.29 plugin EP tensor boundary"
CONTROLFLOW = {
    "If": {
        "constant_inputs": (0,),
        "declined": {
            "test_if_seq": _BOUNDARY.format("If", "sequence", "output", 0),
            "test_if_opt": _BOUNDARY.format("If", "optional", "output", 0),
        },
    },
    "Loop": {
        "constant_inputs": (0, 1),
        "declined": {
            "test_loop11": ("Loop: only static carried-state loops (constant trip-count + "
                            "passthrough cond, no scan outputs) are unrolled; scan outputs / "
                            "dynamic control stay on CPU"),
            "test_loop13_seq": _BOUNDARY.format("Loop", "sequence", "input", 2),
            "test_loop16_seq_none": _BOUNDARY.format("Loop", "optional", "input", 2),
        },
    },
    "Scan": {
        "declined": {
            "test_scan_sum": ("no MLX handler for Scan at opset 8 — add a claim+handler in "
                              "src/ops and register it"),
        },
    },
}


_CONVT_RANK = ("ConvTranspose requires rank-4 X with static positive channel/spatial dims "
               "(shape {}); dynamic batch is supported")
_CONVT_GROUP = "grouped ConvTranspose is unsupported (group must be 1)"
_CONVT_OUTPUT_SHAPE = "the output_shape attribute is unsupported"
_CEIL = "ceil_mode=1 is unsupported"
_POOL_RANK = ("only rank-4 Pool2D is supported (got input rank {}); dynamic batch/spatial dims "
              "are supported")
_LPPOOL_RANK = ("LpPool requires rank-4 input with static positive channel/spatial dims "
                "(shape {}); dynamic batch is supported")
_MAXPOOL_INDICES = "MaxPool indices output is unsupported (expects 1 output, got 2)"

MATMUL = {
    "MatMul": {
        "declined": {
            "test_matmul_1d_1d": "both inputs must have rank >= 2 (got ranks 1 and 1)",
            "test_matmul_1d_3d": "both inputs must have rank >= 2 (got ranks 1 and 3)",
            "test_matmul_4d_1d": "both inputs must have rank >= 2 (got ranks 4 and 1)",
        },
    },
    "Gemm": {},
}

CONV = {
    "Conv": {},
    "DeformConv": {},
    "ConvTranspose": {
        "declined": {
            "test_convtranspose_1d": _CONVT_RANK.format("[1, 1, 3]"),
            "test_convtranspose_3d": _CONVT_RANK.format("[1, 1, 3, 4, 5]"),
            "test_convtranspose_autopad_same": "ConvTranspose supports only auto_pad=NOTSET",
            "test_convtranspose_dilations":
                "dilated ConvTranspose is unsupported (dilations must be [1, 1], got [2, 2])",
            "test_convtranspose_group_2": _CONVT_GROUP,
            "test_convtranspose_group_2_image_3": _CONVT_GROUP,
            "test_convtranspose_kernel_shape": _CONVT_OUTPUT_SHAPE,
            "test_convtranspose_output_shape": _CONVT_OUTPUT_SHAPE,
        },
    },
    "AveragePool": {
        "declined": {
            "test_averagepool_1d_default": _POOL_RANK.format(3),
            "test_averagepool_2d_ceil": _CEIL,
            "test_averagepool_2d_ceil_last_window_starts_on_pad": _CEIL,
            "test_averagepool_2d_dilations": _CEIL,
            "test_averagepool_3d_default": _POOL_RANK.format(5),
            "test_averagepool_3d_dilations_large_count_include_pad_is_0_ceil_mode_is_False":
                _POOL_RANK.format(5),
            "test_averagepool_3d_dilations_large_count_include_pad_is_0_ceil_mode_is_True":
                _POOL_RANK.format(5),
            "test_averagepool_3d_dilations_large_count_include_pad_is_1_ceil_mode_is_False":
                _POOL_RANK.format(5),
            "test_averagepool_3d_dilations_large_count_include_pad_is_1_ceil_mode_is_True":
                _POOL_RANK.format(5),
            "test_averagepool_3d_dilations_small": _POOL_RANK.format(5),
        },
    },
    "MaxPool": {
        "declined": {
            "test_maxpool_1d_default": _POOL_RANK.format(3),
            "test_maxpool_2d_ceil": _CEIL,
            "test_maxpool_2d_ceil_output_size_reduce_by_one": _CEIL,
            "test_maxpool_2d_dilations":
                "dilated pooling is unsupported (dilations must be [1, 1], got [2, 2])",
            "test_maxpool_2d_uint8":
                "input/output must share one float dtype (fp32/fp16/bf16), got uint8 -> uint8",
            "test_maxpool_3d_default": _POOL_RANK.format(5),
            "test_maxpool_3d_dilations": _POOL_RANK.format(5),
            "test_maxpool_3d_dilations_use_ref_impl": _POOL_RANK.format(5),
            "test_maxpool_3d_dilations_use_ref_impl_large": _POOL_RANK.format(5),
            "test_maxpool_with_argmax_2d_precomputed_pads": _MAXPOOL_INDICES,
            "test_maxpool_with_argmax_2d_precomputed_strides": _MAXPOOL_INDICES,
        },
    },
    "LpPool": {
        "declined": {
            "test_lppool_1d_default": _LPPOOL_RANK.format("[1, 3, 32]"),
            "test_lppool_2d_dilations":
                "dilated LpPool is unsupported (dilations must be [1, 1], got [2, 2])",
            "test_lppool_2d_same_lower": "LpPool supports only auto_pad=NOTSET",
            "test_lppool_2d_same_upper": "LpPool supports only auto_pad=NOTSET",
            "test_lppool_3d_default": _LPPOOL_RANK.format("[1, 3, 32, 32, 32]"),
        },
    },
    "GlobalAveragePool": {},
    "GlobalMaxPool": {},
    "GlobalLpPool": {},
}


_Q_OUT = ("declined: output dtype other must be int8, uint8, int16, or uint16; packed and float8 "
          "outputs fall back")
_DQ_IN = ("declined: input dtype other must be int8, uint8, int16, uint16, or int32; scale/output "
          "must be float32, float16, or bfloat16 (got {0} -> {0})")
QUANT = {
    "QuantizeLinear": {
        "constant_inputs": (1, 2),
        "skip": {name: _NO_NUMPY + _Q_OUT for name in (
            "test_quantizelinear_e4m3fn",
            "test_quantizelinear_e5m2",
            "test_quantizelinear_float4e2m1",
            "test_quantizelinear_int2",
            "test_quantizelinear_int4",
            "test_quantizelinear_uint2",
            "test_quantizelinear_uint4",
        )},
    },
    "DequantizeLinear": {
        "constant_inputs": (1, 2),
        "skip": {
            "test_dequantizelinear_e4m3fn": _NO_NUMPY + _DQ_IN.format("fp32"),
            "test_dequantizelinear_e4m3fn_float16": _NO_NUMPY + _DQ_IN.format("fp16"),
            "test_dequantizelinear_e4m3fn_zero_point": _NO_NUMPY + _DQ_IN.format("fp32"),
            "test_dequantizelinear_e5m2": _NO_NUMPY + _DQ_IN.format("fp32"),
            "test_dequantizelinear_float4e2m1": _NO_NUMPY + _DQ_IN.format("fp32"),
            "test_dequantizelinear_int2": _NO_NUMPY + _DQ_IN.format("fp32"),
            "test_dequantizelinear_int4": _NO_NUMPY + _DQ_IN.format("fp32"),
            "test_dequantizelinear_uint2": _NO_NUMPY + _DQ_IN.format("fp32"),
            "test_dequantizelinear_uint4": _NO_NUMPY + _DQ_IN.format("fp32"),
        },
    },
    "DynamicQuantizeLinear": {},
    "MatMulInteger": {"constant_inputs": (2, 3)},
    "QLinearMatMul": {
        "constant_inputs": (1, 2, 4, 5, 6, 7),
        "declined": {
            "test_qlinearmatmul_3D_uint8_float16": "A and B must be rank-2 matrices",
            "test_qlinearmatmul_3D_uint8_float32": "A and B must be rank-2 matrices",
            "test_qlinearmatmul_2D_uint8_float16": "a_scale must be float32 and scalar or length M",
        },
        "skip": {
            **{name: "declined (" + why + "); the expected output wraps int8 results where "
                     "ONNX Runtime's CPU provider saturates"
               for name, why in (
                   ("test_qlinearmatmul_3D_int8_float16", "A and B must be rank-2 matrices"),
                   ("test_qlinearmatmul_3D_int8_float32", "A and B must be rank-2 matrices"),
                   ("test_qlinearmatmul_2D_int8_float16",
                    "a_scale must be float32 and scalar or length M"))},
            "test_qlinearmatmul_2D_int8_float32":
                "the expected output wraps -236 to 20 in int8; the operator saturates, and ONNX "
                "Runtime's CPU provider gives -128 as the provider does (tests/host/test_qlinear.py)",
        },
    },
    "ConvInteger": {"constant_inputs": (2, 3)},
    "QLinearConv": {"constant_inputs": (1, 2, 4, 5, 6, 7, 8)},
}


_ATTN_CPU_ORDER = ("the expected outputs follow the ONNX reference (mask added before softcap, "
                   "qk_matmul_output_mode 1 = scores plus mask); ONNX Runtime's CPU provider, "
                   "which the provider matches, applies softcap before the mask (mode 1 = capped, "
                   "mode 2 = masked) and fails these expected outputs too; "
                   "tests/host/test_attention.py compares them with the CPU provider")
_ATTN_SHORT_MASK = ("declined (attention mask must be broadcastable to "
                    "[batch,q_heads,q_sequence,total_kv_sequence] (short final dimensions are not "
                    "representable without MLX Pad)); ONNX Runtime's CPU provider rejects a mask "
                    "shorter than the keys at since-version 24")

ATTENTION = {
    "Attention": {
        "skip": {
            **{f"test_attention_{c}": _ATTN_CPU_ORDER for c in (
                "4d_with_qk_matmul_bias",
                "4d_with_qk_matmul_softcap",
                "3d_with_past_and_present_qk_matmul_bias",
                "3d_with_past_and_present_qk_matmul_softcap",
                "4d_with_past_and_present_qk_matmul_bias",
                "4d_with_past_and_present_qk_matmul_bias_3d_mask",
                "4d_with_past_and_present_qk_matmul_bias_3d_mask_causal",
                "4d_with_past_and_present_qk_matmul_bias_4d_mask",
                "4d_with_past_and_present_qk_matmul_bias_4d_mask_causal")},
            "test_attention_4d_diff_heads_mask4d_padded_kv": _ATTN_SHORT_MASK,
        },
    },
    "RotaryEmbedding": {},
}


# ONNX Runtime's CPU kernels reject layout=1 when the session is made.
_BATCHWISE = ("the CPU provider of this ONNX Runtime rejects layout=1 (batchwise); declined: "
              "only layout=0 is supported")

RECURRENT = {
    "RNN": {"skip": {"test_simple_rnn_batchwise": _BATCHWISE}},
    "GRU": {"skip": {"test_gru_batchwise": _BATCHWISE}},
    "LSTM": {
        "skip": {"test_lstm_batchwise": _BATCHWISE},
        "declined": {"test_lstm_with_peepholes": "sequence_lens is unsupported"},
    },
}


_SCATTER_BATCH = "dynamic TensorScatter requires past_cache batch size 1, got shape {}"

SSM = {
    "TensorScatter": {
        "declined": {
            "test_tensorscatter": _SCATTER_BATCH.format("[2, 1, 4, 5]"),
            "test_tensorscatter_3d": _SCATTER_BATCH.format("[3, 4, 5]"),
            "test_tensorscatter_circular": _SCATTER_BATCH.format("[2, 1, 4, 5]"),
        },
    },
}

_GS_CUBIC = 'mode must be "linear", "bilinear", or "nearest", got "cubic"'
_GS_RANK = ("input must be rank 4 and grid must have shape [N,H,W,2], got [1, 1, 3, 2, 2] and "
            "[1, 2, 4, 2, 3]")
VISION_SAMPLING = {
    "GridSample": {
        "declined": {
            "test_gridsample_bicubic": _GS_CUBIC,
            "test_gridsample_bicubic_align_corners_0_additional_1": _GS_CUBIC,
            "test_gridsample_bicubic_align_corners_1_additional_1": _GS_CUBIC,
            "test_gridsample_reflection_padding":
                'padding_mode must be "zeros" or "border", got "reflection"',
            "test_gridsample_volumetric_bilinear_align_corners_0": _GS_RANK,
            "test_gridsample_volumetric_bilinear_align_corners_1": _GS_RANK,
            "test_gridsample_volumetric_nearest_align_corners_0": _GS_RANK,
            "test_gridsample_volumetric_nearest_align_corners_1": _GS_RANK,
        },
    },
    "AffineGrid": {
        "constant_inputs": (1,),
        "declined": {
            "test_affine_grid_3d": "size must contain 4 dimensions, got [2, 3, 4, 5, 6]",
            "test_affine_grid_3d_align_corners":
                "size must contain 4 dimensions, got [2, 3, 4, 5, 6]",
        },
    },
    "Col2Im": {"constant_inputs": (1, 2)},
    "MaxUnpool": {
        "skip": {
            "test_maxunpool_export_with_output_shape":
                "declined (only the 2-input form with 1 output is supported, got 3in/1out); "
                "the expected output reads the indices in the default 4x4 layout, ONNX "
                "Runtime's CPU provider as flat positions of the given 5x5 output",
        },
    },
}

_NMS_SCALAR = "max_output_boxes_per_class must be an int64 scalar"
VISION_REGIONS = {
    "RoiAlign": {},
    "MaxRoiPool": {},
    # These cases feed the three scalar inputs as one-element [1] tensors.
    "NonMaxSuppression": {
        "declined": {name: _NMS_SCALAR for name in (
            "test_nonmaxsuppression_center_point_box_format",
            "test_nonmaxsuppression_flipped_coordinates",
            "test_nonmaxsuppression_identical_boxes",
            "test_nonmaxsuppression_limit_output_size",
            "test_nonmaxsuppression_single_box",
            "test_nonmaxsuppression_suppress_by_IOU",
            "test_nonmaxsuppression_suppress_by_IOU_and_scores",
            "test_nonmaxsuppression_two_batches",
            "test_nonmaxsuppression_two_classes",
        )},
    },
}

_DFT_ZEROS = ("the expected spectrum holds exact zeros checked with atol 1e-7, which a float32 "
              "FFT meets only to about 2e-6 beside bins of magnitude up to 945 (ONNX Runtime's "
              "CPU provider misses them by up to 3e-4); tests/host/test_signal.py runs these "
              "cases with a tolerance scaled to the spectrum")

SIGNAL = {
    "DFT": {
        "constant_inputs": (1, 2),
        "skip": {f"test_dft{c}": _DFT_ZEROS for c in ("", "_axis", "_opset19", "_axis_opset19")},
    },
    "STFT": {"constant_inputs": (1, 3)},
    "HannWindow": {"constant_inputs": (0,)},
    "HammingWindow": {"constant_inputs": (0,)},
    "BlackmanWindow": {"constant_inputs": (0,)},
    "MelWeightMatrix": {"constant_inputs": (0, 1, 2, 3, 4)},
}

_SAMPLES = "Bernoulli draws random samples, which cannot match the expected outputs; "

RANDOM = {
    "Einsum": {
        "declined": {
            "test_einsum_scalar": "equation contains invalid labels, ellipsis, arrow, or repeated "
                                  "output labels (got \"->\")",
        },
    },
    "Bernoulli": {
        "skip": {
            "test_bernoulli": _SAMPLES + "declined: probability input dtype must be float32 or "
                                         "float16, got fp64",
            "test_bernoulli_double": _SAMPLES + "declined: output dtype fp64 is unsupported",
            "test_bernoulli_seed": _SAMPLES + "tests/host/test_random.py checks the samples",
        },
    },
}

_ONEHOT_DTYPES = ("indices must be int32/int64; depth int64; values a 2-element supported dtype "
                  "matching output")
_UNIQUE = "Unique: data-dependent output shape with no MLX primitive — stays on CPU"

MISC_TENSOR = {
    "Constant": {
        "skip": {"test_constant": "ONNX Runtime turns every Constant node into an initializer when "
                                  "it loads the graph, so no Constant node is left to place (its "
                                  "tensor-valued form would be declined: tensor and sparse "
                                  "Constant value forms are not supported)"},
    },
    # Every backend case feeds a float depth (and some float indices).
    "OneHot": {
        "constant_inputs": [1],
        "declined": {
            "test_onehot_negative_indices": _ONEHOT_DTYPES,
            "test_onehot_with_axis": _ONEHOT_DTYPES,
            "test_onehot_with_negative_axis": _ONEHOT_DTYPES,
            "test_onehot_without_axis": _ONEHOT_DTYPES,
        },
    },
    "Trilu": {"constant_inputs": [1]},
    "Scatter": {},
    "Det": {},
    "NonZero": {},
    "Unique": {
        "declined": {
            "test_unique_sorted_with_axis": _UNIQUE,
            "test_unique_sorted_with_axis_3d": _UNIQUE,
            "test_unique_sorted_with_negative_axis": _UNIQUE,
        },
    },
}

_MAY_BE_EMPTY = ("OptionalGetElement: optional(tensor) may be empty and ORT 1.29's plugin EP "
                 "boundary cannot safely unwrap it; stays on CPU")
MISC_TEXT_LOSS_OPTIONAL = {
    "TfIdfVectorizer": {},
    "Optional": {},
    "OptionalHasElement": {
        "declined": {
            "test_optional_has_element_empty_no_input_optional_input":
                "expects 1 input and 1 output, got 0in/1out",
            "test_optional_has_element_empty_no_input_tensor_input":
                "expects 1 input and 1 output, got 0in/1out",
            "test_optional_has_element_empty_no_input_name_optional_input":
                "OptionalHasElement: input is absent",
            "test_optional_has_element_empty_no_input_name_tensor_input":
                "OptionalHasElement: input is absent",
        },
    },
    "OptionalGetElement": {
        "declined": {
            "test_optional_get_element_optional_tensor": _MAY_BE_EMPTY,
            "test_optional_get_element_optional_sequence": _MAY_BE_EMPTY,
            "test_optional_get_element_sequence":
                "OptionalGetElement: sequence input is unsupported; only optional(tensor) is "
                "supported",
        },
    },
    "NegativeLogLikelihoodLoss": {},
    "SoftmaxCrossEntropyLoss": {},
}

ONNX_ML_LINEAR = {}

_STRING_KEYS = ("exactly one numeric key table (keys_int64s or keys_floats) is required; "
                "string/tensor keys are declined")

ONNX_ML_PREPROCESS = {
    "ArrayFeatureExtractor": {},
    "Binarizer": {},
    "LabelEncoder": {
        "declined": {
            "test_ai_onnx_ml_label_encoder_string_int": _STRING_KEYS,
            "test_ai_onnx_ml_label_encoder_string_int_no_default": _STRING_KEYS,
            "test_ai_onnx_ml_label_encoder_tensor_mapping": _STRING_KEYS,
            "test_ai_onnx_ml_label_encoder_tensor_value_only_mapping": _STRING_KEYS,
        },
    },
}

# Decoded with libjpeg-turbo's defaults (accurate integer IDCT, fancy
# upsampling); Grayscale is (299 r + 587 g + 114 b + 500) / 1000 of the
# decoded RGB.
IMAGE = {
    "ImageDecoder": {},
}

for _family in (STRAGGLERS, MATH, REDUCTION, NORM, SHAPE_LAYOUT, SHAPE_INDEX, SHAPE_SLICE,
                SHAPE_RESIZE, CONTROLFLOW, MATMUL, CONV, QUANT, ATTENTION, RECURRENT, SSM,
                VISION_SAMPLING, VISION_REGIONS, SIGNAL, RANDOM, MISC_TENSOR,
                MISC_TEXT_LOSS_OPTIONAL, ONNX_ML_LINEAR, ONNX_ML_PREPROCESS, IMAGE):
    OPERATORS.update(_family)
