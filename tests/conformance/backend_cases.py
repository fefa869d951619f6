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
}
